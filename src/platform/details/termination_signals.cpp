/*
 * Sends SIGTERM and SIGINT to one waiting thread instead of to handlers. block_termination_signals
 * blocks them in the calling thread, and threads it creates later inherit that mask.
 * wait_for_termination_signal then takes one with sigwait. request_termination raises SIGTERM at
 * the process itself.
 */
#include "platform/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

sigset_t termination_set() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block_termination_signals() noexcept {
    const sigset_t set = termination_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Ignores SIGPIPE process-wide, so a write to a closed peer returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

int wait_for_termination_signal() noexcept {
    const sigset_t set = termination_set();
    int signal_number = 0;
    // Any failed sigwait is retried until a signal is taken.
    while (sigwait(&set, &signal_number) != 0) {
    }
    return signal_number;
}

void request_termination() noexcept { kill(getpid(), SIGTERM); }

}  // namespace platform
