// The service's runtime directory (the setting RuntimeDir): its state files and the directory of
// the named cancel events that the worker opens.
#pragma once

#include <memory>

#include "common/service_management.h"

namespace ulvo {

// Checks that both socket paths fit the kernel's limit (else a win32 exception naming the path and
// the limit), creates or takes the runtime directory, takes the single-instance lock (a second
// instance ends here, before it opens the database or touches an event: win32 1056), prepares
// "<RuntimeDir>/events" (owner the service's user, group the worker account's primary group, 0710,
// so the worker reaches a FIFO by name without listing the others) and removes the events an
// ended process left there. Not root: the service's own user and group, logged. As root, the
// worker account is resolved, checked and kept (security::resolve_worker_account: a refused one
// ends the start with its text).
std::unique_ptr<service_management::service_status_writer> prepare_runtime_directory();

}  // namespace ulvo
