#include "platform/access_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "error_lib/last_error.h"
#include "platform/descriptor.h"

namespace platform {
namespace {

constexpr const char* access_attribute = "system.posix_acl_access";
constexpr const char* default_attribute = "system.posix_acl_default";
constexpr std::uint32_t acl_version = 2;
constexpr std::uint16_t tag_user_obj = 0x01;
constexpr std::uint16_t tag_group_obj = 0x04;
constexpr std::uint16_t tag_mask = 0x10;
constexpr std::uint16_t tag_other = 0x20;
constexpr std::uint32_t undefined_id = 0xFFFFFFFF;

bool fail() {
    win32::set_last_error_from_errno(errno);
    return false;
}

// A directory that could not be opened without following a link: a link, or another object in
// its place, is not the service's own directory; anything else is a plain failure.
owned_directory fail_to_open() {
    const bool foreign = errno == ELOOP || errno == ENOTDIR;
    if (foreign) errno = EPERM;
    fail();
    return foreign ? owned_directory::not_owned : owned_directory::failed;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_entry(std::vector<std::uint8_t>& out, std::uint16_t tag, std::uint32_t permissions, std::uint32_t id) {
    put16(out, tag);
    put16(out, static_cast<std::uint16_t>(permissions & 7));
    put32(out, id);
}

// Removing a list that is not there, or on a file system that has none, leaves nothing to remove.
bool removed(int result) { return result == 0 || errno == ENODATA || errno == EOPNOTSUPP; }

std::uint32_t access_list_mask(std::uint32_t mode, const std::vector<acl_entry>& named) {
    std::uint32_t mask = (mode >> 3) & 7;
    for (const acl_entry& entry : named) mask |= entry.permissions & 7;
    return mask;
}

struct object_ops {
    int fd = -1;
    const char* path = nullptr;

    bool chown_to(std::optional<std::uint32_t> owner, std::optional<std::uint32_t> group) const {
        const uid_t uid = owner ? static_cast<uid_t>(*owner) : static_cast<uid_t>(-1);
        const gid_t gid = group ? static_cast<gid_t>(*group) : static_cast<gid_t>(-1);
        return (path != nullptr ? ::lchown(path, uid, gid) : ::fchown(fd, uid, gid)) == 0;
    }
    bool set(const char* name, const std::vector<std::uint8_t>& value) const {
        return (path != nullptr ? ::lsetxattr(path, name, value.data(), value.size(), 0)
                                : ::fsetxattr(fd, name, value.data(), value.size(), 0)) == 0;
    }
    bool remove(const char* name) const {
        return removed(path != nullptr ? ::lremovexattr(path, name) : ::fremovexattr(fd, name));
    }
    bool chmod_to(std::uint32_t mode) const {
        return (path != nullptr ? ::fchmodat(AT_FDCWD, path, mode, 0) : ::fchmod(fd, mode)) == 0;
    }
};

bool apply(const object_ops& ops, const object_rights& rights, bool is_directory) {
    if ((rights.owner || rights.group) && !ops.chown_to(rights.owner, rights.group)) return fail();
    if (rights.named.empty()) {
        if (!ops.remove(access_attribute)) return fail();
        if (is_directory && !ops.remove(default_attribute)) return fail();
    } else {
        const std::vector<std::uint8_t> list = encode_access_list(rights.mode, rights.named);
        if (!ops.set(access_attribute, list)) return fail();
        if (is_directory) {
            if (rights.default_list ? !ops.set(default_attribute, list) : !ops.remove(default_attribute)) return fail();
        }
    }
    // chown may have dropped setgid. With a list, the group bits of the mode are its mask.
    std::uint32_t mode = rights.mode & 07777;
    if (!rights.named.empty()) mode = (mode & ~070u) | (access_list_mask(rights.mode, rights.named) << 3);
    return ops.chmod_to(mode) || fail();
}

enum class writable_by_others { no, yes, unknown };

// The access list (or, given default_attribute, the default list) of the object open as `fd` (an
// O_PATH descriptor will do: read through the kernel's link to it), as the kernel holds it; empty
// when it has none.
bool read_access_list(int fd, std::vector<std::uint8_t>& list, const char* attribute = access_attribute) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (;;) {
        const ssize_t size = ::getxattr(path.c_str(), attribute, nullptr, 0);
        if (size < 0) {
            list.clear();
            return errno == ENODATA || errno == EOPNOTSUPP || fail();
        }
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path.c_str(), attribute, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return fail();  // ERANGE: the list grew meanwhile
    }
}

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// The mask of the access list `list` (as read_access_list gives it, not empty), 7 when it has none;
// false (EINVAL) for a list not in the kernel's form.
bool list_mask(const std::vector<std::uint8_t>& list, std::uint32_t& mask) {
    if (list.size() < 4 || (list.size() - 4) % 8 != 0 || get32(list.data()) != acl_version) {
        errno = EINVAL;
        fail();
        return false;
    }
    mask = 7;
    for (std::size_t at = 4; at < list.size(); at += 8) {
        if (get16(&list[at]) == tag_mask) mask = get16(&list[at + 2]);
    }
    return true;
}

// Whether an account other than root and this process's own may write the directory open as
// `fd`, which it describes in `seen` (owner, mode, and the access list's entry that lets another
// account write). A sticky directory of root's lets nobody take another's entry: never open.
writable_by_others check_writers(int fd, const struct stat& st, directory_owner& seen) {
    seen.owner = st.st_uid;
    seen.group = st.st_gid;
    seen.mode = st.st_mode & 07777;
    seen.directory = S_ISDIR(st.st_mode);
    seen.writer = other_writer::none;
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return writable_by_others::no;
    const auto open_by = [&](other_writer writer) {
        seen.writer = writer;
        return writable_by_others::yes;
    };
    // The owner may give itself any right.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return open_by(other_writer::owner);
    if ((st.st_mode & S_IWOTH) != 0) return open_by(other_writer::others);
    // Where there is an access list, the group bits are its mask, which bounds every entry but
    // the owner's and others': without their write bit no group or listed account may write, and
    // the list need not be read (a read on every look at a settings file, several per update).
    if ((st.st_mode & S_IWGRP) == 0) return writable_by_others::no;
    const uid_t self = ::geteuid();
    const gid_t own_group = ::getegid();
    const auto other_user = [&](std::uint32_t uid) { return uid != 0 && uid != self; };
    const auto other_group = [&](std::uint32_t gid) { return gid != 0 && gid != own_group; };

    std::vector<std::uint8_t> list;
    if (!read_access_list(fd, list)) return writable_by_others::unknown;
    if (list.empty()) {
        const bool group_writes = (st.st_mode & S_IWGRP) != 0 && other_group(st.st_gid);
        return group_writes ? open_by(other_writer::group) : writable_by_others::no;
    }
    // With a list, every right but the owner's and others' passes the mask.
    std::uint32_t mask = 7;
    if (!list_mask(list, mask)) return writable_by_others::unknown;
    if ((mask & 2) == 0) return writable_by_others::no;
    for (std::size_t at = 4; at < list.size(); at += 8) {
        const std::uint16_t tag = get16(&list[at]);
        const std::uint32_t permissions = get16(&list[at + 2]) & 7u;
        const std::uint32_t id = get32(&list[at + 4]);
        if ((permissions & 2) == 0) continue;
        if (tag == tag_group_obj && other_group(st.st_gid)) return open_by(other_writer::group);
        const bool named_user = tag == static_cast<std::uint16_t>(acl_entry::kind::user) && other_user(id);
        const bool named_group = tag == static_cast<std::uint16_t>(acl_entry::kind::group) && other_group(id);
        if (named_user || named_group) {
            seen.listed_writer = acl_entry{static_cast<acl_entry::kind>(tag), id, permissions};
            return open_by(other_writer::listed);
        }
    }
    return writable_by_others::no;
}

writable_by_others check_writers(int fd, directory_owner& seen) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        fail();
        return writable_by_others::unknown;
    }
    return check_writers(fd, st, seen);
}

}  // namespace

