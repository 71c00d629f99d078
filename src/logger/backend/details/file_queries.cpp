/*
 * Answers the logger's questions about files through the platform status query: size, last write
 * time as calendar fields or as 100-ns ticks since 1601, and which of two files is older. Each
 * query passes through query, which converts the wide path to UTF-8. On failure the code reads the
 * thread's Win32 last error, then throws std::runtime_error or, in file_size_or_zero and the
 * directory walk, only writes to the debug output. split_path and concatenate_paths treat '/' as
 * the only separator.
 */
#include "logger/backend/file_queries.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "diag_core/string_conversion.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/debug_output.h"
#include "platform/files.h"

namespace cpplogger {
namespace {

// Upper bound on the length of each part split_path returns; a longer part makes it throw.
constexpr std::size_t max_path_part = 32767;
// Seconds from 1601-01-01 (the origin of file times) to 1970-01-01.
constexpr std::int64_t seconds_1601_to_1970 = 11644473600;

std::string utf8(const std::wstring& text) { return string_conversion::wide_to_utf8(text); }

void report(const char* text, std::uint32_t code) {
    debug_output::write(std::string(text) + std::to_string(code) + "\n");
}

// The calendar fields of a last write; false when the time has no calendar form.
bool to_system_time(const platform::file_status& info, system_time& out) noexcept {
    const std::time_t seconds = static_cast<std::time_t>(info.modified_seconds);
    std::tm fields{};
    // The same year range that to_file_time accepts, so any fields produced here convert back. The
    // error code is set so the caller's get_last_error has something to report.
    if (::gmtime_r(&seconds, &fields) == nullptr || fields.tm_year + 1900 < 1601 ||
        fields.tm_year + 1900 > 30827) {
        win32::set_last_error(win32::error_invalid_parameter);
        return false;
    }
    out.year = static_cast<std::uint16_t>(fields.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(fields.tm_mon + 1);
    out.day_of_week = static_cast<std::uint16_t>(fields.tm_wday);
    out.day = static_cast<std::uint16_t>(fields.tm_mday);
    out.hour = static_cast<std::uint16_t>(fields.tm_hour);
    out.minute = static_cast<std::uint16_t>(fields.tm_min);
    out.second = static_cast<std::uint16_t>(fields.tm_sec);
    // Truncates to whole milliseconds: 123456789 ns gives 123.
    out.milliseconds = static_cast<std::uint16_t>(info.modified_nanoseconds / 1000000);
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
    // The year is counted from March, which puts the leap day at its end. Trace for 1970-01-01:
    // year becomes 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4*146097
    // + 135080 - 719468 gives 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// 100-ns ticks since 1601 of calendar fields, as the system converts them; false for fields
// outside their ranges.
bool to_file_time(const system_time& t, std::uint64_t& ticks) noexcept {
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour > 23 || t.minute > 59 || t.second > 59 || t.milliseconds > 999) {
        return false;
    }
    const std::int64_t seconds = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                                 t.minute * 60 + t.second + seconds_1601_to_1970;
    // 1970-01-01 00:00:00.500 gives 11644473600 * 10^7 + 5000000 ticks.
    ticks = static_cast<std::uint64_t>(seconds) * 10000000 + t.milliseconds * 10000ULL;
    return true;
}

// The entry at `path` itself, or its target with `follow_link`.
bool query(const std::wstring& path, platform::file_status& status, bool follow_link = false) {
    // By default a link is described itself, not its target.
    return platform::query_status(utf8(path), status, follow_link);
}

// The shared body of both get_file_system_datetime variants; `with_report` adds the debug
// output lines and the final periods of the details variant.
system_time file_system_datetime(const std::wstring& path, bool with_report) {
    platform::file_status info;
    if (!query(path, info)) {
        const std::uint32_t code = win32::get_last_error();
        // Only the reporting variant writes the code to the debug output; its exception text also
        // gains a final period.
        if (with_report) report("GetFileAttributesExW failed with error:", code);
        throw std::runtime_error(std::string("GetFileAttributesExW failed in cpplogger::get_file_system_datetime") +
                                 (with_report ? "." : ""));
    }
    system_time result;
    if (!to_system_time(info, result)) {
        const std::uint32_t code = win32::get_last_error();
        if (with_report) report("FileTimeToSystemTime failed with error:", code);
        throw std::runtime_error(std::string("FileTimeToSystemTime failed in cpplogger::get_file_system_datetime") +
                                 (with_report ? "." : ""));
    }
    return result;
}

}  // namespace

std::uint64_t get_file_size(const std::wstring& path) {
    platform::file_status info;
    // Throws without writing anything to the debug output.
    if (!query(path, info)) throw std::runtime_error("GetFileAttributesExW failed in cpplogger::get_file_size");
    return info.size;
}

system_time get_file_system_datetime(const std::wstring& path) { return file_system_datetime(path, false); }

namespace details {

path_parts split_path(std::wstring path) {
    path_parts parts;
    const std::size_t slash = path.rfind(L'/');
    const std::size_t name_start = slash == std::wstring::npos ? 0 : slash + 1;
    parts.directory = path.substr(0, name_start);
    const std::size_t dot = path.rfind(L'.');
    // A dot inside the directory part is ignored, and the last dot wins: "/var/log/app.tar.gz"
    // gives "/var/log/", "app.tar", ".gz", while "/a.b/c" gives "/a.b/", "c" and an empty
    // extension.
    if (dot != std::wstring::npos && dot >= name_start) {
        parts.file_name = path.substr(name_start, dot - name_start);
        parts.extension = path.substr(dot);
    } else {
        parts.file_name = path.substr(name_start);
    }
    if (parts.directory.size() > max_path_part || parts.file_name.size() > max_path_part ||
        parts.extension.size() > max_path_part) {
        throw std::runtime_error("Could not split path: " + utf8(path));
    }
    // All three parts are empty only for an empty path.
    if (parts.directory.empty() && parts.file_name.empty() && parts.extension.empty()) {
        throw std::runtime_error("Could not split path: " + utf8(path) + ";result is empty");
    }
    return parts;
}

std::wstring concatenate_paths(const std::wstring& directory, const std::wstring& name) {
    const bool ends = !directory.empty() && directory.back() == L'/';
    const bool starts = !name.empty() && name.front() == L'/';
    // ("d/", "/n") and ("d", "n") both give "d/n", so the two parts are joined by exactly one
    // slash.
    if (ends && starts) return directory.substr(0, directory.size() - 1) + name;
    if (ends || starts) return directory + name;
    // An empty directory yields "/name", which is why for_each_file returns early on an empty
    // directory.
    return directory + L'/' + name;
}

void for_each_file(const std::wstring& directory, const std::function<void(const std::wstring&)>& callback) {
    // An unset directory would join to "/": the walk must never reach the file-system root.
    if (directory.empty()) return;
    const platform::unique_fd listing = platform::open_directory(utf8(directory));
    if (!listing.valid()) {
        report_listing_failure(false, win32::get_last_error());
        return;
    }
    // The lambda ignores the entry_kind and returns true for each name, so every listed entry
    // reaches the callback as a full path.
    const bool complete = platform::list_directory(listing.get(), [&](const std::string& name, platform::entry_kind) {
        callback(concatenate_paths(directory, string_conversion::utf8_to_wide_lenient(name)));
        return true;
    });
    // A listing that fails partway is reported only after the callback has already run for the
    // names read so far.
    if (!complete) report_listing_failure(true, win32::get_last_error());
}

void report_listing_failure(bool opened, std::uint32_t code) {
    // A directory that cannot be opened because it does not exist is reported as a missing path
    // rather than a missing file.
    if (!opened && code == win32::error_file_not_found) code = win32::error_path_not_found;
    char hex[16];
    // Code 3 prints "0x3" followed by a newline.
    std::snprintf(hex, sizeof hex, "0x%x\n", code);
    debug_output::write(std::string(opened ? "FindNextFile" : "FindFirstFile") + " failed with error: " + hex);
}

// A failed query and an empty file both return 0; only the failure leaves a debug output line.
std::uint64_t file_size_or_zero(const std::wstring& path) noexcept {
    try {
        platform::file_status info;
        if (!query(path, info)) {
            report("GetFileAttributesExW failed with error:", win32::get_last_error());
            return 0;
        }
        return info.size;
    } catch (...) {
        return 0;  // no memory for the path: nothing can be measured or reported
    }
}

system_time get_file_system_datetime(const std::wstring& path) { return file_system_datetime(path, true); }

bool is_older(const std::wstring& a, const std::wstring& b) {
    std::uint64_t a_ticks = 0;
    std::uint64_t b_ticks = 0;
    const system_time a_time = get_file_system_datetime(a);
    const system_time b_time = get_file_system_datetime(b);
    // Both times pass through calendar fields, so files whose writes differ by less than a
    // millisecond compare as equal and give false.
    if (!to_file_time(a_time, a_ticks) || !to_file_time(b_time, b_ticks)) {
        throw std::runtime_error("Exception: SystemTimeToFileTime failed.");
    }
    return a_ticks < b_ticks;
}

std::uint64_t get_file_last_write_time(const std::wstring& path) {
    if (path.empty()) {
        throw std::runtime_error("Invalid argument path were passed to the get_file_last_write_time function.");
    }
    platform::file_status info;
    // Unlike the other queries, this one follows a link and describes its target.
    if (!query(path, info, true)) {
        throw std::runtime_error("CreateFileW failed with error: " + std::to_string(win32::get_last_error()));
    }
    // Shifts the 1970-based seconds onto the 1601 scale: a write at the 1970 epoch gives
    // 11644473600 * 10^7 ticks.
    const std::int64_t seconds = info.modified_seconds + seconds_1601_to_1970;
    if (seconds < 0) return 0;  // before 1601: the file-time scale has no such value
    return static_cast<std::uint64_t>(seconds) * 10000000 +
           static_cast<std::uint64_t>(info.modified_nanoseconds) / 100;
}

}  // namespace details
}  // namespace cpplogger
