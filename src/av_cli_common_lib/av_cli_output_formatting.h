// The words in which the client shows points in time and the values of the update domain's
// enumerations: each value is the text of a fixed message id; a value outside its enumeration is
// refused with that enumeration's application error (the log line of the throw names the value),
// so that a handler never shows a number where a word belongs.
//
// Pure functions of the value and the message catalogue; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/updates_management_types.h"

namespace av_cli {

// The job states of the scan and quarantine services of the other program built on this library.
enum class scan_job_state : std::uint32_t {};
enum class quarantine_job_state : std::uint32_t {};

// 0 (not set) is the text of 0x4201041E; any other time is the local time as
// "%m/%d/%y %H:%M:%S" (the month/day/two-digit-year form, whatever the C library's locale).
// 5009 when the time cannot be converted to local time, 5010 when the formatting produces nothing.
std::wstring time_t_to_wstring(std::int64_t time);

std::wstring to_wstring(management::updates::update_source_t value);      // 5366
std::wstring to_wstring(management::updates::proxy_mode_t value);         // 5379
std::wstring to_wstring(management::updates::task_type_t value);          // 5427
std::wstring to_wstring(management::updates::task_state_t value);         // 5403
std::wstring to_wstring(management::updates::auto_update_state_t value);  // 5445
std::wstring to_wstring(scan_job_state value);                            // 5311
std::wstring to_wstring(quarantine_job_state value);                      // 5077

}  // namespace av_cli
