/*
 * Finds error texts in two places: a localized catalogue reached through one process-wide provider
 * pointer, and built-in English tables searched by code. lookup_error_text is the common path. It
 * asks the provider for the message id built from facility and code, and on any std::exception it
 * falls back to the given table, formatting the table text with the arguments. The application and
 * system entry points wrap that path with their own handling of codes that have no text.
 */
#include "error_lib/error_texts.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/generated/generated_error_codes.h"
#include "error_lib/last_error.h"
#include "error_lib/message_format.h"
#include "error_lib/message_id.h"

namespace error_lib {
namespace {
// Null until set_localized_message_provider runs. Release on store and acquire on load let a
// thread that sees the pointer also see what was set up before it was stored.
std::atomic<localized_message_provider> provider{nullptr};
}  // namespace

void set_localized_message_provider(localized_message_provider p) noexcept {
    provider.store(p, std::memory_order_release);
}

std::wstring get_localized_message(std::uint32_t message_id, const std::vector<std::wstring>& arguments) {
    const auto p = provider.load(std::memory_order_acquire);
    if (p == nullptr) throw std::runtime_error("No localization catalogue is installed.");
    return p(message_id, arguments);
}

std::string get_application_error_text(int code, const std::vector<std::wstring>& arguments) {
    if (auto text = details::lookup_error_text(application_facility, code, arguments, &details::find_application_text)) {
        return std::move(*text);
    }
    // The code is shown as its low 16 bits, the same truncation make_message_id applies.
    common::throw_application_error(common::app_error::invalid_result_code, L"Invalid result code: ",
                                    static_cast<std::uint16_t>(code));
}

std::optional<std::string> find_application_code_text(int code) {
    const char* built_in = details::find_application_text(static_cast<std::uint32_t>(code));
    // Checked before the lookup because formatting a text that has marks with no arguments throws.
    // Such a code is reported as having no text of its own, even if the catalogue could supply
    // one.
    if (built_in != nullptr &&
        localization::details::max_insertion_number(string_conversion::utf8_to_wide(built_in)) > 0) {
        return std::nullopt;
    }
    return details::lookup_error_text(application_facility, code, {}, &details::find_application_text);
}

namespace details {

const char* find_text(std::span<const error_text_entry> table, std::uint32_t code) noexcept {
    for (const auto& entry : table) {
        if (entry.code == code) return entry.text;
    }
    return nullptr;
}

const char* find_application_text(std::uint32_t code) noexcept { return find_text(application_error_table(), code); }
const char* find_win32_text(std::uint32_t code) noexcept { return find_text(win32_error_table(), code); }
const char* find_com_text(std::uint32_t code) noexcept { return find_text(com_error_table(), code); }

std::optional<std::string> system_message_text(std::uint32_t code) {
    if (const char* text = find_win32_text(code)) return std::string(text);
    // Only codes whose upper 16 bits carry the unmapped-errno flag reach the C library; their low
    // 16 bits are the errno, packed that way by errno_to_win32.
    if ((code & 0xFFFF0000u) != win32::unmapped_errno_flag) return std::nullopt;
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(code & 0xFFFFu), buffer, sizeof buffer);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ". Code: %u (0x%X)", code, code);
    return std::string(text) + suffix;
}

std::optional<std::string> lookup_error_text(std::uint32_t facility, int code,
                                             const std::vector<std::wstring>& arguments,
                                             const char* (*find_in_table)(std::uint32_t) noexcept) {
    const std::uint32_t id = make_message_id(facility, code);
    try {
        return string_conversion::wide_to_utf8(get_localized_message(id, arguments));
    } catch (const std::exception&) {
        // Any failure of the catalogue (none installed, not loadable, no text, missing insertions)
        // sends the lookup to the built-in table; the catalogue has logged what it needs to.
    }
    const char* text = find_in_table(static_cast<std::uint32_t>(code));
    if (text == nullptr) return std::nullopt;
    // Formatting runs outside the try, so a table text whose marks the arguments cannot fill
    // throws to the caller instead of returning nothing.
    return string_conversion::wide_to_utf8(localization::details::format_text_with_args(text, arguments));
}

}  // namespace details
}  // namespace error_lib
