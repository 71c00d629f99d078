// The logger's settings: their values, the defaults, the XML settings file and its checks.
//
// Every problem with the settings file is reported on the debug output only (the logger never logs
// through itself); the functions here are safe from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace cpplogger::details {

struct logger_settings {
    std::int32_t level = 0;  // lowest level written to the log file (TRACE)
    bool use_developer_log = false;
    std::uint64_t max_buffer_size = 1048576;  // bytes of each thread's message history
    std::uint64_t max_file_size = 1048576;    // roll size of the log file; total size of the archives
    std::uint32_t max_backup_index = 4;

    bool operator==(const logger_settings&) const = default;
    // True when any field differs from the defaults.
    bool differs_from_default() const noexcept;
};

inline constexpr logger_settings default_logger_settings{};

// A bad level value in the settings file.
class internal_logger_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The largest settings file that is read, in bytes.
inline constexpr std::uint64_t max_settings_file_size = 1048576;

// Reads the settings file at `path` (UTF-8 XML, root element log_settings). A missing, oversized
// or malformed file, or a missing element or attribute, gives the defaults (with a line on the
// debug output where something is wrong). Values are returned unchecked. Throws
// internal_logger_exception for an empty or unknown level name.
logger_settings read_logger_settings(const std::wstring& path);

// Clamps max_backup_index (1..100), max_buffer_size (524288..2097152) and max_file_size
// (524288..104857600) into range, reporting each correction on the debug output.
void check_settings_values(logger_settings& settings, const std::wstring& path);

// The number readers of the settings file: leading blanks skipped, decimal or 0x-hexadecimal,
// reading stops at the first other character; a leading '-' wraps the value around (so "-1" is
// the largest value) and a value too large for the type gives the largest value.
std::uint32_t parse_settings_uint32(const char* text) noexcept;
std::uint64_t parse_settings_uint64(const char* text) noexcept;

}  // namespace cpplogger::details
