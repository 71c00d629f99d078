// What is left of a process tree, read from /proc: the processes that work in a directory, and
// the zombies among a process's children; and the end of what a test planted.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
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

// The start time of `pid` in clock ticks after boot (field 22 of its stat line); 0 when it is gone.
inline std::uint64_t start_time_of(pid_t pid) {
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    return field.empty() ? 0 : std::stoull(field);
}

// Now, on the clock of start_time_of.
inline std::uint64_t ticks_since_boot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto hertz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * hertz +
           static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / hertz);
}

// Whether processes run that `find` finds, and all of them started after `ticks`.
template <typename Find>
bool all_started_after(std::uint64_t ticks, Find find) {
    const std::vector<pid_t> found = find();
    return !found.empty() && std::all_of(found.begin(), found.end(), [ticks](pid_t pid) {
        const std::uint64_t started = start_time_of(pid);
        return started == 0 || started > ticks;
    });
}

// Whether `condition` holds within `limit`, looked at every 10 ms (a look may itself take long on a
// loaded machine: the limit is in time, not in looks).
template <typename Condition>
bool holds_within(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(10000);
    }
    return true;
}

// Signals `pid` while it still works in `directory`: a pid that was handed out again is left alone.
inline void signal_if_in(pid_t pid, const std::string& directory, int signal) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error) == directory) {
        ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    }
    ::close(pidfd);
}

// Ends every process that works in `directory`, a tree that keeps starting others included: each
// is stopped, and all are killed once a look finds no new one, for at most 10 s.
inline void end_processes_in(const std::string& directory) {
    std::vector<pid_t> before;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<pid_t> found = processes_in(directory);
        if (found.empty()) return;
        std::sort(found.begin(), found.end());
        for (const pid_t pid : found) signal_if_in(pid, directory, SIGSTOP);
        if (found == before) {
            for (const pid_t pid : found) signal_if_in(pid, directory, SIGKILL);
            before.clear();
            ::usleep(10000);
            continue;
        }
        before.swap(found);
        ::usleep(1000);
    }
}

// Ends what works in the directory when the test leaves its scope, however it leaves it.
struct processes_ended_in {
    std::string directory;
    explicit processes_ended_in(std::string where) : directory(std::move(where)) {}
    processes_ended_in(const processes_ended_in&) = delete;
    processes_ended_in& operator=(const processes_ended_in&) = delete;
    ~processes_ended_in() { end_processes_in(directory); }
};

}  // namespace test_support
