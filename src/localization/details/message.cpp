#include "localization/message.h"

#include <cwctype>
#include <stdexcept>

#include "diag_core/string_conversion.h"
#include "error_lib/error_texts.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "localization/message_catalogue.h"

// No scope traces here: every error text of the system is looked up through these functions,
// also from inside the logging of exceptions, and their lines would drown the log.

namespace localization {
namespace {

constexpr std::uint32_t facility_mask = 0x0FFF0000u;

std::optional<std::wstring> system_text(std::uint32_t message_id, language_id language) {
    // The system's table is English only.
    if (language != english_united_states) return std::nullopt;
    auto text = error_lib::details::system_message_text(message_id);
    if (!text) return std::nullopt;
    return string_conversion::utf8_to_wide_lenient(*text);
}

// Whether any language a lookup tries has a text for the id.
bool has_text(std::uint32_t message_id) {
    const auto languages = details::get_languages_to_try(0, product_language_id.load(std::memory_order_relaxed));
    const auto catalogue = (message_id & facility_mask) == 0 ? nullptr : get_instance_hmodule();
    for (const language_id language : languages) {
        const bool found = catalogue ? catalogue->find(message_id, language) != nullptr
                                     : system_text(message_id, language).has_value();
        if (found) return true;
    }
    return false;
}

// Error texts are looked up here before their built-in tables, and most codes have no text of
// their own here: a miss is expected, so it is told without the logged throw of get_message.
std::wstring provide(std::uint32_t message_id, const std::vector<std::wstring>& arguments) {
    if (!has_text(message_id)) throw std::out_of_range("No localized text for the message id");
    return get_message(arguments, message_id);
}

}  // namespace

std::wstring get_message(const std::vector<std::wstring>& arguments, std::uint32_t message_id) {
    if ((message_id & facility_mask) == 0) {
        return details::format_message(details::source_kind::system, message_id, nullptr, arguments);
    }
    const auto catalogue = get_instance_hmodule();
    return details::format_message(details::source_kind::library, message_id, catalogue.get(), arguments);
}

std::wstring get_message(std::uint32_t message_id) { return get_message({}, message_id); }

std::wstring get_module_message(std::uint32_t message_id, const message_catalogue* module,
                                const std::vector<std::wstring>& arguments) {
    return details::format_message(details::source_kind::both, message_id, module, arguments);
}

std::wstring get_last_error_message() { return get_message(win32::get_last_error()); }

void install_message_provider() noexcept { error_lib::set_localized_message_provider(&provide); }

namespace details {

std::wstring format_message(source_kind kind, std::uint32_t message_id, const message_catalogue* module,
                            const std::vector<std::wstring>& arguments) {
    const bool use_module = kind == source_kind::library || kind == source_kind::both;
    const bool use_system = kind == source_kind::system || kind == source_kind::both;
    if (use_module && module == nullptr) ULVO_THROW(std::runtime_error("Not found resource library"));
    if (!use_module && !use_system) ULVO_THROW(std::invalid_argument("Invalid flag for FormatMessage."));

    const text_source source = [&](language_id language) -> std::optional<std::wstring> {
        if (use_module) {
            if (const std::wstring* text = module->find(message_id, language)) return *text;
        }
        if (use_system) return system_text(message_id, language);
        return std::nullopt;
    };
    std::wstring text = format_message_for_languages(source, message_id, 0, arguments);
    while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.pop_back();
    return text;
}

void push_argument(std::vector<std::wstring>& out, std::string_view value) {
    out.push_back(string_conversion::utf8_to_wide(value));
}

}  // namespace details
}  // namespace localization
