// How a command handler prints what it got: in script mode each value on a line of its own, as a
// wide stream writes it (integers in decimal, texts unchanged, for a script to read them back);
// otherwise one localized message with the values as its arguments, each escaped as the logs
// escape text (a version label, a source directory or an alias holding an escape sequence or a
// format character such as U+202E can neither clear the terminal nor turn the text round), ended
// by a line end so that whatever follows (the values under a header, an error after a waiting
// line) starts a line of its own.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "av_cli_common_lib/output_sink.h"
#include "diag_core/string_conversion.h"
#include "localization/message.h"

namespace av_cli::details {

template <class... T>
std::wstring shown_message(std::uint32_t message_id, const T&... arguments) {
    std::vector<std::wstring> shown = localization::details::push_arguments(arguments...);
    for (std::wstring& argument : shown) argument = string_conversion::escape_controls(argument);
    return localization::get_message(shown, message_id);
}

template <class T>
void print_value(const T& value) {
    std::wostringstream text;
    text << value;
    standard_output().write_line(text.str());
}

// The same on standard error, for a report of a failure.
template <class... T>
void print_error_message(std::uint32_t message_id, const T&... arguments) {
    standard_error().write_line(shown_message(message_id, arguments...));
}

template <class... T>
void print_message(std::uint32_t message_id, const T&... arguments) {
    standard_output().write_line(shown_message(message_id, arguments...));
}

}  // namespace av_cli::details