std::vector<std::uint8_t> encode_access_list(std::uint32_t mode, const std::vector<acl_entry>& named) {
    std::vector<acl_entry> users, groups;
    for (const acl_entry& entry : named) (entry.what == acl_entry::kind::user ? users : groups).push_back(entry);
    const auto by_id = [](const acl_entry& a, const acl_entry& b) { return a.id < b.id; };
    std::sort(users.begin(), users.end(), by_id);
    std::sort(groups.begin(), groups.end(), by_id);
    const std::uint32_t group_bits = (mode >> 3) & 7;
    const std::uint32_t mask = access_list_mask(mode, named);

    std::vector<std::uint8_t> out;
    put32(out, acl_version);
    put_entry(out, tag_user_obj, mode >> 6, undefined_id);
    for (const acl_entry& entry : users) put_entry(out, static_cast<std::uint16_t>(entry.what), entry.permissions, entry.id);
    put_entry(out, tag_group_obj, group_bits, undefined_id);
    for (const acl_entry& entry : groups) put_entry(out, static_cast<std::uint16_t>(entry.what), entry.permissions, entry.id);
    put_entry(out, tag_mask, mask, undefined_id);
    put_entry(out, tag_other, mode, undefined_id);
    return out;
}

bool query_object_type(int fd, object_type& type) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    if (S_ISDIR(st.st_mode)) {
        type = object_type::directory;
    } else if (S_ISFIFO(st.st_mode)) {
        type = object_type::fifo;
    } else if (S_ISSOCK(st.st_mode)) {
        type = object_type::socket;
    } else if (S_ISREG(st.st_mode)) {
        type = object_type::regular;
    } else {
        type = object_type::other;
    }
    return true;
}

