/*
 * Wraps POSIX open, fstatat and unlinkat so that failures set the thread's Win32 last error
 * instead of throwing, and no call follows a symbolic link. Both open entry points share
 * open_regular. It opens with O_NOFOLLOW and O_NONBLOCK, then asks platform::query_status whether
 * the opened object is a regular file, and drops the descriptor otherwise.
 */
#include "logger/details/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"

namespace cpplogger::details::file_system {
namespace {

// Reported when the opened object is not a regular file.
constexpr std::uint32_t error_invalid_parameter = 87;

// Must run right after the failing call, before anything else can change errno.
bool fail_with_errno() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

// O_NONBLOCK makes a FIFO fail or return at once instead of waiting for its other end; it has
// no effect on a regular file.
platform::unique_fd open_regular(const std::string& path, int flags) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        fail_with_errno();
        return {};
    }
    // Owned from here, so each early return below closes the descriptor.
    platform::unique_fd file(fd);
    platform::file_status status;
    if (!platform::query_status(file.get(), status)) return {};
    // The kind is checked on the opened descriptor, not on the path, so the entry cannot be
    // swapped between check and use.
    if (status.kind != platform::object_kind::regular) {
        win32::set_last_error(error_invalid_parameter);
        return {};
    }
    return file;
}

}  // namespace

platform::unique_fd open_regular_for_reading(const std::string& path) noexcept {
    return open_regular(path, O_RDONLY);
}

platform::unique_fd create_regular_for_writing(const std::string& path) noexcept {
    return open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
}

bool query_at(int dir_fd, const std::string& name, platform::file_status& status) noexcept {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, which is why target_kind is set to missing
    // unconditionally below.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with_errno();
    status.kind = S_ISREG(st.st_mode)   ? platform::object_kind::regular
                  : S_ISDIR(st.st_mode) ? platform::object_kind::directory
                  : S_ISLNK(st.st_mode) ? platform::object_kind::symlink
                                        : platform::object_kind::other;
    status.target_kind = platform::object_kind::missing;
    // Keeps the permission, setuid, setgid and sticky bits; the type bits already went into kind.
    // For example, 0100640 becomes 0640.
    status.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    status.size = static_cast<std::uint64_t>(st.st_size);
    status.modified_seconds = st.st_mtim.tv_sec;
    status.modified_nanoseconds = st.st_mtim.tv_nsec;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    return true;
}

bool remove_at(int dir_fd, const std::string& name) noexcept {
    // Flag 0 rather than AT_REMOVEDIR, so a directory fails with errno set.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail_with_errno();
    return true;
}

}  // namespace cpplogger::details::file_system
