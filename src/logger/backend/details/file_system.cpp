#include "logger/backend/details/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"

namespace cpplogger::details::file_system {
namespace {

constinit std::atomic<write_fault_fn> write_fault{nullptr};

bool fail_with_errno() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

// O_NONBLOCK makes a FIFO fail or return at once instead of waiting for its other end; it has
// no effect on a regular file. Another account may have put an entry at the name before this
// process came to it (or an earlier run left one), so only a regular file of this process's own
// user is used; nothing is truncated before that is known.
platform::unique_fd open_regular(const std::string& path, int flags, unsigned permissions = 0666) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(permissions));
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        fail_with_errno();
        return {};
    }
    platform::unique_fd file(fd);
    platform::file_status status;
    if (!platform::query_status(file.get(), status)) return {};
    if (status.kind != platform::object_kind::regular) {
        win32::set_last_error(win32::error_invalid_parameter);
        return {};
    }
    if (status.owner != ::geteuid()) {
        win32::set_last_error(win32::error_access_denied);
        return {};
    }
    return file;
}

}  // namespace

platform::unique_fd open_regular_for_reading(const std::string& path) noexcept {
    return open_regular(path, O_RDONLY);
}

platform::unique_fd create_regular_for_writing(const std::string& path, unsigned permissions) noexcept {
    platform::unique_fd file = open_regular(path, O_WRONLY | O_CREAT, permissions);
    if (file.valid() &&
        (::ftruncate(file.get(), 0) != 0 || ::fchmod(file.get(), static_cast<mode_t>(permissions)) != 0)) {
        fail_with_errno();
        return {};
    }
    return file;
}

platform::unique_fd open_regular_for_appending(const std::string& path, unsigned permissions) noexcept {
    return open_regular(path, O_WRONLY | O_CREAT | O_APPEND, permissions);
}

platform::unique_fd truncate_existing_regular(const std::string& path) noexcept {
    // Opened first and emptied only once it is known to be a regular file.
    platform::unique_fd file = open_regular(path, O_WRONLY);
    if (file.valid() && ::ftruncate(file.get(), 0) != 0) {
        fail_with_errno();
        return {};
    }
    return file;
}

platform::unique_fd open_directory(const std::string& path) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) fail_with_errno();
    return platform::unique_fd(fd);
}

bool write_whole(int fd, const char* data, std::size_t size) noexcept {
    std::size_t done = 0;
    while (done < size) {
        const auto fault = write_fault.load(std::memory_order_acquire);
        const int injected = fault != nullptr ? fault(size - done) : 0;
        const ssize_t written = injected != 0 ? (errno = injected, -1) : ::write(fd, data + done, size - done);
        if (written >= 0) {
            done += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        const int saved = errno;
        if (done > 0) {
            const off_t end = ::lseek(fd, 0, SEEK_END);
            if (end >= static_cast<off_t>(done)) {
                [[maybe_unused]] const int ignored = ::ftruncate(fd, end - static_cast<off_t>(done));
            }
        }
        errno = saved;
        return fail_with_errno();
    }
    return true;
}

bool rename_at_no_replace(int dir_fd, const std::string& from, const std::string& to) noexcept {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return fail_with_errno();
    // A file system without the flag: a hard link never replaces either.
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return fail_with_errno();
    if (::unlinkat(dir_fd, from.c_str(), 0) != 0) return fail_with_errno();
    return true;
}

void set_write_fault_for_tests(write_fault_fn fault) noexcept { write_fault.store(fault, std::memory_order_release); }

bool query_at(int dir_fd, const std::string& name, platform::file_status& status) noexcept {
    // A path descriptor opens nothing (no FIFO wait) and, without following, stands for a link
    // itself, so the platform's fstat describes the entry exactly as found.
    const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) return fail_with_errno();
    const platform::unique_fd entry(fd);
    return platform::query_status(entry.get(), status);
}

bool remove_at(int dir_fd, const std::string& name) noexcept {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail_with_errno();
    return true;
}

}  // namespace cpplogger::details::file_system