bool apply_object_rights(int fd, const object_rights& rights) {
    object_type type{};
    if (!query_object_type(fd, type)) return false;
    if (type == object_type::socket) {
        errno = EINVAL;
        return fail();
    }
    return apply(object_ops{fd, nullptr}, rights, type == object_type::directory);
}

bool apply_object_rights_at_path(const std::string& path, const object_rights& rights) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail();
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return fail();
    }
    return apply(object_ops{-1, path.c_str()}, rights, S_ISDIR(st.st_mode));
}

owned_directory prepare_owned_directory(const std::string& path, std::uint32_t mode) {
    unique_fd directory;
    return prepare_owned_directory_at(AT_FDCWD, path, mode, directory);
}

namespace {

// prepare_owned_directory_at, which keeps the mode of a directory it finds when `keep_found_mode`;
// `made` tells whether it made the directory.
owned_directory prepare_directory_at(int parent, const std::string& name, std::uint32_t mode, bool keep_found_mode,
                                     unique_fd& directory, bool& made) {
    made = ::mkdirat(parent, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        fail();
        return owned_directory::failed;
    }
    directory.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) return fail_to_open();
    struct stat st {};
    if (::fstat(directory.get(), &st) != 0) {
        fail();
        directory.reset();
        return owned_directory::failed;
    }
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        fail();
        directory.reset();
        return owned_directory::not_owned;
    }
    if ((made || !keep_found_mode) && ::fchmod(directory.get(), mode & 07777) != 0) {
        fail();
        directory.reset();
        return owned_directory::failed;
    }
    return owned_directory::ready;
}

}  // namespace

owned_directory prepare_owned_directory_at(int parent, const std::string& name, std::uint32_t mode,
                                           unique_fd& directory) {
    bool made = false;
    return prepare_directory_at(parent, name, mode, false, directory, made);
}

