// Whether the update service runs, as its clients ask it, and the service's side that answers.
//
// Beside its claims on the directories it writes (common/instance_locks.h), the running service
// holds a lock on "<runtime directory>/<service name>.lock", so that no second service publishes its
// state in the same place. It publishes its state in "<runtime directory>/<service name>.status"
// (state, pid, the process's start time), replaced atomically at each change. A client reads only
// the status file: the service runs exactly when the published state is running and the process it
// names is alive with the recorded start time. A status file left by a killed service (its process
// gone or its pid reused) reads as not running, and so do missing files. No shared state; any
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/descriptor.h"

namespace service_management {

enum class service_state : std::uint32_t {
    stopped = 1,
    start_pending = 2,
    stop_pending = 3,
    running = 4,
};

// True exactly when the product's service ("QELT") runs, by the status file in the runtime
// directory of the registry settings. A status file that exists but cannot be read or is corrupt
// throws win32::exception with the error of the failing call (87 for a corrupt file), its text
// naming the file, what is wrong with it and the fix.
bool is_ulvo_service_running();
// The same for a given runtime directory and service name.
bool is_service_running(const std::wstring& runtime_directory, const std::wstring& service_name);

// The running service's side: holds the lock from construction to destruction and publishes
// state changes. One per service process.
class service_status_writer {
public:
    // Takes the lock and at once publishes start_pending, so that a status file left by a killed
    // instance never reads as running under the new lock. win32::exception 1056 when another
    // instance holds the lock ("ulvo is already running (process N): ..."), the error of the
    // failing call otherwise, each text naming the lock file; "SetServiceStatus" when the state
    // cannot be published.
    service_status_writer(const std::wstring& runtime_directory, const std::wstring& service_name);
    // The same in the runtime directory open as `directory` (`runtime_directory` names it in
    // texts), which the writer keeps: the lock and the status file are reached through that
    // descriptor alone.
    service_status_writer(platform::unique_fd directory, const std::wstring& runtime_directory,
                          const std::wstring& service_name);
    service_status_writer(const service_status_writer&) = delete;
    service_status_writer& operator=(const service_status_writer&) = delete;
    // Publishes stopped unless that was the last state published (a failure is logged), then
    // releases the lock.
    ~service_status_writer();

    // Publishes `state` with this process's pid. win32::exception "SetServiceStatus" on failure.
    void set_state(service_state state);

private:
    // Where `path` in the runtime directory is looked up.
    std::string reach(const std::wstring& path) const;

    platform::unique_fd directory_;
    platform::unique_fd lock_;
    std::wstring status_path_;
    service_state published_ = service_state::stopped;
};

}  // namespace service_management
