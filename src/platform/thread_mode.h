// Background mode of the calling thread: the idle CPU scheduling class and the idle I/O class,
// with what was there before kept so it can be restored.
//
// The calls act on the calling thread only and their failures are ignored by design: a thread
// that cannot change its class simply keeps it. An unprivileged thread can enter SCHED_IDLE but,
// with RLIMIT_NICE at 0, cannot leave it again; its I/O class is restored either way.
#pragma once

namespace platform {

struct thread_mode {
    int policy = -1;       // -1: unknown, nothing to restore
    int priority = 0;      // sched_param's priority of that policy
    int io_priority = -1;  // -1: unknown
};

// Moves the calling thread to background mode and returns what it had before.
thread_mode begin_background_mode() noexcept;

// Gives the calling thread back what begin_background_mode returned.
void end_background_mode(const thread_mode& previous) noexcept;

// What the calling thread has now (for checks).
thread_mode current_thread_mode() noexcept;

}  // namespace platform
