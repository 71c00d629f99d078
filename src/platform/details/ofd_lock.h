// Whole-file locks of open file descriptions (F_OFD_*), which the instance locks and the service
// lock take: a lock that only the description holding it releases, whatever the process forks.
#pragma once

#include <fcntl.h>

#include <cerrno>

namespace platform::details {

inline struct flock whole_file(short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // must be 0 for OFD locks
    return lock;
}

// Takes the write lock of the whole file open as `fd` without waiting: 0, EAGAIN when another
// open description holds it, else the errno of the failure.
inline int try_write_lock(int fd) noexcept {
    struct flock lock = whole_file(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc == -1 && errno == EINTR);
    if (rc == 0) return 0;
    // EACCES and EAGAIN both mean that another description holds it.
    return errno == EACCES || errno == EAGAIN ? EAGAIN : errno;
}

}  // namespace platform::details
