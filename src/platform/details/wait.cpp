/*
 * Waits for the first of up to 64 waitable objects to be signalled, using ppoll over the
 * descriptors they expose. Poll readiness alone is not enough: take_signal must claim the signal,
 * since another waiter may consume it first. The time-out is kept as a monotonic deadline, so
 * retries after EINTR or a lost signal never extend it. The result is signalled with the object's
 * index, timed_out, or failed with the last error set.
 */
#include "platform/wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

#include "error_lib/last_error.h"
#include "platform/waitable.h"

namespace platform {

waitable::~waitable() = default;

namespace {

constexpr std::size_t max_objects = 64;
constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t ns_per_s = 1'000'000'000;

std::int64_t monotonic_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * ns_per_s + now.tv_nsec;
}

wait_result failed(int error_number) noexcept {
    win32::set_last_error_from_errno(error_number);
    return {wait_result::status::failed, 0};
}

}  // namespace

wait_result wait_any(waitable* const* objects, std::size_t count, std::uint32_t timeout_ms) noexcept {
    // A null array, zero objects or more than 64 fail with EINVAL.
    if (objects == nullptr || count == 0 || count > max_objects) return failed(EINVAL);

    pollfd fds[max_objects];
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = objects[i]->wait_descriptor();
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }

    const bool forever = timeout_ms == infinite_timeout;
    // With 1500 ms the deadline is now + 1,500,000,000 ns. For infinite_timeout there is no
    // deadline, and ppoll gets a null time-out.
    const std::int64_t deadline = forever ? 0 : monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * ns_per_ms;

    for (;;) {
        timespec remaining{};
        if (!forever) {
            std::int64_t left = deadline - monotonic_ns();
            // A passed deadline becomes a zero time-out, so ppoll only checks readiness.
            if (left < 0) left = 0;
            // For example, 1,250,000,000 ns left gives 1 s and 250,000,000 ns.
            remaining.tv_sec = static_cast<time_t>(left / ns_per_s);
            remaining.tv_nsec = static_cast<long>(left % ns_per_s);
        }
        const int ready = ::ppoll(fds, count, forever ? nullptr : &remaining, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (ready == 0) return {wait_result::status::timed_out, 0};

        for (std::size_t i = 0; i < count; ++i) {
            // An invalid descriptor fails the whole wait with EBADF before any signal is taken.
            if ((fds[i].revents & POLLNVAL) != 0) return failed(EBADF);
        }
        for (std::size_t i = 0; i < count; ++i) {
            // The lowest ready index wins. A hang-up or an error counts as ready, and take_signal
            // decides.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && objects[i]->take_signal()) {
                return {wait_result::status::signalled, i};
            }
        }
        // Every ready object lost its signal to another waiter: wait again for what is left.
        if (!forever && monotonic_ns() >= deadline) return {wait_result::status::timed_out, 0};
    }
}

}  // namespace platform
