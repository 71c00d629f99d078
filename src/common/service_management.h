// Whether the update service runs, as its clients ask it, and the service's side that answers.
//
// The running service holds a lock on "<runtime directory>/<service name>.lock" for its whole life
// and publishes its state in "<runtime directory>/<service name>.status", replaced atomically at
// each change. The service runs exactly when the lock is held and the published state is running;
// a status file left by a killed service (no lock holder) reads as not running, and so do missing
// files. No shared state; any thread.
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

// True exactly when the product's service ("QELT") runs, by the state files in the runtime
// directory of the registry settings. win32::exception "QueryServiceStatus" (with the
// error of the failing call) when its state files exist but cannot be read, or the status is
// corrupt while the lock is held.
bool is_ulvo_service_running();
// The same for a given runtime directory and service name.
bool is_service_running(const std::wstring& runtime_directory, const std::wstring& service_name);

// The running service's side: holds the lock from construction to destruction and publishes
// state changes. One per service process.
class service_status_writer {
public:
    // Takes the lock and at once publishes start_pending, so that a status file left by a killed
    // instance never reads as running under the new lock. win32::exception
    // "StartServiceCtrlDispatcherW": 1056 when another instance holds the lock, the error of the
    // failing call otherwise; "SetServiceStatus" when the state cannot be published.
    service_status_writer(const std::wstring& runtime_directory, const std::wstring& service_name);
    service_status_writer(const service_status_writer&) = delete;
    service_status_writer& operator=(const service_status_writer&) = delete;
    // Releases the lock; the status file stays and, without the lock, reads as not running.
    ~service_status_writer();

    // Publishes `state` with this process's pid. win32::exception "SetServiceStatus" on failure.
    void set_state(service_state state);

private:
    platform::unique_fd lock_;
    std::wstring status_path_;
};

}  // namespace service_management
