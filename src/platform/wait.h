// Waits over waitable objects: one ppoll(2) over their descriptors with a deadline on the
// monotonic clock, restarted with the remaining time when a signal interrupts it.
//
// Thread-safe: any number of threads may wait on the same objects at once; an auto-reset event
// releases exactly one of them per signal.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class waitable;

// A time-out that never ends.
inline constexpr std::uint32_t infinite_timeout = 0xFFFFFFFF;

struct wait_result {
    enum class status { signalled, timed_out, failed };
    status outcome = status::failed;
    // The position of the object that ended the wait (status::signalled only).
    std::size_t index = 0;
};

// Returns the lowest index among the objects that were ready and confirmed their signal, or
// timed_out once `timeout_ms` milliseconds have passed (0: look once, do not block).
// status::failed sets the calling thread's last error: 6 for a descriptor that is not open, the
// mapped errno of ppoll otherwise.
// REQUIRES: objects != nullptr, every entry non-null, 0 < count <= 64.
wait_result wait_any(waitable* const* objects, std::size_t count, std::uint32_t timeout_ms) noexcept;

}  // namespace platform