namespace {

// Describes the entry `name` of the directory open as `at` (at `path`) that was refused, as
// lstat shows it, keeping errno and the last error of the refusal. An entry that cannot be read
// (gone since) leaves the description empty.
void describe_refused_entry(int at, const std::string& name, const std::string& path, directory_owner& entry) {
    const int error_number = errno;
    const std::uint32_t last_error = win32::get_last_error();
    entry = directory_owner{};
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.path = path;
        entry.owner = st.st_uid;
        entry.mode = st.st_mode;
        entry.symbolic_link = S_ISLNK(st.st_mode);
        if (entry.symbolic_link) {
            char target[4096];
            const ssize_t length = ::readlinkat(at, name.c_str(), target, sizeof target);
            if (length > 0 && static_cast<std::size_t>(length) < sizeof target) {
                entry.link_target.assign(target, static_cast<std::size_t>(length));
            }
        }
    }
    errno = error_number;
    win32::set_last_error(last_error);
}

std::string joined(const std::string& directory, const std::string& name) {
    return directory + (directory.back() == '/' ? "" : "/") + name;
}

}  // namespace

owned_directory prepare_service_directory(const std::string& path, std::uint32_t mode, unique_fd& directory,
                                          directory_owner& parent, bool& made) {
    directory.reset();
    made = false;
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.compare(at, end - at, ".") != 0) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (names.empty() || names.back() == "..") {
        errno = EINVAL;
        fail();
        return owned_directory::failed;
    }
    // Each step holds only a descriptor (O_PATH: search permission is enough), so no later step
    // resolves a name that was checked before, and each directory is checked as it is held.
    std::string walked = path.front() == '/' ? "/" : ".";
    unique_fd at(::open(walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; at; ++i) {
        parent = directory_owner{};
        parent.path = walked;
        const writable_by_others open = check_writers(at.get(), parent);
        if (open == writable_by_others::unknown) return owned_directory::failed;
        if (open == writable_by_others::yes) {
            errno = EPERM;
            fail();
            return owned_directory::open_parent;
        }
        if (i + 1 == names.size()) {
            const owned_directory prepared = prepare_directory_at(at.get(), names.back(), mode, true, directory, made);
            if (prepared == owned_directory::not_owned) {
                describe_refused_entry(at.get(), names.back(), joined(walked, names.back()), parent);
            }
            return prepared;
        }
        unique_fd next(::openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const owned_directory refused = fail_to_open();
            if (refused == owned_directory::not_owned) {
                describe_refused_entry(at.get(), names[i], joined(walked, names[i]), parent);
            }
            return refused;
        }
        walked = joined(walked, names[i]);
        at = std::move(next);
    }
    return fail_to_open();
}

