// A temporary log or settings directory with the few file helpers the logger's tests use.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "logger/archive_test_support.h"
#include "support/temp_dir.h"

namespace logger_test {

class test_dir : public test_support::temp_dir {
public:
    std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path()) / name; }
    void write(const std::string& name, const std::string& content) const {
        test_support::write_bytes(path() + "/" + name, content);
    }
    std::string read(const std::string& name) const { return archive_test::read_file(path() + "/" + name); }
    // Names of the entries, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& e : std::filesystem::directory_iterator(path())) result.push_back(e.path().filename().string());
        std::sort(result.begin(), result.end());
        return result;
    }
};

// Runs `body` in a forked child (no exec: the child shares the parent's files and state as they
// were) and returns its exit code, or -1 when it did not exit normally.
inline int run_in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) std::exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace logger_test
