// The service's runtime directory (the setting RuntimeDir): its state files and the directory of
// the named cancel events that the worker opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/instance_locks.h"
#include "common/service_management.h"
#include "platform/descriptor.h"

namespace ulvo {

struct runtime_directory {
    // The claims on every directory the service writes (service_management::instance_locks), in the
    // lock place of its account; later claims (a directory made or named after the start) add to it.
    std::unique_ptr<service_management::instance_locks> locks;
    // RuntimeDir, open since its check: everything the service makes, opens or removes in it goes
    // through this descriptor, the sockets included; `path` names it in texts.
    platform::unique_fd directory;
    std::wstring path;
    std::unique_ptr<service_management::service_status_writer> status;
    // What the start says of its lock places once the logger runs (service_management::lock_places,
    // instance_locks::start_notes), a line each.
    std::vector<std::string> lock_place_notes;
};

// That /proc is mounted (the service reaches its runtime directory, its processes and the access
// lists it judges through it): else a win32 exception saying so.
void require_process_files();

// Checks that /proc is mounted (require_process_files), that no account but root and the service's own may write
// the registry file (security::require_trusted_registry_file) and that both socket paths fit the
// kernel's limit (else one naming the path and the limit), claims ConfigsDir, BasesDir, the package
// store in it, IndexPath's directory, LogsDir and RuntimeDir in the lock place of its account
// (service_management::get_lock_places, whose refusal ends the start; a directory another instance
// writes, or one inside or around such a directory, whichever place holds its claim, ends the
// start: win32 1056, naming it, its setting and the other instance), creates or takes
// the runtime directory (security::create_runtime_directory: a refused one ends the start with its
// text), takes the lock there (a second instance on the same data or the same runtime directory
// ends here, before it opens the database or touches an event: win32 1056), prepares
// "<RuntimeDir>/events" (owner the service's user, group the worker account's primary group, 0710,
// so the worker reaches a FIFO by name without listing the others), holds it for the events the
// service makes (sync_helpers::hold_named_event_directory) and removes the events an ended process
// left there. Not root: the service's own user and group, logged. As root, the worker account is
// resolved, checked and kept (security::resolve_worker_account: a refused one ends the start with
// its text).
runtime_directory prepare_runtime_directory();

}  // namespace ulvo
