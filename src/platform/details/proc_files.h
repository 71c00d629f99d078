// What the platform reads of other processes in /proc: one reader of the stat line for every
// module here, the count of an account's tasks that its process limit weighs, and the reader of
// the small files of /proc and of control groups.
//
// Nothing here logs or throws but std::bad_alloc; every function may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::details {

// A small file (a /proc or control-group file) read whole, relative to `directory` (AT_FDCWD for
// an absolute path); empty when it cannot be read.
std::string read_small_file(int directory, const char* path);

// The cgroup2 group ("0::" line) in a cgroup file of /proc (PID/cgroup below `directory`, or
// an absolute path with AT_FDCWD); empty when it holds none or cannot be read.
std::string read_cgroup2_group(int directory, const char* path);

// The fields of a stat line that the platform uses.
struct process_stat {
    char state = 0;  // 'R', 'S', 'T', 'Z', ...
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// Parses a stat line (NUL-terminated); allocates nothing. The command name in parentheses may hold anything, a ')'
// included, so the fields are counted after the last ')'. False when the line does not parse.
bool parse_process_stat(const char* text, process_stat& stat) noexcept;

// Reads the stat file at `path` below `directory` ("PID/stat" below /proc, "stat" below /proc/PID,
// or an absolute path with AT_FDCWD) and parses it. False with errno: ENOENT or ESRCH for a process
// that is gone, EINVAL for a line that does not parse. Allocates nothing.
bool read_process_stat(int directory, const char* path, process_stat& stat) noexcept;

// The real user id in the status file at `path` below `directory` ("PID/status" below /proc). False
// with errno when it cannot be read. Allocates nothing.
bool read_real_uid(int directory, const char* path, std::uint32_t& uid) noexcept;
// The effective user id there, as read_real_uid reads the real one.
bool read_effective_uid(int directory, const char* path, std::uint32_t& uid) noexcept;

// The entries of a /proc directory that are numbers (pids, or thread ids below PID/task), read with
// the raw call so that no stream is made. False with errno when the directory cannot be read.
bool numbered_entries(int directory, std::vector<pid_t>& numbers);

// The last pid handed out in this process's pid namespace, read below /proc (`proc`, open as a
// directory); -1 when it cannot be read.
pid_t last_pid_handed_out(int proc) noexcept;
// Calls `visit` with every pid handed out after `since` (a value of last_pid_handed_out), in the
// order the kernel hands them out (in a cycle below pid_max), and with those handed out meanwhile,
// until none was: a look through /proc, which lists pids in order, misses a process that took a
// number the listing had passed while the parent that started it ended before the listing reached
// it; visiting these numbers afterwards finds it. Numbers that hold no process are visited too.
// Nothing when `since` is -1.
void visit_pids_handed_out_since(int proc, pid_t since, const std::function<void(pid_t)>& visit);

// A run group's name: "ulvo-<pid>-<start time>-<number>", after the service that made it, with
// that process's start time (clock ticks after boot) since its pid alone names another process
// once the kernel hands the number out again. The older form "ulvo-<pid>-<number>" carries no
// start time: `start_time` is then 0. False for any other name.
bool parse_run_group_name(const char* name, pid_t& owner, std::uint64_t& start_time) noexcept;

// The tasks (processes and threads) that run with the real user id `uid` now, as the kernel counts
// them against that account's RLIMIT_NPROC, and which of them belong to worker runs. A run is
// known by what its worker cannot forge: walking up from a task through its parents, the nearest
// process outside the account (or this process) is a service (this process, or a process of
// another account that runs this program file, or that holds open a record of a swept run of the
// account it started: a service of another program file, see swept_runs.h), and the process below
// it on that path is outside the service's session, as every run's leader is and every orphan of
// a run that the service adopted; or it is in a run group a live service made beside its own group
// (a service by that rule, or one that holds the group's files open; a group named after a process
// that has ended, that is neither, that runs as the account, or that started at another time, marks
// nothing); or it is in a session that a run's process found so is in (a
// process whose parent ended while the count was taken). The account's other tasks (its own
// sessions, its login shells, a crowd started under it) are not runs. A task that leaves /proc
// while it is counted is not counted.
struct account_tasks {
    std::uint64_t total = 0;
    std::uint64_t in_runs = 0;
    // Services other than this process with a run alive now (one of its tasks has not ended).
    std::uint64_t other_services_with_runs = 0;
};

// Counts `uid`'s tasks. False with errno when /proc cannot be read.
bool count_account_tasks(std::uint32_t uid, account_tasks& tasks);

}  // namespace platform::details