namespace {

trusted_path walk_path(const std::string& path, directory_owner& writer, unique_fd* object, path_walk* walk) {
    constexpr int max_links = 40;
    const auto failed = [] {
        fail();
        return trusted_path::failed;
    };
    if (path.empty()) {
        errno = ENOENT;
        fail();
        return trusted_path::missing;
    }
    // The names still to walk, the next one last. A link puts its target's names in its place.
    std::vector<std::string> names;
    const auto push_names = [&names](const std::string& text) {
        std::vector<std::string> split;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('/', at), text.size());
            if (end > at && text.compare(at, end - at, ".") != 0) split.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        names.insert(names.end(), split.rbegin(), split.rend());
    };
    std::string walked;
    unique_fd at;
    // A walk keeps its own descriptor of each object, the one the next step takes being `at`.
    const auto keep = [&](int fd, const struct stat& st) {
        if (walk == nullptr) return true;
        unique_fd copy(duplicate_descriptor(fd));
        if (!copy) return false;
        walk->steps.push_back(path_walk::step{std::move(copy), st});
        return true;
    };
    const auto start_at_root = [&] {
        walked.assign(1, '/');
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    // Each object is held by a descriptor (O_PATH: search permission is enough) from the moment
    // it is found, so what is checked is what the next step walks from.
    // `st` is the object's status, just read (nullptr: read it).
    const auto check = [&](int fd, const struct stat* st) {
        writer = directory_owner{};
        writer.path = walked;
        struct stat own {};
        if (st == nullptr) {
            if (::fstat(fd, &own) != 0) return failed();
            st = &own;
        }
        const writable_by_others open = check_writers(fd, *st, writer);
        if (open == writable_by_others::yes) {
            errno = EPERM;
            fail();
            return trusted_path::open_writer;
        }
        if (open != writable_by_others::no) return trusted_path::failed;
        return keep(fd, *st) ? trusted_path::trusted : failed();
    };
    // A relative path is walked from "/" through the working directory, so that the directories
    // above that are checked too.
    if (path.front() != '/') {
        std::string working(PATH_MAX, '\0');
        if (::getcwd(working.data(), working.size()) == nullptr) return failed();
        working.resize(std::strlen(working.c_str()));
        push_names(working + "/" + path);
    } else {
        push_names(path);
    }
    start_at_root();
    if (!at) return failed();
    if (const trusted_path checked = check(at.get(), nullptr); checked != trusted_path::trusted) return checked;
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        unique_fd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOENT || errno == ENOTDIR) {
                fail();
                return trusted_path::missing;
            }
            return failed();
        }
        struct stat st {};
        if (::fstat(next.get(), &st) != 0) return failed();
        if (S_ISLNK(st.st_mode)) {
            if (++links > max_links) {
                errno = ELOOP;
                return failed();
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                if (length >= 0) errno = ENAMETOOLONG;
                return failed();
            }
            target.resize(static_cast<std::size_t>(length));
            // A link cannot be changed, only replaced, which its directory's check covers, except
            // in a sticky directory, where its owner may replace it: so another account's link is
            // refused wherever it stands.
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
                writer = directory_owner{};
                writer.path = walked + (walked.back() == '/' ? "" : "/") + name;
                writer.owner = st.st_uid;
                writer.group = st.st_gid;
                writer.mode = st.st_mode & 07777;
                writer.directory = false;
                writer.symbolic_link = true;
                writer.link_target = target;
                writer.writer = other_writer::owner;
                errno = EPERM;
                fail();
                return trusted_path::open_writer;
            }
            if (!keep(next.get(), st)) return failed();
            push_names(target);
            if (target.front() == '/') {
                start_at_root();
                if (!at) return failed();
            }
            continue;
        }
        // The walked path names what is checked in texts; ".." takes a name off it where it can.
        const std::size_t slash = walked.rfind('/');
        const bool named_last = slash != std::string::npos && walked.compare(slash + 1, std::string::npos, "..") != 0;
        if (name != "..") {
            walked += (walked.back() == '/' ? "" : "/") + name;
        } else if (walked != "/") {
            if (named_last) {
                walked.resize(std::max<std::size_t>(slash, 1));
            } else {
                walked += "/..";
            }
        }
        if (const trusted_path checked = check(next.get(), &st); checked != trusted_path::trusted) return checked;
        if (!names.empty() && !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            fail();
            return trusted_path::missing;
        }
        at = std::move(next);
    }
    if (object != nullptr) *object = std::move(at);
    return trusted_path::trusted;
}

}  // namespace

trusted_path check_path_writers(const std::string& path, directory_owner& writer, unique_fd* object) {
    return walk_path(path, writer, object, nullptr);
}

trusted_path check_path_writers(const std::string& path, directory_owner& writer, path_walk& walk) {
    walk = path_walk{};
    ::clock_gettime(CLOCK_REALTIME, &walk.taken_at);
    walk.user = ::geteuid();
    walk.group = ::getegid();
    const trusted_path verdict = walk_path(path, writer, nullptr, &walk);
    if (verdict != trusted_path::trusted) walk.steps.clear();
    // A relative path is walked through the working directory, which may change.
    walk.lasting = !path.empty() && path.front() == '/';
    return verdict;
}

