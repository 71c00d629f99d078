/*
 * Runs the calling thread at the lowest CPU and I/O priority for background work, then restores
 * them. begin_background_mode records the current scheduling policy, priority and I/O priority,
 * then switches to SCHED_IDLE and the idle I/O class. end_background_mode takes what begin
 * returned and sets it back. Both calls act on the calling thread, so they belong on the same
 * thread.
 */
#include "platform/thread_mode.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

// From the kernel's I/O priority interface (linux/ioprio.h): who = the calling thread.
constexpr int ioprio_who_process = 1;
// The class sits above the priority data: idle is 3 << 13 = 24576, with data 0.
constexpr int ioprio_class_shift = 13;
constexpr int ioprio_class_idle = 3;

int get_io_priority() noexcept {
    // A failed query gives -1, which end_background_mode then leaves alone.
    return static_cast<int>(::syscall(SYS_ioprio_get, ioprio_who_process, 0));
}

void set_io_priority(int value) noexcept {
    ::syscall(SYS_ioprio_set, ioprio_who_process, 0, value);
}

}  // namespace

thread_mode current_thread_mode() noexcept {
    thread_mode mode;
    // pid 0 names the calling thread for both calls.
    mode.policy = ::sched_getscheduler(0);
    sched_param param{};
    // When the policy or the parameters cannot be read, the priority keeps thread_mode's default.
    if (mode.policy >= 0 && ::sched_getparam(0, &param) == 0) mode.priority = param.sched_priority;
    mode.io_priority = get_io_priority();
    return mode;
}

thread_mode begin_background_mode() noexcept {
    const thread_mode previous = current_thread_mode();
    sched_param param{};
    param.sched_priority = 0;
    ::sched_setscheduler(0, SCHED_IDLE, &param);
    set_io_priority(ioprio_class_idle << ioprio_class_shift);
    return previous;
}

void end_background_mode(const thread_mode& previous) noexcept {
    // A negative policy means the earlier query failed, so the scheduling is left as it is.
    if (previous.policy >= 0) {
        sched_param param{};
        param.sched_priority = previous.priority;
        ::sched_setscheduler(0, previous.policy, &param);
    }
    if (previous.io_priority >= 0) set_io_priority(previous.io_priority);
}

}  // namespace platform
