#include "error_lib/error_texts.h"

#include <atomic>
#include <stdexcept>

#include "common/string_conversion.h"

namespace error_lib {
namespace {
std::atomic<localized_message_provider> provider{nullptr};

constexpr std::uint32_t application_facility = 0x300;

std::uint32_t application_message_id(int code) noexcept {
    return ((application_facility << 16) & 0x0FFF0000u) | (static_cast<std::uint32_t>(code) & 0xFFFFu);
}
}  // namespace

void set_localized_message_provider(localized_message_provider p) noexcept {
    provider.store(p, std::memory_order_release);
}

std::wstring get_localized_message(std::uint32_t message_id, const std::vector<std::wstring>& arguments) {
    const auto p = provider.load(std::memory_order_acquire);
    if (p == nullptr) throw std::runtime_error("No localization catalogue is installed.");
    return p(message_id, arguments);
}

// Until the built-in tables exist every code gets a plain text; this must never throw, or the
// lookup of the error raised for a code without text would recurse.
std::string get_application_error_text(int code, const std::vector<std::wstring>& arguments) {
    try {
        return string_conversion::wide_to_utf8(get_localized_message(application_message_id(code), arguments));
    } catch (...) {
    }
    return "application error " + std::to_string(code);
}

namespace details {
const char* find_win32_text(std::uint32_t) noexcept { return nullptr; }
const char* find_com_text(std::uint32_t) noexcept { return nullptr; }
}  // namespace details

}  // namespace error_lib
