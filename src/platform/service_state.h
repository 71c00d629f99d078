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
