// The service's state as other processes see it, standing in for the service control manager:
// a lock file that the running service holds locked for its whole life, so that a second instance
// refuses to start, and a status file (state, pid and that process's start time) that it replaces
// atomically at each change.
//
// The lock file is private to the service's account (0600): an account that cannot open it cannot
// hold a lock on it, so no other account can keep the service from starting. Clients therefore
// never look at the lock; they trust the status file, which only the service writes, and take a
// published state as current only while the process it names is alive with the start time it
// recorded. A killed service leaves a status file whose process is gone (or whose pid now belongs
// to a process started later), so it never reads as running.
//
// A call that fails returns false (or an invalid descriptor) and leaves errno and the thread's
// Win32 last error set. Nothing here logs or throws (except std::bad_alloc). Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace platform {

// Opens or creates `lock_path` (0600, never through a symbolic link) and takes the write lock
// without waiting. An existing lock file of this account is made 0600 and this account's again;
// one that another account owns is refused (EACCES, last error 5). Held by another open
// description: EAGAIN, with the last error 1056 (an instance of the service is already running).
// The lock lasts while the returned descriptor (or a duplicate of it) stays open.
unique_fd acquire_service_lock(const std::string& lock_path) noexcept;

// Writes this process's pid ("pid=<decimal>\n") into the lock file open as `lock`, in place of
// what it held, so that a refused instance can name the holder.
bool record_lock_holder(int lock) noexcept;
// The pid recorded in the lock file `lock_path` (never through a symbolic link); false (and pid
// untouched) when it holds none or cannot be read.
bool read_lock_holder(const std::string& lock_path, std::uint32_t& pid) noexcept;

// The directory at `path` open read-only for its lock, symbolic links followed: the lock belongs
// to the directory itself, however its path is spelt or linked. ENOENT or ENOTDIR when no
// directory is there.
unique_fd open_directory_for_lock(const std::string& path) noexcept;
// Takes the lock (flock) of the directory open as `directory` without waiting: exclusive, or
// shared with other shared holders. No file is made: a directory served to the web or cleaned by
// another program keeps nothing it did not hold. Held by another open description: false, errno
// EWOULDBLOCK, last error 1056 (an instance of the service is already running).
bool lock_directory(int directory, bool exclusive) noexcept;
// A process other than this one that /proc/locks lists as holding a flock lock on the object open
// as `fd`: its pid in `pid` and its account (its effective user; 0xFFFFFFFF when that is
// gone) in `uid`. False when none is listed or /proc/locks cannot be read.
bool find_flock_holder(int fd, std::uint32_t& pid, std::uint32_t& uid) noexcept;

struct service_status_record {
    std::uint32_t state = 0;
    std::uint32_t pid = 0;
    // The process's start time in clock ticks after boot, as /proc/<pid>/stat shows it.
    std::uint64_t start_time = 0;
};

// The status file's text: "state=<decimal>\npid=<decimal>\nstart_time=<decimal>\n".
std::string format_service_status(const service_status_record& record);
// Parses that text; anything else is false (EINVAL).
bool parse_service_status(const std::string& text, service_status_record& record);

// Replaces `status_path` atomically with `state`, this process's pid and its start time (mode
// 0644).
bool write_service_status(const std::string& status_path, std::uint32_t state);

// Reads `status_path`, never through a symbolic link. `exists` is false for a missing file (and
// the call succeeds); a corrupt file fails with EINVAL.
bool read_service_status(const std::string& status_path, bool& exists, service_status_record& record);

// Whether the process that wrote `record` still runs: its pid exists with the recorded start
// time. A pid that is gone, or taken by a later process, gives alive = false; only a failure to
// read /proc (other than the process being gone) is an error.
bool is_status_writer_alive(const service_status_record& record, bool& alive) noexcept;

}  // namespace platform
