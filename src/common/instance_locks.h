// The claims of a running service on the directories it writes, so that no second instance writes
// them too: held in a lock place of its account, outside every runtime directory, so that they
// stand whatever becomes of a runtime directory (another unit's stop may remove a directory of the
// same name). The lock files themselves are platform/instance_locks.h's.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace service_management {

// A directory the service writes, and the setting it comes from (for texts: "BasesDir").
struct data_directory {
    std::wstring setting;
    std::wstring path;
};

// Where this process's account keeps the locks of its instances' directories, one place for every
// instance of the account whatever its login sessions: for root "/run/ulvo-locks"; for another
// account "<home>/.ulvo-locks" when the home the account database gives it is a directory of its
// own, else "/tmp/ulvo-locks-<uid>". Only that account (and root) may make or open a file there,
// so no other account can hold a lock of it. Where this process does not see that place as the
// account has it (a home it cannot reach, a missing home under a file system a sandbox laid over
// it, a private /tmp: a mount of a part of its file system), win32::exception "ulvo does not
// start: ..." naming the place and what hides it, with the error of the failing look, else 5.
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

    // Claims `directory` as the constructor does, for what the running service is to write there (an
    // update): a refusal's text says that nothing is written there, not that the service does not
    // start. A directory already claimed (by its resolved path, or its device and inode once it
    // exists) is claimed again only to record that it now exists. On a refusal the instance keeps
    // the claims it had.
    void claim(const data_directory& directory);

private:
    struct held;
    void claim(const data_directory& directory, bool starting);
    void refuse_shared_with_others(const held& mine);
    void release() noexcept;

    platform::unique_fd place_;
    std::string place_path_;
    std::vector<held> held_;
    mutable std::mutex mutex_;
};

}  // namespace service_management
