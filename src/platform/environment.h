// The process environment, read-only.
//
// Nothing here logs or throws (except std::bad_alloc). Reads may run on any thread at once; the
// program never changes its own environment after start (tests may, between their cases).
#pragma once

#include <optional>
#include <string>

namespace platform {

// The value of `name`; nullopt when the variable is not set (an empty value is a value).
std::optional<std::string> get_environment_variable(const char* name);

}  // namespace platform
