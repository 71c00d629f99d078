// The mounts of this process's view of the file systems, as /proc/self/mountinfo lists them.
//
// A call that fails returns false and leaves errno and the thread's Win32 last error set. Nothing
// here logs or throws (except std::bad_alloc). Safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A mount of this process's view of the file systems. Octal escapes in names (a blank: "\040")
// are decoded.
struct mount_view {
    std::string mount_point;
    // The directory of its file system that is mounted there: "/" unless only a part of it was
    // bound there (as a sandbox binds a private directory over a shared one).
    std::string root;
    std::string type;  // the file system's type ("tmpfs", "ext4", "cgroup2", ...)
    bool read_only = false;
};

// One line of /proc/<pid>/mountinfo ("id parent major:minor root mount-point options [optional
// fields] - type source super-options"); false for a line that is not one.
bool parse_mount_line(const std::string& line, mount_view& mount);

// Every mount, in the order listed (a mount listed later lies on top of one listed before at the
// same point).
bool read_mounts(std::vector<mount_view>& mounts) noexcept;

// The mount that holds `path` (absolute, links resolved) here: of the mounts whose mount point is
// `path` or a directory above it, the one with the longest mount point, the last listed among
// equals (the one on top).
bool find_mount(const std::string& path, mount_view& mount) noexcept;

}  // namespace platform
