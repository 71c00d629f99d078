/*
 * Turns values the services report into the words the client prints: a time in seconds becomes a
 * fixed month/day/year text in local time, and each enumeration becomes the localized message at
 * its value's position in a list of message ids. A value outside its list, a time that cannot be
 * converted and a text that does not fit all throw application errors instead of printing a
 * made-up word.
 */
#include "av_cli_common_lib/av_cli_output_formatting.h"

#include <ctime>
#include <cwchar>
#include <initializer_list>

#include "common/date_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "localization/message.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace av_cli {

namespace mu = management::updates;

namespace {

constexpr std::uint32_t not_set_message = 0x4201041E;

// The message id of the value's row; the enumeration's error with "<label><value>" otherwise.
template <class E>
std::wstring word_of(E value, std::initializer_list<std::uint32_t> ids, common::app_error error, const wchar_t* label) {
    const auto raw = static_cast<std::uint32_t>(value);
    // The value is read as unsigned, so a list of n ids accepts 0 to n-1: with the five task-state
    // ids, 5 throws with "Task state: 5", and a negative value turned unsigned lies far above any
    // list.
    if (raw >= ids.size()) {
        common::throw_application_error(error, label, raw);
    }
    return localization::get_message(ids.begin()[raw]);
}

}  // namespace

std::wstring time_t_to_wstring(std::int64_t time) {
    ULVO_TRACE_SCOPE("av_cli::time_t_to_wstring");
    // Zero is taken as a time that was never set, shown as that message instead of the epoch.
    if (time == 0) return localization::get_message(not_set_message);
    std::tm local{};
    if (!date_helpers::to_local_time(static_cast<std::time_t>(time), local)) {
        common::throw_application_error(app_error::localtime_invalid_argument, L"time: ", time);
    }
    // glibc's "%c" in the C locale is "Thu Jan  1 00:00:01 1970"; the client shows the
    // month/day/year form explicitly.
    wchar_t buffer[128];
    const std::size_t length = std::wcsftime(buffer, std::size(buffer), L"%m/%d/%y %H:%M:%S", &local);
    // wcsftime gives 0 when the text does not fit; this format yields 17 characters, well inside
    // the 128 of the buffer.
    if (length == 0) {
        common::throw_application_error(app_error::date_time_to_text_failed, L"time: ", time);
    }
    return std::wstring(buffer, length);
}

std::wstring to_wstring(mu::update_source_t value) {
    ULVO_TRACE_SCOPE("av_cli::to_wstring");
    return word_of(value, {0x420104C6, 0x420104C7}, app_error::invalid_update_source, L"Source: ");
}

std::wstring to_wstring(mu::proxy_mode_t value) {
    ULVO_TRACE_SCOPE("av_cli::to_wstring");
    return word_of(value, {0x420104C8, 0x420104C9, 0x420104F4}, app_error::invalid_proxy_mode, L"Proxy mode: ");
}

std::wstring to_wstring(mu::task_type_t value) {
    ULVO_TRACE_SCOPE("av_cli::to_wstring");
    return word_of(value, {0x420104E1, 0x420104E2}, app_error::invalid_task_type, L"Task type: ");
}

std::wstring to_wstring(mu::task_state_t value) {
    ULVO_TRACE_SCOPE("av_cli::to_wstring");
    return word_of(value, {0x420104E3, 0x420104E4, 0x420104E5, 0x420104E6, 0x420104E7}, app_error::invalid_task_state,
                   L"Task state: ");
}

std::wstring to_wstring(mu::auto_update_state_t value) {
    ULVO_TRACE_SCOPE("av_cli::to_wstring");
    // Off and on run against the order of their ids.
    return word_of(value, {0x420104EB, 0x420104EA}, app_error::invalid_auto_update_state, L"Automatic update state: ");
}

std::wstring to_wstring(scan_job_state value) {
    return word_of(value, {0x420103E8, 0x420103E9, 0x420103EA, 0x420103EB, 0x420103EC}, app_error::invalid_job_state,
                   L"state: ");
}

std::wstring to_wstring(quarantine_job_state value) {
    return word_of(value, {0x42010455, 0x42010456, 0x42010457, 0x42010458, 0x42010459},
                   app_error::invalid_quarantine_state, L"state: ");
}

}  // namespace av_cli
