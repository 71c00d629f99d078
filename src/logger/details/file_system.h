// The file operations of the archiving and the zip writer that the platform layer does not offer:
// opening a file that must be regular without following a link or waiting on a FIFO, and querying
// and removing entries relative to a held directory.
//
// They run inside the logger, on a logging thread that may hold the message history's lock, so
// nothing here may block on a planted FIFO or act through a planted link. Paths are UTF-8. A
// failure returns false (or an invalid descriptor) with the thread's Win32 last error set; nothing
// logs or throws. Any thread may call them.
#pragma once

#include <string>

#include "platform/descriptor.h"
#include "platform/files.h"

namespace cpplogger::details::file_system {

// Opens an existing regular file for reading. A link, a FIFO, a device or a directory at `path`
// fails (a non-regular file with Win32 error 87).
platform::unique_fd open_regular_for_reading(const std::string& path) noexcept;

// Creates a regular file for writing (mode 0666 less the umask) or truncates the existing one.
// A link at `path` fails, and so does any existing entry that is not a regular file.
platform::unique_fd create_regular_for_writing(const std::string& path) noexcept;

// The entry `name` of the directory `dir_fd` itself (a link is described, never followed).
bool query_at(int dir_fd, const std::string& name, platform::file_status& status) noexcept;

// Removes the entry `name` of the directory `dir_fd`: a file or a link (never its target), never
// a directory.
bool remove_at(int dir_fd, const std::string& name) noexcept;

}  // namespace cpplogger::details::file_system
