// Descriptor-relative work in a directory tree: every step names an entry of a directory that is
// already open, so a directory swapped for a symbolic link between two steps is never entered and
// nothing outside the tree is touched. No call here follows a symbolic link to act on its target.
//
// Names are single UTF-8 components. A call that fails returns false (or an invalid descriptor) and
// leaves errno and the thread's Win32 last error set from the failing call. Nothing here logs or
// throws (except what a visitor throws). All functions may run on any thread at once.
#pragma once

#include <functional>
#include <string>

#include "platform/descriptor.h"
#include "platform/files.h"

namespace platform {

// Opens the directory `name` inside `dir_fd` for listing; a symbolic link or anything else that is
// not a directory itself is refused (ENOTDIR).
unique_fd open_directory_at(int dir_fd, const std::string& name) noexcept;

// lstat of `name` inside `dir_fd`, plus what a symbolic link points to (`target_kind`, missing
// when it dangles or cannot be examined).
bool query_status_at(int dir_fd, const std::string& name, file_status& status) noexcept;

// Removes the file or symbolic link `name` (never a link's target).
bool delete_file_at(int dir_fd, const std::string& name) noexcept;
// Removes the empty directory `name`; a symbolic link there fails with ENOTDIR.
bool remove_directory_at(int dir_fd, const std::string& name) noexcept;

// Calls `visit` with each entry's name and status ("." and ".." left out), in the order the file
// system gives them, until it returns false. An entry whose status cannot be read (it vanished
// meanwhile) is reported with kind missing. Returns false when reading the directory fails;
// whatever `visit` throws passes through. `dir_fd` stays open and owned by the caller.
using status_visitor = std::function<bool(const std::string& name, const file_status& status)>;
bool list_directory_with_status(int dir_fd, const status_visitor& visit);

}  // namespace platform
