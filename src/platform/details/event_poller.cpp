/*
 * Wraps an epoll instance that reports readiness by 64-bit keys the caller chooses. add registers
 * a descriptor for input and peer hang-up. pause mutes it and resume rearms it without removing it
 * from the set, and remove drops it. wait copies the keys of ready descriptors into the caller's
 * array.
 */
#include "platform/event_poller.h"

#include <sys/epoll.h>

#include <cerrno>

#include "error_lib/last_error.h"

namespace platform {
namespace {

constexpr std::size_t max_events = 64;

bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

bool control(int poller, int operation, int fd, std::uint32_t events, std::uint64_t key) noexcept {
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(poller, operation, fd, &event) != 0) return fail();
    return true;
}

}  // namespace

event_poller::event_poller() noexcept : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    // If epoll_create1 fails, fd_ stays empty and the error is recorded. Later calls then fail
    // inside epoll_ctl or epoll_wait.
    if (!fd_) fail();
}

bool event_poller::add(int fd, std::uint64_t key) noexcept {
    return control(fd_.get(), EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, key);
}

bool event_poller::pause(int fd, std::uint64_t key) noexcept {
    // An empty mask keeps the descriptor registered, but epoll still reports hang-up and error
    // conditions.
    return control(fd_.get(), EPOLL_CTL_MOD, fd, 0, key);
}

bool event_poller::resume(int fd, std::uint64_t key) noexcept {
    return control(fd_.get(), EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLRDHUP, key);
}

bool event_poller::remove(int fd) noexcept { return control(fd_.get(), EPOLL_CTL_DEL, fd, 0, 0); }

int event_poller::wait(std::uint64_t* keys, std::size_t capacity, int timeout_ms) noexcept {
    epoll_event events[max_events];
    // The count is capped by the stack array. For example, a capacity of 100 yields at most 64
    // keys per call.
    const int wanted = static_cast<int>(capacity < max_events ? capacity : max_events);
    const int n = ::epoll_wait(fd_.get(), events, wanted, timeout_ms);
    if (n < 0) {
        // An interruption by a signal is reported as zero ready descriptors, the same as a
        // timeout.
        if (errno == EINTR) return 0;
        fail();
        return -1;
    }
    for (int i = 0; i < n; ++i) keys[i] = events[i].data.u64;
    return n;
}

}  // namespace platform
