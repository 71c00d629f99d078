#include "platform/instance_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "platform/details/ofd_lock.h"
#include "platform/files.h"

namespace platform {
namespace {

bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

bool fail_with(int error) noexcept {
    errno = error;
    return fail();
}

// A file nobody but this account may open: one that another account could open would let it hold
// the lock.
bool make_private(int fd) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail_with(EACCES);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return fail();
    return true;
}

// Whether a look at a name failed for want of rights, or by a link: the account's own lock place,
// which it made itself, never refuses it so.
bool refused_look(int error) noexcept { return error == EACCES || error == EPERM || error == ELOOP; }

}  // namespace

unique_fd open_lock_place(const std::string& path) noexcept {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail();
        return unique_fd();
    }
    unique_fd place(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!place) {
        // A link or a file at the name.
        fail_with(errno == ELOOP || errno == ENOTDIR ? EACCES : errno);
        return place;
    }
    struct stat st {};
    if (::fstat(place.get(), &st) != 0) {
        fail();
        return unique_fd();
    }
    if (st.st_uid != ::geteuid()) {
        fail_with(EACCES);
        return unique_fd();
    }
    if ((st.st_mode & 022) != 0 && ::fchmod(place.get(), 0700) != 0) {
        fail();
        return unique_fd();
    }
    return place;
}

unique_fd open_lock_place_to_read(const std::string& path, std::uint32_t owner, lock_place_look& look) noexcept {
    look = lock_place_look::failed;
    // O_PATH needs no right on the object itself: what stands there is judged by its status first.
    const unique_fd named(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!named) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            look = lock_place_look::none;
        } else if (refused_look(error)) {
            // A directory the account may not pass holds no place of it, unless it is the account's.
            const std::string parent = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
            struct stat above {};
            if (::stat(parent.c_str(), &above) == 0 && !(S_ISDIR(above.st_mode) && above.st_uid == owner)) {
                look = lock_place_look::not_a_place;
            }
        }
        fail_with(error);
        return unique_fd();
    }
    // The account may always read the status of a directory of its own: one refused (another
    // account's FUSE mount, which shows nobody else a status) is not the account's.
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) {
        if (refused_look(errno)) look = lock_place_look::not_a_place;
        fail();
        return unique_fd();
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner) {
        look = lock_place_look::not_a_place;
        fail_with(EACCES);
        return unique_fd();
    }
    // The very directory judged, now opened to be listed.
    unique_fd place(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!place) {
        fail();
        return place;
    }
    look = lock_place_look::open;
    return place;
}

unique_fd take_place_lock(int place, const std::string& name) noexcept {
    // A releasing holder removes the name before it lets go: a file opened just before that is
    // locked after it, and is then no longer the one at the name, so it is let go and the name
    // opened again.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unique_fd fd(::openat(place, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            fail();
            return fd;
        }
        if (!make_private(fd.get())) return unique_fd();
        if (const int error = details::try_write_lock(fd.get()); error != 0) {
            fail_with(error);
            if (error == EAGAIN) win32::set_last_error(win32::error_service_already_running);
            return unique_fd();
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.get(), &opened) != 0) {
            fail();
            return unique_fd();
        }
        if (::fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino) {
            return fd;
        }
    }
    fail_with(EAGAIN);
    win32::set_last_error(win32::error_service_already_running);
    return unique_fd();
}

void release_place_lock(int place, const std::string& name, unique_fd lock) noexcept {
    if (!lock) return;
    struct stat opened {};
    struct stat named {};
    if (::fstat(lock.get(), &opened) == 0 && ::fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
        ::unlinkat(place, name.c_str(), 0);
    }
    lock.reset();
}

bool write_lock_record(int lock, const std::string& text) noexcept {
    if (::ftruncate(lock, 0) != 0) return fail();
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::pwrite(lock, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? fail() : fail_with(EIO);
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool read_held_lock(int place, const std::string& name, bool& held, std::string& text) noexcept {
    held = false;
    struct stat place_st {};
    const unique_fd fd(::openat(place, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return true;
        // Another owner's file, which no instance made, though it may keep this account from opening it.
        struct stat named {};
        const int error = errno;
        if ((error == EACCES || error == EPERM) && ::fstat(place, &place_st) == 0 &&
            ::fstatat(place, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_uid != place_st.st_uid) {
            return true;
        }
        return fail_with(error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || ::fstat(place, &place_st) != 0) return fail();
    if (!S_ISREG(st.st_mode) || st.st_uid != place_st.st_uid) return true;
    struct flock lock = details::whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return fail();
    if (lock.l_type == F_UNLCK) return true;
    held = true;
    char buffer[4096];
    std::size_t done = 0;
    if (!read_fully(fd.get(), buffer, sizeof buffer, done)) return false;
    try {
        text.assign(buffer, done);
    } catch (const std::bad_alloc&) {
        return fail_with(ENOMEM);
    }
    return true;
}

bool list_lock_place(int place, std::vector<std::string>& names) noexcept {
    const int copy = ::openat(place, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return fail();
    DIR* const directory = ::fdopendir(copy);
    if (directory == nullptr) {
        const int error = errno;
        ::close(copy);
        return fail_with(error);
    }
    bool ok = true;
    try {
        names.clear();
        errno = 0;
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) names.emplace_back(entry->d_name);
            errno = 0;
        }
        if (errno != 0) ok = fail();
    } catch (const std::bad_alloc&) {
        ok = fail_with(ENOMEM);
    }
    ::closedir(directory);
    return ok;
}

bool resolve_directory_path(const std::string& path, std::string& resolved, bool& exists, std::uint64_t& device,
                            std::uint64_t& inode) noexcept {
    if (path.empty()) return fail_with(EINVAL);
    try {
        std::string absolute = path;
        if (absolute[0] != '/') {
            char* const here = ::getcwd(nullptr, 0);
            if (here == nullptr) return fail();
            absolute.assign(here).append(1, '/').append(path);
            std::free(here);
        }
        std::vector<std::string> components;
        for (std::size_t at = 0; at < absolute.size();) {
            const std::size_t slash = absolute.find('/', at);
            const std::size_t end = slash == std::string::npos ? absolute.size() : slash;
            if (end > at) components.push_back(absolute.substr(at, end - at));
            at = end + 1;
        }
        // The longest leading part that exists, resolved by the kernel.
        std::size_t kept = components.size();
        std::string base;
        for (;; --kept) {
            // Built by appends alone: GCC 12 takes an assignment of "/" to this string for an overlapping copy.
            std::string prefix(kept == 0 ? 1 : 0, '/');
            for (std::size_t i = 0; i < kept; ++i) prefix.append(1, '/').append(components[i]);
            char* const real = ::realpath(prefix.c_str(), nullptr);
            if (real != nullptr) {
                base = real;
                std::free(real);
                break;
            }
            if ((errno != ENOENT && errno != ENOTDIR) || kept == 0) return fail();
        }
        exists = kept == components.size();
        if (exists) {
            struct stat st {};
            if (::stat(base.c_str(), &st) != 0) return fail();
            device = st.st_dev;
            inode = st.st_ino;
        }
        for (std::size_t i = kept; i < components.size(); ++i) {
            if (components[i] == ".") continue;
            if (components[i] == "..") {
                const std::size_t slash = base.rfind('/');
                base.erase(slash == 0 ? 1 : slash);
                continue;
            }
            if (base.back() != '/') base += '/';
            base += components[i];
        }
        resolved = base;
        return true;
    } catch (const std::bad_alloc&) {
        return fail_with(ENOMEM);
    }
}

}  // namespace platform
