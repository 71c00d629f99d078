// The service's stop request, in place of the service control manager's stop control: SIGTERM or
// SIGINT, blocked in every thread from the start and taken by one thread with sigwait, so that no
// handler ever runs on an arbitrary thread in the middle of its work.
//
// block_termination_signals must run on the main thread before any other thread exists (threads
// inherit the mask). Broken pipes are ignored process-wide: a peer that closes early makes a write
// fail with EPIPE instead of ending the process. Nothing here logs or throws.
#pragma once

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread and ignores SIGPIPE.
void block_termination_signals() noexcept;

// Waits until SIGTERM or SIGINT arrives and returns it (the calling thread must have them
// blocked).
int wait_for_termination_signal() noexcept;

// Sends SIGTERM to this process, so that a waiting wait_for_termination_signal returns.
void request_termination() noexcept;

}  // namespace platform
