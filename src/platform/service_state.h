// The service's state as other processes see it, standing in for the service control manager:
// a lock file that the running service holds locked for its whole life, and a status file (state
// and pid) that it replaces atomically at each change. A killed service loses its lock with its
// last descriptor, so a status file it left behind never reads as running.
//
// The lock is an open-file-description write lock on the whole lock file. Any account that can
// read the lock file can test it without disturbing the holder.
//
// A call that fails returns false (or an invalid descriptor) and leaves errno and the thread's
// Win32 last error set. Nothing here logs or throws (except std::bad_alloc). Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace platform {

// Opens or creates `lock_path` (0644, never through a symbolic link) and takes the write lock
// without waiting. Held by another open description: EAGAIN, with the last error 1056 (an instance
// of the service is already running). The lock lasts while the returned
// descriptor (or a duplicate of it) stays open.
unique_fd acquire_service_lock(const std::string& lock_path) noexcept;

// Whether some open description holds a lock on `lock_path`. A missing lock file is "not held";
// other failures (unreadable, a symbolic link) are errors.
bool is_service_lock_held(const std::string& lock_path, bool& held) noexcept;

struct service_status_record {
    std::uint32_t state = 0;
    std::uint32_t pid = 0;
};

// The status file's text: "state=<decimal>\npid=<decimal>\n".
std::string format_service_status(const service_status_record& record);
// Parses that text; anything else is false (EINVAL).
bool parse_service_status(const std::string& text, service_status_record& record);

// Replaces `status_path` atomically with `state` and this process's pid (mode 0644).
bool write_service_status(const std::string& status_path, std::uint32_t state);

// Reads `status_path`, never through a symbolic link. `exists` is false for a missing file (and
// the call succeeds); a corrupt file fails with EINVAL.
bool read_service_status(const std::string& status_path, bool& exists, service_status_record& record);

}  // namespace platform
