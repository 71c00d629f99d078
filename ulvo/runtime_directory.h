// The service's runtime directory (the setting RuntimeDir): its state files and the directory of
// the named cancel events that the worker opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/service_management.h"
#include "platform/descriptor.h"

namespace ulvo {

struct runtime_directory {
    // The lock that keeps one service per data (service_management::take_data_lock), in ConfigsDir.
    platform::unique_fd data_lock;
    // The locks of every directory the service writes (service_management::take_directory_locks).
    std::vector<platform::unique_fd> directory_locks;
    // RuntimeDir, open since its check: everything the service makes, opens or removes in it goes
    // through this descriptor, the sockets included; `path` names it in texts.
    platform::unique_fd directory;
    std::wstring path;
    std::unique_ptr<service_management::service_status_writer> status;
};

// That /proc is mounted (the service reaches its runtime directory, its processes and the access
// lists it judges through it): else a win32 exception saying so.
void require_process_files();

// Checks that /proc is mounted (require_process_files), that no account but root and the service's own may write
// the registry file (security::require_trusted_registry_file) and that both socket paths fit the
// kernel's limit (else one naming the path and the limit), takes the lock on the data in ConfigsDir and the locks of
// ConfigsDir, BasesDir, the package store in it, IndexPath's directory and LogsDir (a directory
// another instance writes ends the start: win32 1056, naming it and the holder), creates or takes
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
