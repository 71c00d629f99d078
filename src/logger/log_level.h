// Log levels and their names.
#pragma once

#include <optional>
#include <string_view>

namespace cpplogger {

enum log_level : int {
    unknown = -1,
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    error = 4,
    fatal = 5,
};

// The name of a level; any value outside -1..5 shows as "UNKNOWN".
std::wstring_view level_name(int level) noexcept;

// The level of a name as the settings file writes it ("TRACE" .. "FATAL"; "UNKNOWN" included, the
// settings reader refuses it). Exact, case-sensitive match; nullopt for any other text.
std::optional<int> level_value(std::wstring_view name) noexcept;

}  // namespace cpplogger
