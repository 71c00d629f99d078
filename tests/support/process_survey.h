// What is left of a process tree, read from /proc: the processes that work in a directory, and
// the zombies among a process's children.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

// The processes whose working directory is `directory` (every process of a planted tree keeps its
// planter's; a zombie has none).
inline std::vector<pid_t> processes_in(const std::string& directory) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path() / "cwd", error) == directory) found.push_back(std::stoi(name));
    }
    return found;
}

// How many children of `pid` have ended and are not reaped.
inline int zombie_children(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream children(read_bytes(task.path() / "children"));
        for (pid_t child = 0; children >> child;) {
            const std::string stat = read_bytes("/proc/" + std::to_string(child) + "/stat");
            const std::size_t name_end = stat.rfind(')');
            if (name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z') ++count;
        }
    }
    return count;
}

}  // namespace test_support
