// Owner, group, mode and POSIX access lists of file-system objects.
//
// An access list is written in the kernel's extended-attribute form ("system.posix_acl_access",
// "system.posix_acl_default": version 2, then {tag, permissions, id} entries in canonical order),
// so no library is needed. Failures return false with errno and the thread's Win32 last error
// set; a file system without access lists fails with EOPNOTSUPP, never silently. Nothing here logs
// or throws (but std::bad_alloc). Safe on any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace platform {

// A named entry of an access list: a user or group besides the owner and the owning group.
struct acl_entry {
    enum class kind : std::uint16_t { user = 0x02, group = 0x08 };
    kind what = kind::user;
    std::uint32_t id = 0;
    std::uint32_t permissions = 0;  // rwx as 4, 2, 1
    friend bool operator==(const acl_entry&, const acl_entry&) = default;
};

// What an object gets.
struct object_rights {
    std::optional<std::uint32_t> owner;  // nullopt: keep
    std::optional<std::uint32_t> group;  // nullopt: keep
    std::uint32_t mode = 0;              // permission bits and setgid; group bits: the owning group's
    std::vector<acl_entry> named;        // empty: no access list
    bool default_list = false;           // directories: the named entries are inherited by new entries too
    friend bool operator==(const object_rights&, const object_rights&) = default;
};

// The extended-attribute value of the full access list that `mode` and `named` make: owner,
// named users, owning group, named groups, mask (the union of the group class), others.
std::vector<std::uint8_t> encode_access_list(std::uint32_t mode, const std::vector<acl_entry>& named);

// Applies `rights` to the object open as `fd` (not a socket: its mode is not the file's): owner
// and group, the access lists (or removes any the object inherited when there are no named
// entries), then the mode, whose group bits show the list's mask when there is a list.
bool apply_object_rights(int fd, const object_rights& rights);
// The same by path for an object that cannot be opened for it (a socket file). A symbolic link at
// the path is refused (ELOOP).
bool apply_object_rights_at_path(const std::string& path, const object_rights& rights);

enum class owned_directory { ready, failed, not_owned, open_parent };
// Creates the directory `path` (one level, 0700) unless something is there, opens it without
// following a symbolic link and checks that it is a directory this process's user owns (else
// not_owned, errno EPERM, last error 5), then sets its mode.
owned_directory prepare_owned_directory(const std::string& path, std::uint32_t mode);
// The same for the entry `name` of the directory open as `parent`, handed back open (read-only) in
// `directory`.
owned_directory prepare_owned_directory_at(int parent, const std::string& name, std::uint32_t mode,
                                           unique_fd& directory);

// What lets an account other than root and this process's own write an object.
enum class other_writer { none, owner, group, others, listed };

// A directory on a path, as fstat and its access list show it.
struct directory_owner {
    std::string path;  // the directory's path: a leading part of the path that was walked
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint32_t mode = 0;
    bool directory = true;
    // The entry of its access list that lets another account write it, when that is what does.
    std::optional<acl_entry> listed_writer;
    // For a refused entry (not_owned): whether it is a symbolic link, and where it points.
    bool symbolic_link = false;
    std::string link_target;
    // What lets another account write it (none while it is not found open): its owner, its owning
    // group (by the mode or the access list), everyone, or `listed_writer`.
    other_writer writer = other_writer::none;
};
// The directory at `path` for a service that works in it through `directory` alone, so that
// nothing it makes, opens or removes there can be redirected once it is checked: the path is
// walked from its first component without following a symbolic link anywhere (one on the path, or
// a component that is not a directory: not_owned, last error 5, with that component described in
// `parent`: its path, owner, mode with the file type bits, and a link's target; the same for a
// directory at `path` that another user owns; an empty path when it could not be read). No
// directory on the way ("/"
// included) may be writable by an account other than root and this process's own (its owner, the
// mode's group or other bits, or a named user or group of its access list that the mask lets
// write), unless it is sticky and root's: else open_parent, last error 5, with the first such
// directory in `parent` (another account could put anything in the directory's place). Then the
// directory is prepared as prepare_owned_directory_at does, but one that is there already keeps its
// mode (whoever set it meant it): `made` tells whether this call made the directory, with `mode`.
owned_directory prepare_service_directory(const std::string& path, std::uint32_t mode, unique_fd& directory,
                                          directory_owner& parent, bool& made);

