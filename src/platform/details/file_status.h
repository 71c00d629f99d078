// file_status from a stat record, for the platform's file calls.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include "error_lib/last_error.h"

#include "platform/files.h"

namespace platform::details {

inline object_kind kind_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return object_kind::regular;
    if (S_ISDIR(mode)) return object_kind::directory;
    if (S_ISLNK(mode)) return object_kind::symlink;
    return object_kind::other;
}

// Everything but the target of a symlink (left missing).
inline void fill_status(const struct stat& st, file_status& status) noexcept {
    status.kind = kind_of(st.st_mode);
    status.target_kind = object_kind::missing;
    status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.modified_seconds = st.st_mtim.tv_sec;
    status.modified_nanoseconds = st.st_mtim.tv_nsec;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    status.device = static_cast<std::uint64_t>(st.st_dev);
    status.inode = static_cast<std::uint64_t>(st.st_ino);
    status.links = static_cast<std::uint64_t>(st.st_nlink);
}

// `fd` when it is open on a regular file; otherwise it is closed and an invalid descriptor comes
// back with errno and the last error set (EINVAL, 87, for another kind of object).
inline unique_fd only_regular(unique_fd fd) noexcept {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        win32::set_last_error_from_errno(errno, win32::errno_context::file);
        return unique_fd();
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        win32::set_last_error_from_errno(errno, win32::errno_context::file);
        return unique_fd();
    }
    return fd;
}

}  // namespace platform::details
