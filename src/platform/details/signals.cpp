/*
 * Makes writes to closed pipes and past the file size limit fail with errors instead of killing
 * the process.
 */
#include "platform/signals.h"

#include <signal.h>

namespace platform {

bool ignore_write_failure_signals() noexcept {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    return ::sigaction(SIGPIPE, &ignore, nullptr) == 0 && ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

}  // namespace platform
