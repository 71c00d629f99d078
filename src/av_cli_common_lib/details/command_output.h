// How a command handler prints what it got: in script mode each value on a line of its own, as a
// wide stream writes it (integers in decimal, texts unchanged); otherwise one localized message
// with the values as its arguments, ended by a line end so that whatever follows (the values
// under a header, an error after a waiting line) starts a line of its own.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "av_cli_common_lib/output_sink.h"
#include "localization/message.h"

namespace av_cli::details {

template <class T>
void print_value(const T& value) {
    std::wostringstream text;
    text << value;
    standard_output().write_line(text.str());
}

// The same on standard error, for a report of a failure.
template <class... T>
void print_error_message(std::uint32_t message_id, const T&... arguments) {
    standard_error().write_line(localization::get_message_with_args(message_id, arguments...));
}

template <class... T>
void print_message(std::uint32_t message_id, const T&... arguments) {
    standard_output().write_line(localization::get_message_with_args(message_id, arguments...));
}

}  // namespace av_cli::details