trusted_path check_inherited_writers(const std::string& path, directory_owner& writer) {
    writer = directory_owner{};
    writer.path = path;
    const unique_fd directory(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!directory || ::fstat(directory.get(), &st) != 0) {
        const bool missing = errno == ENOENT;
        fail();
        return missing ? trusted_path::missing : trusted_path::failed;
    }
    writer.owner = st.st_uid;
    writer.group = st.st_gid;
    writer.mode = st.st_mode & 07777;
    if (!S_ISDIR(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        fail();
        return trusted_path::failed;
    }
    std::vector<std::uint8_t> list;
    if (!read_access_list(directory.get(), list, default_attribute)) return trusted_path::failed;
    if (list.empty()) return trusted_path::trusted;
    std::uint32_t mask = 7;
    if (!list_mask(list, mask)) return trusted_path::failed;
    // What is made here belongs to this process's account, and to its group unless the directory
    // is setgid, when it gets the directory's.
    const gid_t new_group = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
    const auto open_by = [&](other_writer kind) {
        writer.writer = kind;
        errno = EPERM;
        fail();
        return trusted_path::open_writer;
    };
    for (std::size_t at = 4; at < list.size(); at += 8) {
        const std::uint16_t tag = get16(&list[at]);
        const std::uint32_t id = get32(&list[at + 4]);
        const std::uint32_t permissions = get16(&list[at + 2]) & 7u;
        if ((permissions & 2) == 0) continue;
        if (tag == tag_other) return open_by(other_writer::others);
        // Every entry but the owner's and others' passes the mask.
        if ((mask & 2) == 0) continue;
        if (tag == tag_group_obj && new_group != 0 && new_group != ::getegid()) return open_by(other_writer::group);
        const bool named_user =
            tag == static_cast<std::uint16_t>(acl_entry::kind::user) && id != 0 && id != ::geteuid();
        const bool named_group =
            tag == static_cast<std::uint16_t>(acl_entry::kind::group) && id != 0 && id != ::getegid();
        if (named_user || named_group) {
            writer.listed_writer = acl_entry{static_cast<acl_entry::kind>(tag), id, permissions};
            return open_by(other_writer::listed);
        }
    }
    return trusted_path::trusted;
}

bool change_time_settled(const struct timespec& changed, const struct timespec& looked_at) {
    // Far above a tick of the coarse clock (10 ms at the slowest), far below the seconds steps.
    constexpr std::int64_t nanosecond_stamps_margin = 50'000'000;
    constexpr std::int64_t whole_seconds_margin = 2'000'000'000;
    const auto ns = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    // A stamp without nanoseconds is taken as whole seconds: the rare exact one waits longer.
    const std::int64_t margin = changed.tv_nsec != 0 ? nanosecond_stamps_margin : whole_seconds_margin;
    return ns(changed) + margin < ns(looked_at);
}

bool walk_still_holds(const path_walk& walk, struct stat& object_status) {
    if (!walk.lasting || walk.steps.empty() || ::geteuid() != walk.user || ::getegid() != walk.group) return false;
    for (const path_walk::step& step : walk.steps) {
        struct stat now {};
        if (::fstat(step.object.get(), &now) != 0) return false;
        const struct stat& then = step.status;
        const bool same = now.st_dev == then.st_dev && now.st_ino == then.st_ino && now.st_mode == then.st_mode &&
                          now.st_uid == then.st_uid && now.st_gid == then.st_gid &&
                          now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
        if (!same || !change_time_settled(then.st_ctim, walk.taken_at)) return false;
        object_status = now;
    }
    return true;
}

}  // namespace platform
