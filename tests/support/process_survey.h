// What is left of a process tree, read from /proc: the processes that work in a directory, and
// the zombies among a process's children; and the end of what a test planted.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The last pid handed out in this pid namespace; -1 when it cannot be read.
inline long last_pid_handed_out() {
    const std::string text = read_bytes("/proc/sys/kernel/ns_last_pid");
    return text.empty() ? -1 : std::stol(text);
}

// The processes whose working directory is `directory` (every process of a planted tree keeps its
// planter's; a zombie has none). /proc lists pids in order while the kernel hands them out in a
// cycle: a process that took a number the listing had passed, while its parent ended before the
// listing reached it, is found by looking at every number handed out since the look began, until
// none was.
inline std::vector<pid_t> processes_in(const std::string& directory) {
    std::vector<pid_t> found;
    const auto look_at = [&](const std::string& pid) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + pid + "/cwd", error) == directory) found.push_back(std::stoi(pid));
    };
    long from = last_pid_handed_out();
    std::vector<long> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        listed.push_back(std::stol(name));
        look_at(name);
    }
    std::sort(listed.begin(), listed.end());
    const std::string limit_text = read_bytes("/proc/sys/kernel/pid_max");
    const long limit = limit_text.empty() ? 0 : std::stol(limit_text);
    for (long to = last_pid_handed_out(); from >= 0 && to >= 0 && to != from && limit > 1;
         from = to, to = last_pid_handed_out()) {
        for (long pid = from, steps = 0; pid != to && steps < limit; ++steps) {
            pid = pid + 1 >= limit ? 1 : pid + 1;
            if (!std::binary_search(listed.begin(), listed.end(), pid)) look_at(std::to_string(pid));
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

// Fields 3 to 5 of the stat line of a process; all zero when it is gone.
struct stat_fields {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
};

inline stat_fields stat_of(pid_t pid) {
    const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    stat_fields found;
    if (end == std::string::npos) return found;
    std::istringstream fields(stat.substr(end + 1));
    if (!(fields >> found.state >> found.parent >> found.group)) return {};
    return found;
}

// How many children of `pid` have ended and are not reaped.
inline int zombie_children(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream children(read_bytes(task.path() / "children"));
        for (pid_t child = 0; children >> child;) {
            if (stat_of(child).state == 'Z') ++count;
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

// The process group of `pid` (field 5 of its stat line); 0 when it is gone.
inline pid_t group_of(pid_t pid) { return stat_of(pid).group; }

// Signals `pid` while it still works in `directory`: a pid that was handed out again is left alone.
// 1 when it was signalled, 0 when it is gone or works elsewhere now, -1 when this process may not
// signal it (another account's, to a test that is not root).
inline int signal_if_in(pid_t pid, const std::string& directory, int signal) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return 0;
    std::error_code error;
    int sent = 0;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error) == directory) {
        sent = ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 1 : errno == EPERM ? -1 : 0;
    }
    ::close(pidfd);
    return sent;
}

// The process groups every process of which works in `directory` (among `found`, sorted): signalled
// whole, so that a tree that replaces itself faster than a look at /proc stops at once. The test's
// own group is never one of them.
inline std::vector<pid_t> groups_only_in(const std::vector<pid_t>& found) {
    std::vector<pid_t> groups;
    std::vector<pid_t> mixed{::getpgrp()};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        const pid_t group = group_of(pid);
        if (group <= 0) continue;
        auto& into = std::binary_search(found.begin(), found.end(), pid) ? groups : mixed;
        into.push_back(group);
    }
    std::sort(mixed.begin(), mixed.end());
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    groups.erase(std::remove_if(groups.begin(), groups.end(),
                                [&mixed](pid_t g) { return std::binary_search(mixed.begin(), mixed.end(), g); }),
                 groups.end());
    return groups;
}

// Ends every process that works in `directory`, a tree that keeps starting others included: each
// is stopped (with each group that holds only such processes), and all are killed once a look
// finds no new one, for as long as any is left. There is no bound in time: a guard that gave up
// would leave a tree forking on after the test (ctest's own bound ends a test that hangs here).
inline void end_processes_in(const std::string& directory) {
    std::vector<pid_t> before;
    for (;;) {
        std::vector<pid_t> found = processes_in(directory);
        std::sort(found.begin(), found.end());
        std::vector<pid_t> signalled;
        bool only_others = true;
        for (const pid_t pid : found) {
            const int sent = signal_if_in(pid, directory, SIGSTOP);
            if (sent > 0) signalled.push_back(pid);
            if (sent >= 0) only_others = false;
        }
        // What this process may not signal is not the test's to end.
        if (only_others) return;
        for (const pid_t group : groups_only_in(signalled)) ::kill(-group, SIGSTOP);
        if (signalled == before) {
            for (const pid_t group : groups_only_in(signalled)) ::kill(-group, SIGKILL);
            for (const pid_t pid : signalled) signal_if_in(pid, directory, SIGKILL);
            before.clear();
            ::usleep(10000);
            continue;
        }
        before.swap(signalled);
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
