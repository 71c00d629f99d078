// Whether the update service runs, as its clients ask it, and the service's side that answers.
//
// The running service holds its claims on the directories it writes (instance_locks) in a lock
// place of its account, outside its runtime directory, so that no second service runs on the same
// data whatever becomes of the runtime directory (another unit's stop may remove a directory of the
// same name), and a lock on "<runtime directory>/<service name>.lock", so that no second service
// publishes its state in the same place. It publishes its state
// in "<runtime directory>/<service name>.status" (state, pid, the process's start time), replaced
// atomically at each change. A client reads only the status file: the service runs exactly when
// the published state is running and the process it names is alive with the recorded start time.
// A status file left by a killed service (its process gone or its pid reused) reads as not
// running, and so do missing files. No shared state; any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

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

// A directory the service writes, and the setting it comes from (for texts: "BasesDir").
struct data_directory {
    std::wstring setting;
    std::wstring path;
};

// Where this process's account keeps the locks of its instances' directories: for root
// "/run/ulvo-locks"; for another account "/run/user/<uid>/ulvo-locks" when that runtime directory
// is the account's, else "<home>/.ulvo-locks" when the home is the account's, else
// "/tmp/ulvo-locks-<uid>". Only that account (and root) may make or open a file there, so no other
// account can hold a lock of it.
std::wstring get_lock_place();

// The claims of one running instance on the directories it writes, so that no second instance
// writes the same directory, one inside it or one around it, however its settings spell or link
// them. Each directory is claimed by a lock file in the lock place, named after the directory's
// resolved path (platform::resolve_directory_path, which also resolves a directory not made yet as
// it would be made) and holding this instance's pid, the setting, the registry file and the
// resolved path with its device and inode; after taking it the instance reads every other held
// lock file of the place and refuses a directory that is, lies inside or holds another instance's.
// Thread-safe.
class instance_locks {
public:
    // Opens the lock place `place` (made when missing: platform::open_lock_place) and claims each of
    // `directories` in order. win32::exception 1056 naming the directory, its setting, the other
    // instance's pid, registry file and setting when one is shared; the error of the failing call
    // otherwise, naming the lock place or the directory.
    instance_locks(const std::wstring& place, const std::vector<data_directory>& directories);
    instance_locks(const instance_locks&) = delete;
    instance_locks& operator=(const instance_locks&) = delete;
    // Releases every claim (its lock file removed).
    ~instance_locks();

    // Claims `directory` as the constructor does; a directory already claimed (by its resolved path,
    // or its device and inode once it exists) is claimed again only to record that it now exists.
    // On a refusal the instance keeps the claims it had.
    void claim(const data_directory& directory);

    // Makes this the instance whose claims claim_data_directory adds to, until it is destroyed.
    void serve_claims();

private:
    struct held;
    void refuse_shared_with_others(const held& mine);
    void release() noexcept;

    platform::unique_fd place_;
    std::string place_path_;
    std::vector<held> held_;
    mutable std::mutex mutex_;
};

// Claims `path` for the running instance (instance_locks::serve_claims) under `setting`, as the
// service makes or first uses a directory that the start did not claim or that a later setting
// names; nothing when no instance serves claims (a program that is no service). Throws the refusal
// of instance_locks::claim.
void claim_data_directory(const std::wstring& setting, const std::wstring& path);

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
