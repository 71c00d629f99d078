/*
 * Wraps POSIX descriptor calls. It closes descriptors with a three-way result and duplicates them
 * above the standard range. It raises the open-file soft limit and makes sure descriptors 0 to 2
 * are open. close_owned builds on close_descriptor: it ends the process when a descriptor it was
 * asked to close turns out not to be open, and it only logs other close errors.
 * ensure_standard_descriptors and take_standard_input both put /dev/null into standard slots, so
 * that later opens cannot land on 0, 1 or 2.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "logger/debug_output.h"

namespace platform {

close_result close_descriptor(int fd) noexcept {
    if (::close(fd) == 0) return close_result::closed;
    // EBADF means the number was not open. Any other error, such as EINTR, is reported as
    // released_with_error rather than as a failure to close.
    return errno == EBADF ? close_result::not_open : close_result::released_with_error;
}

void format_close_failure(long long value, char (&text)[80]) noexcept {
    std::snprintf(text, sizeof text, "Failed to close handle. Handle %08llX. Terminating.",
                  static_cast<unsigned long long>(value));
}

void close_owned(int fd) noexcept {
    // Zero is skipped along with -1, so standard input is never closed through this function.
    if (fd == -1 || fd == 0) return;
    // errno is saved here and restored at the end, so that the logging below leaves the caller's
    // error value untouched.
    const int saved = errno;
    switch (close_descriptor(fd)) {
        case close_result::closed: break;
        case close_result::not_open: {
            char text[80];
            format_close_failure(fd, text);
            debug_output::write(text);
            // Closing an owned descriptor that was not open ends the process instead of being
            // ignored.
            std::terminate();
        }
        case close_result::released_with_error: {
            char text[96];
            std::snprintf(text, sizeof text, "close of descriptor %d reported errno %d; released", fd, errno);
            debug_output::write(text);
            break;
        }
    }
    errno = saved;
}

int duplicate_descriptor(int fd) noexcept {
    // Above 2, so a duplicate never stands in for a standard descriptor that was closed.
    return fd < 0 ? (errno = EBADF, -1) : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool raise_open_file_limit(unsigned long long wanted, unsigned long long& limit) noexcept {
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return false;
    if (current.rlim_cur != RLIM_INFINITY && current.rlim_cur < wanted) {
        rlimit raised = current;
        // If the hard limit is too low, the soft limit is raised only as far as the hard limit.
        // For example, wanted 4096 with soft 1024 and hard 2048 sets the soft limit to 2048, while
        // an unlimited hard limit gives 4096.
        raised.rlim_cur = current.rlim_max == RLIM_INFINITY || current.rlim_max >= wanted ? wanted : current.rlim_max;
        // If setrlimit fails, the function still returns true and reports the unchanged soft limit
        // through `limit`.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) current = raised;
    }
    limit = current.rlim_cur;
    return true;
}

void ensure_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only a slot where F_GETFD fails, meaning it is closed, is filled.
        if (::fcntl(fd, F_GETFD) != -1) continue;
        // The lowest free number is taken, which is `fd` itself: lower ones are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        // If the open fails, the slot stays closed and the loop goes on to the next number.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

unique_fd take_standard_input() noexcept {
    // The copy is placed at 3 or above with close-on-exec, so the caller keeps the real input
    // while 0 is rebound to /dev/null.
    unique_fd input(::fcntl(0, F_DUPFD_CLOEXEC, 3));
    if (!input) return unique_fd();
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return unique_fd();
    // dup2 clears close-on-exec on 0, as a standard descriptor must be.
    const bool replaced = ::dup2(null_fd, 0) == 0;
    // The errno set by dup2 is kept across the close of the temporary descriptor.
    const int saved = errno;
    ::close(null_fd);
    errno = saved;
    // If dup2 failed, descriptor 0 is left as it was and an empty handle is returned instead of
    // the copy.
    return replaced ? std::move(input) : unique_fd();
}

}  // namespace platform