enum class trusted_path { trusted, missing, open_writer, failed };
// Whether only root and this process's own account may change what `path` names: the object at
// the path and every directory that leads to it, symbolic links followed (the directory holding a
// link and everything its target leads through are checked alike). A symbolic link is judged as
// the directory entry it stands in: one that an account other than root and this process's own
// owns is refused, since in a sticky directory its owner may replace it with a link elsewhere
// (described in `writer` with symbolic_link and link_target set, not as a directory). The first
// object that another account may write, judged as prepare_service_directory judges a directory
// (a sticky directory of root's passes; an object that is not a directory gets no such
// exception), is described in `writer` (open_writer, last error 5). missing: nothing at the path,
// or a directory on it is missing (last error 2 or 3); failed: a check could not be made (more
// than 40 links, a component that is not a directory, a failed call), with errno and the last
// error set. When trusted and `object` is given, it receives the object that was judged, open as
// O_PATH: a reader that reads through it reads what was judged, whatever the path names by then.
trusted_path check_path_writers(const std::string& path, directory_owner& writer, unique_fd* object = nullptr);

// Whether what is made in the directory at `path` inherits, from the directory's default access
// list, an entry that lets an account other than root and this process's own write it: others'
// entry, the owning group's where the directory is setgid with another group (what is made there
// gets that group), or a named user's or group's (`listed_writer`), each as the list's mask lets
// it. mkdir -p gives each directory it makes every such entry, whatever its mode. `writer`
// describes the directory (owner, group, mode) and which entry (open_writer, last error 5);
// trusted: none, or no default list; missing: nothing at the path; failed: a symbolic link or
// another object at the path (ELOOP, ENOTDIR), a list that could not be read, with errno and the
// last error set.
trusted_path check_inherited_writers(const std::string& path, directory_owner& writer);

// Whether a directory of `mode` (its permission bits with the sticky bit) lets accounts other than
// root make names in it although check_path_writers passes it: sticky, with a write bit for its
// group or others (a group's counts whatever the group). Such an account may make first a name that
// root is about to make, a link or a directory of its own.
inline bool lets_others_make_names(std::uint32_t mode) { return (mode & S_ISVTX) != 0 && (mode & 022) != 0; }

// Whether an object whose change time fstat showed as `changed` had it long enough before
// `looked_at` that no change since can have left it there: a change after a look always moves the
// change time then. A file system that keeps nanoseconds stamps a change from the kernel's coarse
// clock, which lags by a tick at most; one that keeps whole seconds (ext3, ext4 with small
// inodes) or two (FAT) may stamp a later change with the same time.
bool change_time_settled(const struct timespec& changed, const struct timespec& looked_at);

// What a trusted check of an absolute path went through: every object it judged ("/", each
// directory and link, the object at the path, last), held open with the status it had, and the
// account it judged for. Anything a verdict rests on moves an object's change time: its owner,
// mode or access list, and each entry made, removed or renamed in a directory (so nothing on the
// path can be put in another's place).
struct path_walk {
    struct step {
        unique_fd object;
        struct stat status {};
    };
    std::vector<step> steps;
    uid_t user = 0;
    gid_t group = 0;
    struct timespec taken_at {};  // the wall-clock time just before the walk
    bool lasting = false;         // an absolute path: a relative one goes through the working directory
};
// check_path_writers that also fills `walk` when trusted (else leaves it without steps): the
// object judged is then its last step.
trusted_path check_path_writers(const std::string& path, directory_owner& writer, path_walk& walk);
// Whether the verdict of `walk` holds without walking again: each object it held still has the
// status it had, with a change time settled before the walk; the account is the same. Then
// `object_status` is the status of the object at the path. A few fstat calls, where a check
// opens, reads and closes every component.
bool walk_still_holds(const path_walk& walk, struct stat& object_status);

// What `fd` is, by fstat.
enum class object_type { directory, fifo, socket, regular, other };
bool query_object_type(int fd, object_type& type) noexcept;

}  // namespace platform
