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

// Opens the directory that holds `dir_fd` (its ".."). The caller compares its identity
// (query_status: device, inode) with what it recorded on the way down: a directory moved meanwhile
// leads elsewhere.
unique_fd open_parent_directory(int dir_fd) noexcept;

// lstat of `name` inside `dir_fd`, plus what a symbolic link points to (`target_kind`, missing
// when it dangles or cannot be examined).
bool query_status_at(int dir_fd, const std::string& name, file_status& status) noexcept;

// Removes the file or symbolic link `name` (never a link's target).
bool delete_file_at(int dir_fd, const std::string& name) noexcept;
// Removes the empty directory `name`; a symbolic link there fails with ENOTDIR.
bool remove_directory_at(int dir_fd, const std::string& name) noexcept;

// Opens the regular file `name` inside `dir_fd` read-only, without blocking; a symbolic link is
// refused (ELOOP) and anything but a regular file fails with EINVAL (last error 87).
unique_fd open_regular_file_at(int dir_fd, const std::string& name) noexcept;
// Creates the new file `name` inside `dir_fd` for writing with `permissions` (the umask applies);
// fails (EEXIST) when anything, a dangling link included, holds the name.
unique_fd create_new_file_at(int dir_fd, const std::string& name, unsigned permissions) noexcept;
// Renames `from` to `to`, both inside `dir_fd`, only when nothing holds `to` (EEXIST otherwise):
// an existing file is never replaced.
bool rename_without_replace_at(int dir_fd, const std::string& from, const std::string& to) noexcept;

// Calls `visit` with each entry's name and status ("." and ".." left out), in the order the file
// system gives them, until it returns false. An entry whose status cannot be read (it vanished
// meanwhile) is reported with kind missing. Returns false when reading the directory fails;
// whatever `visit` throws passes through. `dir_fd` stays open and owned by the caller.
using status_visitor = std::function<bool(const std::string& name, const file_status& status)>;
bool list_directory_with_status(int dir_fd, const status_visitor& visit);

}  // namespace platform
