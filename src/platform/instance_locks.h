// The lock files that keep one service per data directory, in a lock place: a directory of the
// service's account that no other account may write, so that only that account (and root) can
// make, open or lock a file there. Each file is locked (an OFD write lock) by the one instance that
// claims what it stands for and holds the text that instance wrote into it, which another instance
// reads to name it. A lock of a file nobody else can open is an instance's claim; nothing here asks
// which process the kernel lists as holding a lock.
//
// A call that fails returns false (or an invalid descriptor) and leaves errno and the thread's
// Win32 last error set. Nothing here logs or throws (except std::bad_alloc). Safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace platform {

// Opens the lock place at `path` (its last component never through a symbolic link), making it
// (0700) when it is missing; its parent must exist. A place of this account that others may write
// is made 0700; one of another account, or one that is not a directory, is refused (EACCES, last
// error 5).
unique_fd open_lock_place(const std::string& path) noexcept;

// What open_lock_place_to_read found at a path.
enum class lock_place_look {
    open,         // a directory of the account, open to read
    none,         // nothing at the path
    not_a_place,  // something that is no place of the account: a link, a file, a directory of another
                  // owner, a name in a directory of another owner that this process may not pass, or
                  // one whose status this process is refused (another account's FUSE mount)
    failed,       // a directory of the account that could not be opened, or a failed look
};
// Opens the existing lock place at `path` to read the claims that the instances of the account
// `owner` hold there (read_held_lock): never makes it, its last component never through a symbolic
// link. What stands there is judged before it is opened for reading, so that nothing another
// account lays at the name (a directory it may not read, say) fails the reader: the descriptor is
// valid only for open; failed leaves errno and the last error set.
unique_fd open_lock_place_to_read(const std::string& path, std::uint32_t owner, lock_place_look& look) noexcept;

// Takes the write lock of `name` in the place open as `place` (made 0600 when missing, never
// through a symbolic link) without waiting. Held by another open description: invalid, EAGAIN,
// last error 1056 (an instance of the service is already running). A file that a releasing holder
// removed while this call opened it is never the one locked: the lock returned is on the file the
// name stands for now. The lock lasts while the descriptor stays open.
unique_fd take_place_lock(int place, const std::string& name) noexcept;

// Removes `name` from the place when it still is the file open as `lock`, then closes `lock`: a
// place keeps no file of an instance that ended in order. Failures are ignored (a file left there
// holds no lock).
void release_place_lock(int place, const std::string& name, unique_fd lock) noexcept;

// Replaces the text of the lock file open as `lock` with `text`.
bool write_lock_record(int lock, const std::string& text) noexcept;

// Whether another open description holds the lock of `name` in the place (`held`), and then the
// text in that file (at most 4 KiB). A missing file, one nobody holds, or one that the place's
// owner does not own (no instance made it; readable to this process or not) gives held = false.
bool read_held_lock(int place, const std::string& name, bool& held, std::string& text) noexcept;

// The names of the regular files in the place.
bool list_lock_place(int place, std::vector<std::string>& names) noexcept;

// `path` with every symbolic link, "." and ".." resolved, as it names a directory now or would
// name one made there: the longest leading part that exists resolved by the kernel (realpath), the
// rest appended as written, "." dropped and ".." taking off the component before it. `exists`
// says whether the whole path exists, and then its device and inode. A relative path is taken from
// the working directory; an empty one is EINVAL.
bool resolve_directory_path(const std::string& path, std::string& resolved, bool& exists, std::uint64_t& device,
                            std::uint64_t& inode) noexcept;

}  // namespace platform
