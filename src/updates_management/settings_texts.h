// Readable texts of the update service's enumerations and configuration rows: for the audit
// events of configuration changes (a description before and after), for log lines and for the
// client's output.
//
// Every text is a localized message (localization::get_message) whose numbered insertion places
// take the arguments in the order given below; numbers are written in decimal, flags as the
// message's true or false text. A value outside its enumeration throws the enumeration's
// application error. Proxy passwords never appear: audit descriptions only say whether one
// changed, log renderings show a set password as "******". Pure functions; any thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/updates_management_types.h"

namespace management::updates {

namespace text_ids {
// True and false in audit descriptions, and in log renderings.
inline constexpr std::uint32_t audit_true = 0x42010441;
inline constexpr std::uint32_t audit_false = 0x42010442;
inline constexpr std::uint32_t log_true = 0x420104CA;
inline constexpr std::uint32_t log_false = 0x420104CB;
// task_state_t 0..4, auto_update_state_t 0..1, update_source_t 0..1, proxy_mode_t 0..2.
inline constexpr std::uint32_t task_state_first = 0x420104E3;
inline constexpr std::uint32_t auto_update_state_first = 0x420105A2;
inline constexpr std::uint32_t update_source_first = 0x42010BD0;
inline constexpr std::uint32_t proxy_mode_first = 0x42010BD2;
// Audit descriptions: a source (16 insertions), the common settings (2), a schedule item (4).
inline constexpr std::uint32_t source_description = 0x42010BD5;
inline constexpr std::uint32_t settings_description = 0x42010BD6;
inline constexpr std::uint32_t schedule_item_description = 0x42010BD7;
// A source as it stands, with no change of its password to remark on (the row a change starts
// from, one made or deleted): the same insertions, the 15th left out.
inline constexpr std::uint32_t source_state_description = 0x42010BD8;
// Log renderings: the HTTPS part of a source (13), a source row (5).
inline constexpr std::uint32_t https_parameters_rendering = 0x4201059C;
inline constexpr std::uint32_t source_rendering = 0x420105A0;
}  // namespace text_ids

// The localized names. Out of range: 5403 (task state), 5445 (automatic update state), 5366
// (update source), 5379 (proxy mode).
std::wostream& operator<<(std::wostream& stream, task_state_t state);
std::wostream& operator<<(std::wostream& stream, auto_update_state_t state);
std::wostream& operator<<(std::wostream& stream, update_source_t source);
std::wostream& operator<<(std::wostream& stream, proxy_mode_t mode);

// Log renderings. The HTTPS part: host, port, user name, block size, time-out, time between
// retries, retry count, proxy mode, proxy address, proxy port, proxy authentication (log
// true/false), proxy user name, the password ("******" unless empty). A source row: alias,
// predefined (log true/false), kind, the HTTPS part, directory, then a line end. A schedule row
// renders as nothing.
std::wostream& operator<<(std::wostream& stream, const https_downloader_parameters_t& parameters);
std::wostream& operator<<(std::wostream& stream, const update_source_parameters_t& row);
std::wostream& operator<<(std::wostream& stream, const schedule_item_t& row);

namespace details {

// The names of the two enumerations that a source description holds; 5366 / 5379 otherwise.
std::wstring update_source_to_string(update_source_t source);
std::wstring proxy_mode_to_string(proxy_mode_t mode);

// 1 when the two rows' stored passwords differ, 2 when they are equal.
int was_password_changed(const update_source_parameters_t& old_row, const update_source_parameters_t& new_row);
// 0: empty; 1: the audit true text; 2: the audit false text; otherwise 5435.
std::wstring audit_password_change_to_string(int value);

// Audit descriptions; a row's id is not part of its text.
// A source: alias, kind, host, port, user name, block size, time-out, time between retries,
// retry count, proxy mode, proxy address, proxy port, proxy authentication (audit true/false),
// proxy user name, the password remark of `password_change`, directory.
std::wstring update_source_parameters_to_string(const update_source_parameters_t& row, int password_change);
// The common settings: packages kept, days task information is kept (not the automatic state).
std::wstring update_settings_to_string(const update_settings_t& settings);
// A schedule item: alias, predefined as 0 or 1, cron string, source alias.
std::wstring update_schedule_item_to_string(const schedule_item_t& item);

}  // namespace details
}  // namespace management::updates
