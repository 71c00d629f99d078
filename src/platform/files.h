// File primitives over POSIX calls, for the wrappers of `common` and for the layers below them.
//
// Paths are UTF-8. Every descriptor is opened close-on-exec. A call that fails returns false (or an
// invalid descriptor) and leaves errno and the thread's Win32 last error (error_lib/last_error.h)
// set from the failing call; a call that succeeds leaves them unspecified. Nothing here logs or
// throws. All functions may run on any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/descriptor.h"

namespace platform {

enum class open_mode {
    read_only,            // existing file; a symbolic link is followed
    read_regular,         // existing regular file, read-only; a symbolic link is followed. Opened
                          // without blocking, so a FIFO or device at the name cannot hang the
                          // caller; anything but a regular file fails with EINVAL (last error 87)
    read_write,           // existing file; a symbolic link is followed
    create_new,           // read-write; fails (EEXIST) when anything, a dangling link included, holds the name
    create_or_truncate,   // write-only; a symbolic link at the name is refused (ELOOP)
    create_or_append,     // write-only, appending; a symbolic link at the name is refused (ELOOP)
};

// Opens `path`; creating modes use `permissions` (the umask applies) for a new file.
unique_fd open_file(const std::string& path, open_mode mode, unsigned permissions = 0666) noexcept;

// Why open_own_file refused an existing entry.
enum class own_file_refusal { none, not_regular, other_owner };

// Opens a file of this process's own in a directory that another account may write, or where an
// earlier run may have left an entry: `mode` is create_new, create_or_truncate or create_or_append.
// A symbolic link at the name fails (ELOOP), a FIFO never blocks, and an existing entry must be a
// regular file owned by this process's effective user; it is emptied only once that is known.
// Anything else fails with EPERM (last error 5) and `refusal` (when given) says which check failed.
unique_fd open_own_file(const std::string& path, open_mode mode, unsigned permissions,
                        own_file_refusal* refusal = nullptr) noexcept;
// "it is not a regular file", "it belongs to another user"; "" for none.
const char* own_file_refusal_text(own_file_refusal refusal) noexcept;

// Opens a directory for descriptor-relative work; a symbolic link at `path` is refused.
unique_fd open_directory(const std::string& path) noexcept;

// A path that reaches `name` in the directory open as `directory` through that descriptor (the
// kernel's link /proc/self/fd/<n> to the open directory itself), never by the directory's own
// path: for the calls that take a path alone, such as binding a socket or an atomic replace. Only
// its last component is looked up by name.
std::string path_through_descriptor(int directory, const std::string& name);
// Whether /proc, which such paths and every look at a process need, is there: whether an open
// descriptor of this process is reached through /proc/self/fd. False (errno and last error set,
// ENOENT where /proc is not mounted) otherwise.
bool process_files_mounted() noexcept;

enum class object_kind { missing, regular, directory, symlink, other };

struct file_status {
    object_kind kind = object_kind::missing;
    // For a symlink: what it points to (missing when it dangles).
    object_kind target_kind = object_kind::missing;
    std::uint32_t mode = 0;  // permission bits
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t device = 0;  // with `inode`, which object this is
    std::uint64_t inode = 0;
    std::uint64_t links = 0;  // names the object has (hard links)
};

// lstat of `path` (and stat of the target when it is a symlink); with `follow_symlink`, stat of
// whatever the path leads to. A missing path is a failure (ENOENT), not a status.
bool query_status(const std::string& path, file_status& status, bool follow_symlink = false) noexcept;
// fstat of an open descriptor.
bool query_status(int fd, file_status& status) noexcept;

// Reads until `size` bytes or end of file; `done` holds what was read, also on failure.
bool read_fully(int fd, void* buffer, std::size_t size, std::size_t& done) noexcept;
// The same from `offset` with pread(2), leaving the file position alone.
bool read_fully_at(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept;
// Tells the kernel the file will be read from start to end (more read-ahead); only a hint, so
// nothing is reported.
void advise_sequential(int fd) noexcept;
// Writes all `size` bytes (retrying short writes); `done` holds what was written, also on failure, and errno why.
bool write_fully(int fd, const void* data, std::size_t size, std::size_t& done) noexcept;
// Waits, for as long as it takes, until `fd` takes a write: a non-blocking pipe or socket that was
// full (EAGAIN) has room again, or its reader has gone, for the next write to say. False with
// errno when the wait itself failed.
bool wait_until_writable(int fd) noexcept;
// Writes `text` to `fd` without waiting for whoever reads it: a socket is sent to with
// MSG_DONTWAIT; a regular file or a disk as write_fully writes; anything else (a pipe, a terminal
// whose output is suspended, a device) through a non-blocking open file description of its own,
// so the flags of `fd`, shared with other processes, stay as they are. Where that description
// cannot be opened (a pipe another account made), the text is written only when a zero-timeout
// poll finds `fd` writable, in one write of at most PIPE_BUF bytes. False when not all of it could
// be written now, also when a pipe has no reader (without a SIGPIPE); what a full pipe, socket or
// terminal took of a longer text stays written. A terminal of another process group never stops
// the process (no SIGTTOU).
bool write_without_waiting(int fd, std::string_view text) noexcept;
// As write_without_waiting, but what `fd` does not take at once is written as it takes it, for at
// most `bound` (a terminal whose output resumes, a pipe being read): for the rare line worth a short
// wait, never an unbounded one. False when not all of it was written by then, or at once when the
// reader is gone.
bool write_waiting_at_most(int fd, std::string_view text, std::chrono::milliseconds bound) noexcept;
// The same at `offset` with pwrite(2), leaving the file position alone.
bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept;
// ftruncate(2): cuts the file to `size` bytes or extends it with zeros.
bool truncate_file(int fd, std::uint64_t size) noexcept;

enum class seek_origin { begin, current, end };
bool seek(int fd, std::int64_t offset, seek_origin origin, std::int64_t& position) noexcept;

bool sync(int fd) noexcept;

// rename(2): replaces an existing target; EXDEV across file systems.
bool rename_path(const std::string& from, const std::string& to) noexcept;
// unlink(2) of a file or a symlink (never its target).
bool delete_file(const std::string& path) noexcept;
// mkdir(2) of one level; an existing name fails with EEXIST (Win32 183).
bool make_directory(const std::string& path, unsigned mode = 0777) noexcept;
// rmdir(2) of an empty directory.
bool remove_directory(const std::string& path) noexcept;
// chmod(2) of the permission bits.
bool change_mode(const std::string& path, unsigned mode) noexcept;

// Sets the last access and modification times (nanoseconds since the epoch) of `path`.
bool set_times(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) noexcept;

enum class entry_kind { regular, directory, symlink, other };

// Calls `visit` with each entry's name and kind ("." and ".." left out) until it returns false.
// The directory itself is opened without following a symbolic link; kinds never follow one.
// Returns false when the directory cannot be opened or read (errno, last error set); whatever
// `visit` throws passes through with the directory closed.
using entry_visitor = std::function<bool(const std::string& name, entry_kind kind)>;
bool list_directory(const std::string& path, const entry_visitor& visit);
// The same over an open directory descriptor, which stays open and owned by the caller.
bool list_directory(int dir_fd, const entry_visitor& visit);

// The directory for temporary files: $TMPDIR when it is set and absolute, else P_tmpdir; always
// with one trailing '/'.
std::string temp_directory();

// How replace_file treats the file it replaces.
struct replace_options {
    unsigned new_mode = 0644;     // the mode of a new file; an existing file's mode is kept
    bool keep_owner = false;      // root gives the new file the old file's owner and group
    // A symbolic link at `path` fails with ELOOP (nothing is written) instead of being replaced
    // by a regular file, which would leave the link's target behind as a stale copy.
    bool refuse_symlink = false;
    // A fixed temporary name, for writers that are serialized by a lock of their own: one left by
    // a killed writer is replaced by the next, so they never pile up. Empty: a fresh unique name.
    std::string temp_path;
    // Test seam, called after the temporary file is written and synced, just before the rename:
    // a non-zero errno value it returns fails the write as if the rename had failed with it.
    std::function<int()> before_rename;
};

// How many random letters and digits follow "<path>." in the name of replace_file's fresh temporary.
inline constexpr std::size_t replace_temporary_random_length = 6;

// Writes `data` to a temporary file beside `path`, syncs it and renames it over `path`, then syncs
// the directory. Readers see the old file or the new one, never a part. On failure the temporary
// file is removed and `path` is untouched. Every atomic replace of the program goes through here.
bool replace_file(const std::string& path, const void* data, std::size_t size, const replace_options& options);
// The same with a fresh temporary name and `new_mode` for a new file.
bool replace_file(const std::string& path, const void* data, std::size_t size, unsigned new_mode = 0644);

}  // namespace platform
