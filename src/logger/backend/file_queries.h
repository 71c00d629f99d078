// The small file queries of the logger: sizes and last-write times, splitting and joining paths,
// and walking a directory. The archiving of stale logs, the settings watcher and the zip writer
// use them.
//
// None of them follows a symbolic link unless it says so, and none logs through the logger (they
// run inside it): the variants that report do so on the debug output. Any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cpplogger {

// A point in time split into calendar fields, in UTC.
struct system_time {
    std::uint16_t year = 0;
    std::uint16_t month = 0;        // 1 to 12
    std::uint16_t day_of_week = 0;  // 0 Sunday to 6 Saturday
    std::uint16_t day = 0;          // 1 to 31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The size in bytes of the file at `path` (a link is measured, not followed). Throws
// std::runtime_error when it cannot be queried.
std::uint64_t get_file_size(const std::wstring& path);

// The last write of the entry at `path`, in UTC. Throws std::runtime_error when it cannot be
// queried; reports nothing.
system_time get_file_system_datetime(const std::wstring& path);

namespace details {

struct path_parts {
    std::wstring drive;      // always empty here: there are no drive letters
    std::wstring directory;  // up to and including the last '/'
    std::wstring file_name;  // the rest up to its last '.'
    std::wstring extension;  // from that '.' on, or empty
};

// Splits `path` with '/' as the only separator. Throws std::runtime_error "Could not split
// path: ..." when a part is longer than 32767 characters or all parts are empty.
path_parts split_path(std::wstring path);

// Joins a directory and a name with exactly one '/' between them.
std::wstring concatenate_paths(const std::wstring& directory, const std::wstring& name);

// Calls `callback` with the full path of every entry of `directory` but "." and "..", links and
// subdirectories included (nothing is followed or descended into). An empty `directory`, or a
// link in its place, is walked not at all. Listing errors go to the debug output; the walk never throws for them, but
// an exception of the callback ends it and passes on.
void for_each_file(const std::wstring& directory, const std::function<void(const std::wstring&)>& callback);

// Reports a failed directory listing on the debug output: "FindFirstFile failed with error: " when
// the directory could not be opened, "FindNextFile failed with error: " when reading it failed,
// then the Win32 code in hexadecimal ("0x2a"). A missing directory counts as a path not found (3).
void report_listing_failure(bool opened, std::uint32_t code);

// The size of the file at `path`, or 0 (with a line on the debug output) when it cannot be read.
std::uint64_t file_size_or_zero(const std::wstring& path) noexcept;

// As cpplogger::get_file_system_datetime, but a failure also puts a line on the debug output.
system_time get_file_system_datetime(const std::wstring& path);

// Whether `a` was last written before `b` (to the millisecond). Throws std::runtime_error when
// either cannot be queried.
bool is_older(const std::wstring& a, const std::wstring& b);

// The last write of the file at `path` in 100-ns ticks since 1601-01-01 UTC (a link is followed,
// so a settings file may be one). Throws std::runtime_error for an empty path or a file that
// cannot be queried.
std::uint64_t get_file_last_write_time(const std::wstring& path);

}  // namespace details
}  // namespace cpplogger
