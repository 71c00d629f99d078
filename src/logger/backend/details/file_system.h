// The file operations of the archiving and the zip writer that the platform layer does not offer:
// opening a file that must be regular without following a link or waiting on a FIFO, and querying
// and removing entries relative to a held directory.
//
// They run inside the logger, on a logging thread that may hold the message history's lock, so
// nothing here may block on a planted FIFO or act through a planted link. Paths are UTF-8. A
// failure returns false (or an invalid descriptor) with the thread's Win32 last error set; nothing
// logs or throws. Any thread may call them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/descriptor.h"
#include "platform/files.h"

namespace cpplogger::details::file_system {

// Every open below refuses what another account may have put at the name: a link, a FIFO, a
// device or a directory (Win32 error 87 for an entry that is not a regular file), and a regular
// file that belongs to another user (Win32 error 5). No open ever waits on a FIFO.

// Opens an existing regular file for reading.
platform::unique_fd open_regular_for_reading(const std::string& path) noexcept;

// Creates a regular file for writing or truncates the existing one; either way the file ends
// with exactly `permissions` (an existing file would otherwise keep a wider mode). A link at
// `path` fails, and so does any existing entry that is not a regular file or whose mode cannot
// be set.
platform::unique_fd create_regular_for_writing(const std::string& path, unsigned permissions) noexcept;

// Opens a regular file for appending, creating it with `permissions` (less the umask) when missing.
// A link or any existing entry that is not a regular file fails.
platform::unique_fd open_regular_for_appending(const std::string& path, unsigned permissions) noexcept;

// Opens an existing regular file for writing and empties it. A link or another kind of entry fails.
platform::unique_fd truncate_existing_regular(const std::string& path) noexcept;

// Opens the directory `path` for descriptor-relative work. A symbolic link naming the directory
// itself is followed (an operator may point the log directory elsewhere); entries reached through
// the descriptor are then named relative to it, and the helpers below never follow a link there.
platform::unique_fd open_directory(const std::string& path) noexcept;

// Writes all `size` bytes at the end of the file (retrying short writes). When a write fails after
// some bytes went out, they are taken back by truncating the file, so what is written is whole or
// absent, and the next attempt never doubles a part.
bool write_whole(int fd, const char* data, std::size_t size) noexcept;

// Renames the entry `from` of the directory `dir_fd` to `to` in the same directory; never replaces
// an existing entry (fails with Win32 error 80 then).
bool rename_at_no_replace(int dir_fd, const std::string& from, const std::string& to) noexcept;

// Test seam: when set, it is asked before each write of write_whole; a nonzero errno value makes that
// write fail with it (a full disk, an I/O error). Nullptr restores plain writes.
using write_fault_fn = int (*)(std::size_t size);
void set_write_fault_for_tests(write_fault_fn fault) noexcept;

// The entry `name` of the directory `dir_fd` itself (a link is described, never followed).
bool query_at(int dir_fd, const std::string& name, platform::file_status& status) noexcept;

// Removes the entry `name` of the directory `dir_fd`: a file or a link (never its target), never
// a directory.
bool remove_at(int dir_fd, const std::string& name) noexcept;

}  // namespace cpplogger::details::file_system
