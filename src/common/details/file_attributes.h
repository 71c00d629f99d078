// The attribute bits a file-system object shows, from its status.
#pragma once

#include <cstdint>

#include "common/fs_utils.h"
#include "platform/files.h"

namespace common::details {

// Directory 0x10; a symlink is a reparse point 0x400, with 0x10 as well when it leads to a
// directory; read-only 0x1 when no write bit is set; normal 0x80 when nothing else applies.
inline std::uint32_t attributes_of(const platform::file_status& status) {
    std::uint32_t attributes = 0;
    if (status.kind == platform::object_kind::directory) attributes |= fs_utils::file_attribute_directory;
    if (status.kind == platform::object_kind::symlink) {
        attributes |= fs_utils::file_attribute_reparse_point;
        if (status.target_kind == platform::object_kind::directory) attributes |= fs_utils::file_attribute_directory;
    }
    if ((status.mode & 0222) == 0) attributes |= fs_utils::file_attribute_readonly;
    return attributes == 0 ? fs_utils::file_attribute_normal : attributes;
}

}  // namespace common::details
