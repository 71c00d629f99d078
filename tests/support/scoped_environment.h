// Sets environment variables for one scope and puts the old values back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class scoped_environment {
public:
    scoped_environment() = default;
    ~scoped_environment() {
        // Undoes the sets in reverse order, so a name set twice ends with its value from before
        // the first set. For example, with A unset, set A=1 then A=2; unwinding restores A=1, then
        // unsets A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

    // nullopt unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        // The old value is copied into a string before the setenv below, which may invalidate the
        // pointer getenv returned.
        saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    // One entry per call to set, duplicates included: the name and its value before that call,
    // nullopt when it was unset.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
