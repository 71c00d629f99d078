// What the command handlers ask of the parsed command line: whether the client runs in script
// mode, and the values of their options converted to the types they need.
//
// A value that is missing, repeated where it must be unique, or that does not convert ends the
// command with an invalid_cl_argument whose text tells the user what was wrong: the option's
// missing or repetition message (av_cli_arguments.h), or the conversion message with the value as
// typed. The conversion message is the caller's id when it is not 0, else the option's
// value_message_id; an option without either is a fault of the tables: application error 5307.
//
// Conversions:
// - words are matched exactly, case-sensitively and over the whole text: bool "yes"/"no";
//   update_source_t "https"/"directory"; proxy_mode_t "direct_connection"/"custom_settings"/
//   "system_proxy";
// - integers are read as a wide input stream reads them: leading blanks skipped, decimal digits,
//   whatever follows the number ignored ("15x" is 15); no number, or one that does not fit the
//   type, is refused. An unsigned type also refuses a leading '-' (the stream would wrap "-1"
//   round to the type's maximum);
// - a wide string is taken as it is.
//
// The readers keep no state; main thread only (they log).
#pragma once

#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "av_cli_common_lib/av_cli_arguments.h"
#include "av_cli_common_lib/command_handler.h"
#include "av_cli_common_lib/option_table.h"
#include "av_cli_common_lib/parsed_parameters.h"
#include "common/updates_management_types.h"
#include "logger/cpplogger.h"

namespace av_cli {

// Whether "-script" was given: values only, one per line, instead of the localized messages.
bool script_mode(const parsed_parameters& parameters);

void from_string(const std::wstring& text, bool& value, std::uint32_t message_id);
void from_string(const std::wstring& text, management::updates::update_source_t& value, std::uint32_t message_id);
void from_string(const std::wstring& text, management::updates::proxy_mode_t& value, std::uint32_t message_id);
void from_string(const std::wstring& text, std::wstring& value, std::uint32_t message_id);

namespace details {
// The invalid_cl_argument of a value that does not convert.
[[noreturn]] void throw_conversion_error(const std::wstring& text, std::uint32_t message_id);
// The caller's id when not 0, else the option's; 5307 when both are 0.
std::uint32_t conversion_message_id(const option_description& option, std::uint32_t message_id);
bool starts_with_minus(const std::wstring& text);
}  // namespace details

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (sizeof(T) > 1)
void from_string(const std::wstring& text, T& value, std::uint32_t message_id) {
    ULVO_TRACE_SCOPE("av_cli::from_string");
    if constexpr (std::is_unsigned_v<T>) {
        if (details::starts_with_minus(text)) details::throw_conversion_error(text, message_id);
    }
    std::wistringstream stream(text);
    T read{};
    if (!(stream >> read)) details::throw_conversion_error(text, message_id);
    value = read;
}

// The one value of a required option.
template <class T>
T get_parameter_or_fail(const parsed_parameters& parameters, const option_description& option,
                        std::uint32_t message_id = 0) {
    ULVO_TRACE_SCOPE("av_cli::get_parameter_or_fail");
    check_parameter_defined(parameters, option);
    const std::uint32_t conversion_id = details::conversion_message_id(option, message_id);
    T value{};
    from_string(get_unique_parameter(parameters, option), value, conversion_id);
    return value;
}

// Every value of a required option, in command-line order; the first value that does not convert
// ends the reading.
template <class T>
std::vector<T> get_parameters_or_fail(const parsed_parameters& parameters, const option_description& option) {
    ULVO_TRACE_SCOPE("av_cli::get_parameters_or_fail");
    const std::uint32_t conversion_id = details::conversion_message_id(option, 0);
    check_parameter_defined(parameters, option);
    std::vector<T> values;
    for (const std::wstring& text : get_parameter_values(parameters, option)) {
        T value{};
        from_string(text, value, conversion_id);
        values.push_back(value);
    }
    return values;
}

// The wait command (55): waits until the jobs given end.
void wait_for_a_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);

}  // namespace av_cli
