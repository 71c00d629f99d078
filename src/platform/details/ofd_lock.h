// The lock record of a whole file for the open-file-description locks (F_OFD_*), which the instance
// locks and the service lock take.
#pragma once

#include <fcntl.h>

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

}  // namespace platform::details
