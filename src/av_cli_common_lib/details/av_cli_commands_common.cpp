/*
 * Turns the text of an option's value into a bool, an update source, a proxy mode or a string,
 * each typed value through a fixed table of words, and throws a command-line error naming the text
 * when no word matches. It also picks the message that such an error uses and tests for a plain
 * decimal number. Script mode is read as the mere presence of "-script".
 */
#include "av_cli_common_lib/av_cli_commands_common.h"

#include <utility>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"

using common::app_error;

namespace av_cli {

namespace mu = management::updates;

namespace {

// Compares each word in table order with an exact, case-sensitive match, so "Yes" or "HTTPS" is
// refused; on a refusal `value` keeps what it held before.
template <class T, std::size_t N>
void from_words(const std::wstring& text, T& value, std::uint32_t message_id,
                const std::pair<const wchar_t*, T> (&words)[N]) {
    ULVO_TRACE_SCOPE("av_cli::from_string");
    for (const auto& [word, meaning] : words) {
        if (text == word) {
            value = meaning;
            return;
        }
    }
    details::throw_conversion_error(text, message_id);
}

}  // namespace

namespace details {

void throw_conversion_error(const std::wstring& text, std::uint32_t message_id) {
    ULVO_THROW(invalid_cl_argument(localization::get_message_with_args(message_id, text)));
}

// The caller's message id wins, then the option's own; with both 0 (say value_message_id 0) an
// application error naming the option is thrown instead.
std::uint32_t conversion_message_id(const option_description& option, std::uint32_t message_id) {
    if (message_id != 0) return message_id;
    if (option.value_message_id != 0) return option.value_message_id;
    common::throw_application_error(app_error::option_error_message_missing, L"Option: ", option.name);
}

// Only ASCII digits count, so "", "-1", "+2" and " 3" are refused while "007" passes.
bool is_decimal_digits(const std::wstring& text) noexcept {
    if (text.empty()) return false;
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
    }
    return true;
}

}  // namespace details

bool script_mode(const parsed_parameters& parameters) {
    ULVO_TRACE_SCOPE("av_cli::script_mode");
    return is_parameter_defined(parameters, options::script);
}

void from_string(const std::wstring& text, bool& value, std::uint32_t message_id) {
    static const std::pair<const wchar_t*, bool> words[] = {{L"yes", true}, {L"no", false}};
    from_words(text, value, message_id, words);
}

void from_string(const std::wstring& text, mu::update_source_t& value, std::uint32_t message_id) {
    static const std::pair<const wchar_t*, mu::update_source_t> words[] = {
        {L"https", mu::update_source_t::https}, {L"directory", mu::update_source_t::directory}};
    from_words(text, value, message_id, words);
}

void from_string(const std::wstring& text, mu::proxy_mode_t& value, std::uint32_t message_id) {
    static const std::pair<const wchar_t*, mu::proxy_mode_t> words[] = {
        {L"direct_connection", mu::proxy_mode_t::direct_connection},
        {L"custom_settings", mu::proxy_mode_t::custom_settings},
        {L"system_proxy", mu::proxy_mode_t::system_proxy}};
    from_words(text, value, message_id, words);
}

// Takes any text as it stands, including an empty one; nothing is refused, so the message id goes
// unused.
void from_string(const std::wstring& text, std::wstring& value, std::uint32_t) { value = text; }

}  // namespace av_cli
