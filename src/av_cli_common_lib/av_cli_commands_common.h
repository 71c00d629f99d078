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
// - integers (ids, counts, ports, seconds) are written in decimal digits alone: a sign, a blank,
//   or anything after the number ("15x", "1.5", "0x10") is refused as "abc" is, and so is a number
//   that does not fit the type;
// - a wide string is taken as it is.
//
// set_parameter overwrites one field of a record the command edits with its option's value, when the
// option is given: a command starts from the record it read and replaces exactly what the command
// line names.
//
// The wait command polls the states of the jobs given until all have ended, the time limit has
// passed, or the client's stop event (SIGINT, SIGTERM) is set.
//
// The readers keep no state; main thread only (they log).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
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
// Whether the text is one or more ASCII decimal digits and nothing else.
bool is_decimal_digits(const std::wstring& text) noexcept;
}  // namespace details

template <class T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (sizeof(T) > 1)
void from_string(const std::wstring& text, T& value, std::uint32_t message_id) {
    ULVO_TRACE_SCOPE("av_cli::from_string");
    // A stream would take "1x" as 1 and show job 1 for a typing slip.
    if (!details::is_decimal_digits(text)) details::throw_conversion_error(text, message_id);
    std::wistringstream stream(text);
    T read{};
    if (!(stream >> read) || stream.peek() != std::wistringstream::traits_type::eof()) {
        details::throw_conversion_error(text, message_id);
    }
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

// When the option is given, its value replaces `field`; otherwise the field stays as it is.
template <class T>
void set_parameter(const parsed_parameters& parameters, const option_description& option, T& field) {
    ULVO_TRACE_SCOPE("av_cli::set_parameter");
    if (is_parameter_defined(parameters, option)) field = get_parameter_or_fail<T>(parameters, option);
}

// The wait command (55) of ulvo, whose service runs update jobs alone: "-quarantine_job_id:" or
// "-scan_job_id:" is refused (0x42010BE5, the option) before anything else, and the rest is
// details::wait_for_a_job. That one, the wait of the library, waits for the jobs of the first kind
// given, in this order:
// "-quarantine_job_id:" (repeatable, unsigned), "-scan_job_id:", "-update_job_id:"; none of them
// is the invalid_cl_argument of 0x420104B6. "-timeout:" limits the wait to 0..86400 seconds
// (else 0x420104B7, before any call). The states are asked on the caller's own socket every 500 ms;
// a job is asked until it has ended (a state other than 0 waiting and 1 running). Returns when all
// have ended, whatever their outcome; throws the kind's timeout error (5300 quarantine, 5297 scan,
// 5428 update) when the limit passed first, even when the poll made after the limit found every
// job ended; application error 5488 when the stop event is set. Unless "-script", it prints
// 0x420104B8 (ids, limit) or 0x420104B9 (ids) first and 0x420104BA (ids) on a timeout, on a
// line of its own.
void wait_for_a_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names);

// The kinds of jobs the wait knows (defined where the wait is built).
struct quarantine_jobs;
struct scan_jobs;
struct update_jobs;

namespace details {

// What the wait waits with; tests give a fake clock and sleep.
struct job_wait_environment {
    std::function<std::chrono::nanoseconds()> now;  // a monotonic clock
    // Sleeps the period, or less when the client's stop event is set meanwhile.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds period{500};
};

// The steady clock, and a sleep that is a wait on the client's stop event.
job_wait_environment real_job_wait_environment();

void wait_for_a_job(const parsed_parameters& parameters, const pipe_channel_names& pipe_names,
                    const job_wait_environment& environment);

}  // namespace details

// The wait for one kind of jobs: true when the time limit passed before all had ended.
template <class Kind>
bool wait_job_helper(const parsed_parameters& parameters, const pipe_channel_names& pipe_names,
                     const details::job_wait_environment& environment);

}  // namespace av_cli
