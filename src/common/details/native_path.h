// The UTF-8 form of a wide path, as the system calls take it.
#pragma once

#include <string>

namespace common::details {

// A path that would not come back the same from UTF-8 (a NUL, a lone surrogate) names no file, so
// it becomes the empty path, which every call refuses with ENOENT: the operation fails under its
// own name instead of touching some other file.
std::string native_path(const std::wstring& path);

}  // namespace common::details
