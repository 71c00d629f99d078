#include <cstdio>
#include <exception>

#include "audit_log/details/logging_strategy.h"
#include "diag_core/string_conversion.h"
#include "localization/message.h"

namespace audit_log::details {
namespace {

// The strings come from outside (a source alias, a peer's name, an error text): a line feed in one
// must not start what reads as a record of its own.
std::string escaped(const std::wstring& param) {
    std::string text;
    string_conversion::append_escaped_controls(text, string_conversion::wide_to_utf8(param), false);
    return text;
}

}  // namespace

std::string event_text(std::uint32_t message_id, const std::vector<std::wstring>& params) {
    std::vector<std::wstring> arguments;
    arguments.reserve(params.size());
    for (const std::wstring& param : params) arguments.push_back(string_conversion::utf8_to_wide_lenient(escaped(param)));

    std::string text;
    try {
        text = string_conversion::wide_to_utf8(localization::get_message(arguments, message_id));
    } catch (const std::exception&) {
        // Without a catalogue text the reader still gets every string, in its position.
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i != 0) text += ' ';
            text += '"';
            string_conversion::append_escaped_controls(text, string_conversion::wide_to_utf8(params[i]), true);
            text += '"';
        }
    }
    // The catalogue may break a text into lines (%n); a record stays on one.
    std::string line;
    string_conversion::append_escaped_controls(line, text, false);
    char id[16];
    std::snprintf(id, sizeof id, "[0x%08X]", message_id);
    if (!line.empty()) line += ' ';
    return line.append(id);
}

}  // namespace audit_log::details
