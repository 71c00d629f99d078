// file_status from a stat record, for the platform's file calls.
#pragma once

#include <sys/stat.h>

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
}

}  // namespace platform::details
