// Readiness of many descriptors at once (epoll): the server's accept loop watches its listening
// socket, its stop event and every connection whose request is still arriving with one poller, so
// no thread waits on a single slow peer.
//
// Level-triggered: a descriptor stays ready until what made it ready is consumed. Failures return
// false with errno and the thread's Win32 last error set; nothing here logs or throws. One thread
// waits on a poller at a time; any thread may add, change or remove descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/descriptor.h"

namespace platform {

class event_poller {
public:
    // An invalid poller (valid() false, last error set) when none can be made.
    event_poller() noexcept;
    ~event_poller() = default;
    event_poller(const event_poller&) = delete;
    event_poller& operator=(const event_poller&) = delete;

    bool valid() const noexcept { return fd_.valid(); }

    // Watches `fd` for input (readable, or its peer hung up) and reports `key` when it is ready.
    bool add(int fd, std::uint64_t key) noexcept;
    // Stops or resumes watching a descriptor that was added, without removing it.
    bool pause(int fd, std::uint64_t key) noexcept;
    bool resume(int fd, std::uint64_t key) noexcept;
    // Stops watching `fd` (before it is closed or handed on).
    bool remove(int fd) noexcept;

    // Waits up to `timeout_ms` (-1: no limit) and stores the keys of up to `capacity` ready
    // descriptors; the count, 0 on time-out or interruption by a signal, -1 on failure.
    int wait(std::uint64_t* keys, std::size_t capacity, int timeout_ms) noexcept;

private:
    unique_fd fd_;
};

}  // namespace platform
