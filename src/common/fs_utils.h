// File operations on wide paths. Each either returns its result or throws: application errors for
// wrong arguments, win32::exception (with the Win32 number of the failing call's errno and the
// function name callers know) for failed system calls.
//
// No shared state: every function may run on any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/handle_holder.h"

namespace security {
class security_attributes;
}

namespace fs_utils {

// Attribute bits as get_file_attributes reports them.
inline constexpr std::uint32_t file_attribute_readonly = 0x1;
inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t file_attribute_archive = 0x20;
inline constexpr std::uint32_t file_attribute_normal = 0x80;
inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;

// The largest file read_file accepts.
inline constexpr std::uint64_t max_read_file_size = 65536;

struct unique_temp_file {
    std::wstring path;
    handle_holder handle;
};

// True when anything (a dangling symlink too) exists under the name; 5157 for an empty name.
bool file_exists(const std::wstring& file_name);
// True for a directory or a symlink to one; 5367 for an empty name.
bool directory_exists(const std::wstring& directory_name);

// Moves src_file to dst_file, replacing an existing target (5164, 5165, 5166, 5167; "MoveFileEx").
void rename_file(const std::wstring& src_file, const std::wstring& dst_file);

// "GetFileSizeEx" on failure.
std::uint64_t get_file_size(const handle_holder& handle);
// The size of what the name leads to; 0 for a directory. 5157; "FindFirstFileW" on failure.
std::uint64_t get_file_size(const std::wstring& file_name);

// The temporary directory with a trailing '/'; "GetLongPathNameW" (2) when it does not exist.
std::wstring get_temp_path();

// A new empty file temp_path/<prefix><1..999999>, mode 0600, never through a symlink at that name.
// 5170 for an empty temp_path, 5171 for a null prefix, 5002 when no free name is found or the
// name was taken meanwhile, "CreateFileW" for other failures.
unique_temp_file create_unique_temp_file_with_handle(const std::wstring& temp_path, const wchar_t* prefix);
// The same, closed again; returns the path.
std::wstring create_unique_temp_file(const std::wstring& temp_path, const wchar_t* prefix);

// One directory level. An existing name counts as success unless fail_if_exists ("CreateDirectoryW"
// 183). With attributes the directory is created closed (0700) and then given them; when that
// fails the new directory is removed again and the cause of the failure is the error's code.
// Nothing is applied to an existing directory.
void create_directory(const std::wstring& path, const security::security_attributes* attributes,
                      bool fail_if_exists = false);
// An empty directory ("RemoveDirectoryW").
void remove_directory(const std::wstring& path);
// A file or a symlink itself ("DeleteFileW").
void delete_file(const std::wstring& path);

// Only file_attribute_readonly has an effect: set, every write bit goes; cleared, the owner may
// write again. A symlink's own attributes cannot change. "SetFileAttributesW".
void set_file_attributes(const std::wstring& path, std::uint32_t attributes);
// "GetFileAttributesW" when nothing exists under the path.
std::uint32_t get_file_attributes(const std::wstring& path);
void remove_read_only_attribute(const std::wstring& file_name);

// The whole file, at most max_read_file_size bytes (5316, checked before opening; 5314; 5324).
std::vector<std::uint8_t> read_file(const std::wstring& file_name);
// Creates or truncates and writes all bytes (5421; 5365). A symlink at the name is refused (5421).
void write_file(const std::wstring& file_name, const std::vector<std::uint8_t>& data);
// Writes at the current position; returns the count written. 5001 for an invalid holder, 5528
// for a null buffer with a non-zero size, "WriteFile" 87 above 0xFFFFFFFF bytes, "WriteFile".
std::uint32_t write_file(const handle_holder& handle, const void* buffer, std::uint64_t size);

// Creates `path` or empties the existing file, open for writing (mode 0644 before the umask); a
// symbolic link at the name is refused. "CreateFileW" with "failed for file '...'".
handle_holder create_file_for_writing(const std::wstring& path);
// Writes all `size` bytes at `offset` without using the file position: a block lands where the
// caller counted it, whatever an earlier failed write left. 5001 for an invalid holder, "WriteFile"
// (a partial write may be on the disk: cut it off with set_end_of_file).
void write_file_at(const handle_holder& handle, std::uint64_t offset, const void* buffer, std::size_t size);
// Cuts the file to `size` bytes (or extends it with zeros). 5001, "SetEndOfFile".
void set_end_of_file(const handle_holder& handle, std::uint64_t size);

// Opens an existing file read-only for reading from start to end (the kernel is told so).
// "CreateFile" with the detail "file name = " and the path when it cannot be opened.
handle_holder open_file_for_sequential_reading(const std::wstring& path);
// Reads up to `size` bytes at `offset` without using the file position; fewer only at the end of
// the file. 5001 for an invalid holder, "ReadFile" on failure.
std::size_t read_file_at(const handle_holder& handle, std::uint64_t offset, void* buffer, std::size_t size);

// From the start of the file (5001, 5358, "SetFilePointerEx").
void set_file_pointer(const handle_holder& handle, std::int64_t offset);
std::int64_t get_file_pointer(const handle_holder& handle);

// The last write time as FILETIME (100-ns units since 1601-01-01). std::invalid_argument for an
// empty path; "CreateFileW", "GetFileTime".
std::uint64_t get_file_last_write_time(const std::wstring& path);

// Writes `data` to a new file beside `path`, syncs it and renames it over `path`: readers see the
// old content or the new, never a part; a failure leaves `path` untouched and no temporary file
// ("ReplaceFileW"). The old file's mode is kept, and as root its owner and group too (published
// files keep the web server's group and an administrator's read-only mode); a new file gets 0644.
void replace_file(const std::wstring& path, const std::vector<std::uint8_t>& data);
// The same through the fixed temporary file `temp_path` (beside `path`) instead of a fresh name:
// one left by a killed writer is removed first and never accumulates, so only writers that are
// serialized among themselves may share a name. An empty `temp_path` is the call above.
void replace_file(const std::wstring& path, const std::vector<std::uint8_t>& data, const std::wstring& temp_path);

// Copies `source` to `target` in fixed blocks and syncs the target once at the end; the target
// gets the bytes only (no times, owner or extra attributes).
// Without `move` an existing target is truncated and rewritten in place: "CreateFileW" when the
// source (2 when it is missing) or the target cannot be opened, "ReadFile" (38 for a source
// shorter than its size), "WriteFile", "FlushFileBuffers"; a target that was created keeps what
// had been written.
// With `move` the source is gone afterwards and the target is replaced whole or not at all: a
// rename on one file system; across file systems a copy into a temporary file beside the target
// (the source's mode kept), synced and renamed over it, then the source is removed. A failed move
// leaves the old target and the source as they were and no temporary file: 5490 "Cannot open
// file." when the source cannot be opened, "CreateFileW" when the target cannot be replaced, the
// copy's errors as above; "DeleteFileW" when the source stays after the target was replaced.
void copy_file(const std::wstring& source, const std::wstring& target, bool move);

// `path` made absolute against the working directory as text, without looking at the disk
// ("GetFullPathNameW" for an empty path or an unreadable working directory).
std::wstring get_full_path_name(const std::wstring& path);

namespace details {
using number_source = std::function<std::uint64_t()>;
// The name of a file that does not exist yet in temp_path: prefix + a number from `draw`, at most
// `max_draws` tries (5002 "Failed to generate unique random name").
std::wstring generate_unique_random_name(const std::wstring& temp_path, const wchar_t* prefix,
                                         const number_source& draw, std::uint64_t max_draws);
// With a new Mersenne twister seeded from the random device, 1..999999, 999998 tries.
std::wstring generate_unique_random_name(const std::wstring& temp_path, const wchar_t* prefix);
// create_unique_temp_file_with_handle over a given name generator.
unique_temp_file create_unique_temp_file_with_handle(
    const std::wstring& temp_path, const wchar_t* prefix,
    const std::function<std::wstring(const std::wstring&, const wchar_t*)>& generate);

// The block of one read and one write in copy_file.
inline constexpr std::size_t copy_block_size = 0x1000000;

// Opens the source of a copy for reading.
using source_handle_factory = std::function<handle_holder(const std::wstring& path)>;

// Seams of copy_file for tests: a small block size, and a rename that fails (with its Win32 last
// error set, 17 to send a move down the copy road).
struct copy_seams {
    std::size_t block_size = copy_block_size;
    std::function<bool(const std::string& from, const std::string& to)> rename;  // null: rename(2)
};
void copy_file(const std::wstring& source, const std::wstring& target, bool move, const copy_seams& seams);

// Test seam of replace_file: called with the target path once the new file is written, just before
// the rename; a non-zero errno value it returns (ENOSPC for a full disk) fails the replace as if
// the write had failed with it. An empty hook removes it. Process-wide; any thread.
using replace_fault_hook = std::function<int(const std::wstring& path)>;
void set_replace_file_fault_hook(replace_fault_hook hook);

// The plain copy of copy_file with the source opened by `factory`.
void copy_file_with_block_processing(const std::wstring& source, const std::wstring& target,
                                     const source_handle_factory& factory,
                                     std::size_t block_size = copy_block_size);
// The source of a plain copy: an existing file or what a symlink leads to, for reading
// ("CreateFileW"; 5 for a directory).
handle_holder create_handle_kernel(const std::wstring& path);
// The source of a move, the same open: 5490 with the system's text, the errno and the full path
// in the details.
handle_holder create_handle_nt_dll(const std::wstring& path);
// Makes what was written to the file durable (5001 for an invalid holder; "FlushFileBuffers").
void flush_file_buffers(const handle_holder& handle);
// The C library's text of an errno value (the status of create_handle_nt_dll).
std::wstring get_nt_status_message(int error_number);
}  // namespace details

}  // namespace fs_utils
