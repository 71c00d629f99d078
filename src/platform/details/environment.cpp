/*
 * Reads an environment variable, returning no value when it is unset and a copy when it is set, so
 * an empty value stays distinct from an unset variable.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> get_environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace platform
