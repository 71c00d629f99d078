// File-system helpers beside fs_utils: classification of file-system objects, directory listings,
// clean-up of directory trees and the temporary raising of the privileges that let a listing pass
// permission checks.
//
// Listings and clean-up are descriptor-relative: a directory is opened once and every entry is
// named relative to it, and no symbolic link is ever followed to list, delete or remove what it
// points to. A directory swapped for a link while the walk runs is refused, never entered.
//
// No operation keeps shared state; all may run on any thread at once. Privileges are raised for
// the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/handle_holder.h"

namespace fs_helpers {

// Stands where a 32-bit process on a 64-bit system would switch file-system redirection off for
// the calling thread. Linux has no such redirection, so the guard does nothing and never fails;
// guarded operations behave exactly like unguarded ones.
class scoped_wow64_fs_redirection_disabler {
public:
    scoped_wow64_fs_redirection_disabler() noexcept {}
    ~scoped_wow64_fs_redirection_disabler() {}
    scoped_wow64_fs_redirection_disabler(const scoped_wow64_fs_redirection_disabler&) = delete;
    scoped_wow64_fs_redirection_disabler& operator=(const scoped_wow64_fs_redirection_disabler&) = delete;

    bool disabled() const noexcept { return disabled_; }

private:
    bool disabled_ = false;
};

enum class fs_object_type : std::uint32_t {
    unknown = 0,
    file = 1,
    directory = 2,
    reparse_point_directory = 3,  // a symbolic link to a directory
    file_stream = 4,              // never reported here: there are no alternate data streams
    directory_stream = 5,         // never reported here
    reparse_point_file = 6,       // a symbolic link to anything else, or dangling
};

inline constexpr std::uint32_t invalid_file_attributes = 0xFFFFFFFF;

// The type that attribute bits give: invalid_file_attributes gives unknown; directory and reparse
// bits give directory, reparse_point_directory, reparse_point_file or file.
fs_object_type fs_object_type_from_attributes(std::uint32_t attributes) noexcept;
// "unknown", "file", ... as the enumerator's name; any other value "<unknown>".
std::wstring fs_object_type_to_string(fs_object_type type);
// The names of the set bits in a fixed order, joined by '|'; bits without a name end it as "0x"
// and upper-case hexadecimal. 0 gives "".
std::wstring file_attributes_to_string(std::uint32_t attributes);

// The type of what `path` names itself (a symbolic link is a reparse point, never its target);
// `attributes` receives the attribute bits, invalid_file_attributes when nothing is there.
fs_object_type detect_fs_object_type(const std::wstring& path, std::uint32_t& attributes);
// The same, with a DEBUG line naming the error when nothing is there, else a TRACE line.
fs_object_type get_fs_object_type(const std::wstring& path);

// Raises the named privileges for the calling thread around `functor` and then puts back exactly
// what it raised, also when the functor throws (the same exception then reaches the caller).
// "SeBackupPrivilege" is read access past permission checks (CAP_DAC_READ_SEARCH),
// "SeRestorePrivilege" write access past them (CAP_DAC_OVERRIDE, CAP_FOWNER); a privilege the
// thread may not hold is left alone. An unknown name throws win32::exception
// "LookupPrivilegeValueW" (1313) before anything changed or the functor ran. "OpenProcessToken"
// when the thread's privileges cannot be read.
void elevate_privileges(const std::vector<const wchar_t*>& privileges, const std::function<void()>& functor);

// The open directory `directory` for listing, never through a symbolic link there; an empty
// holder when it cannot be opened (DEBUG "FindFirstFile failed with error: 0x.." unless it is
// missing).
handle_holder create_find_handle(const std::wstring& directory);
// The same, retried once with "SeBackupPrivilege" and "SeRestorePrivilege" raised when refused.
// Never throws for the retry; the caller tests the holder.
handle_holder create_find_handle_with_elevation(const std::wstring& directory);

// A directory opened for descriptor-relative work. Entries are named relative to the open
// directory, so each operation acts on the object that the listing saw under that name or fails.
class directory {
public:
    struct entry {
        std::wstring name;  // the entry's name (bytes that are not UTF-8 shown as U+FFFD)
        std::wstring path;  // the directory's path joined with the name, for logs and lists
        fs_object_type type = fs_object_type::unknown;  // by the entry's own attributes
        std::string native_name;  // the name's bytes as the file system holds them
    };
    using visitor = std::function<bool(const entry&)>;

    directory() = default;
    // Takes a holder from create_find_handle(_with_elevation) and the path it was opened by.
    directory(handle_holder handle, std::wstring path) noexcept;

    // Opens `path` ("FindFirstFileW" on failure; a symbolic link there is refused).
    static directory open(const std::wstring& path);
    // Opens a subdirectory that a listing reported ("FindFirstFileW"); an entry that has become a
    // symbolic link or a file meanwhile is refused.
    directory open_subdirectory(const entry& subdirectory) const;

    bool is_open() const noexcept { return handle_.is_valid(); }
    const std::wstring& path() const noexcept { return path_; }
    // The open directory's descriptor, owned by this object.
    handle_t native_handle() const noexcept { return handle_.get(); }

    // Reports each entry ("." and ".." left out) in the file system's order until `visit` returns
    // false. A directory that is not open reports nothing; a failure to read further is logged at
    // DEBUG ("FindNextFile failed with error: 0x..") and ends the listing normally. Whatever
    // `visit` throws passes through.
    void for_each(const visitor& visit) const;

    // Deletes a file or a symbolic link itself ("DeleteFileW").
    void delete_file(const entry& file) const;
    // Removes an empty subdirectory ("RemoveDirectoryW"); a symbolic link there is refused.
    void remove_directory(const entry& subdirectory) const;

private:
    handle_holder handle_;
    std::wstring path_;
};

// Calls `callback` with the full path and type of each entry of `directory` (with the privilege
// retry). A missing or unreadable directory reports nothing; an empty callback raises
// std::bad_function_call at the first entry; a callback's exception ends the listing and passes on.
using fs_object_callback = std::function<void(const std::wstring& path, fs_object_type type)>;
void for_each_fs_objects(const std::wstring& directory, const fs_object_callback& callback);

// Calls `callback` with the full path of each entry of `directory` whose name is not equal
// (exactly, case-sensitively) to one of `skip_names`. `stop` (may be empty) is asked before each
// entry and ends the listing when true. 5158 for an empty directory; a missing or unreadable
// directory reports nothing.
void for_all_fs_objects(const std::wstring& directory, const std::vector<std::wstring>& skip_names,
                        const std::function<bool()>& stop, const std::function<void(const std::wstring&)>& callback);
// The same without a stop predicate.
void for_all_fs_objects(const std::wstring& directory, const std::vector<std::wstring>& skip_names,
                        const std::function<void(const std::wstring&)>& callback);
// callback(concatenate_paths(directory, file_name)); 5157 for an empty name, 5158 for an empty
// directory.
void invoke_with_full_path(const std::wstring& directory, const std::wstring& file_name,
                           const std::function<void(const std::wstring&)>& callback);

// Deletes the files of `directory` (symbolic links as links, never entered), with `recursive`
// cleans its subdirectories the same way, and with `remove_directory` removes the emptied
// directories too. Paths of files that could not be deleted go to `not_deleted` (when given).
// True when everything asked for was done; failures to delete or remove never throw. Without
// removal, failures inside subdirectories do not make the result false. An empty directory
// argument cleans nothing.
bool cleaning_directory_of_files(const std::wstring& directory, bool recursive, bool remove_directory,
                                 std::vector<std::wstring>* not_deleted);

}  // namespace fs_helpers
