// The claims of a running service on the directories it writes, so that no second instance writes
// them too: held in a lock place of its account, outside every runtime directory, so that they
// stand whatever becomes of a runtime directory (another unit's stop may remove a directory of the
// same name). The lock files themselves are platform/instance_locks.h's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "platform/mounts.h"

namespace service_management {

// A directory the service writes, and the setting it comes from (for texts: "BasesDir").
struct data_directory {
    std::wstring setting;
    std::wstring path;
    // Judged by the service where it opens it, through the descriptor it works in (RuntimeDir), with
    // texts of its own: a root instance's claim does not judge who may write it, only whether other
    // accounts may make names in it, or where it would be made.
    bool judged_when_opened = false;
};

// Where the instances of this process's account keep their claims, and where else a claim on the
// same directories may stand.
struct lock_places {
    // This instance's place: for root "/run/ulvo-locks"; for another account "<home>/.ulvo-locks"
    // when the home the account database gives it is a directory of its own that no other account
    // may write (nor any directory above it), else "/tmp/ulvo-locks-<uid>". Only that account (and
    // root) may make or open a file there, so no other account can hold a lock of it.
    std::wstring own;
    // The account's other place, which its instances started while its home was another's, or
    // missing, keep their claims in (or the other way round): read at every claim, so that no change
    // to the home sets an instance out of the others' sight. What stands there that is no directory
    // of the account holds none of its claims. Root has none: a root instance takes no directory
    // another account may write, so no other account's instance can share one with it.
    std::vector<std::wstring> also_read;
    // Why the home holds no place of the account although it is the account's (another account
    // may write it, or a directory above it), for the start to say; empty otherwise.
    std::string note;
};

// This process's lock places. Where this process does not see them as the account has them (a
// home it cannot reach, a home or a missing home under a file system a sandbox laid over the homes,
// a private /tmp: sandbox_hiding), win32::exception "ulvo does not start: ..." naming the place and
// what hides it, with the error of the failing look, else 5.
lock_places get_lock_places();
// get_lock_places().own.
std::wstring get_lock_place();

// What a service manager's sandbox shows at `mount`, the mount that holds a lock place (or the home
// it lies in) in this process's view, in place of what the host has there: systemd's private /tmp
// (a "systemd-private-*/tmp" directory bound over /tmp or /var/tmp), ProtectHome's read-only tmpfs
// over /home, /root or /run/user, or its inaccessible node bound over them ("as PrivateTmp= makes
// it"); empty for the host's own mounts, however laid out (a file system's subvolume, a bind, a
// path bound onto itself, a tmpfs on /tmp).
std::string sandbox_hiding(const platform::mount_view& mount);

// The claims of one running instance on the directories it writes, so that no second instance
// writes the same directory, one inside it or one around it, however its settings spell or link
// them. Each directory is claimed by a lock file in the lock place, named after the directory's
// resolved path (platform::resolve_directory_path, which also resolves a directory not made yet as
// it would be made) and holding this instance's pid, the setting, the registry file and the
// resolved path with its device and inode; after taking it the instance reads every other held
// lock file of the place, and of the other places it reads, and refuses a directory that is, lies
// inside or holds another instance's.
// Thread-safe.
class instance_locks {
public:
    // Opens the lock place `places.own` (made when missing: platform::open_lock_place) and claims
    // each of `directories` in order, looking for other instances' claims in `places.also_read` too.
    // win32::exception 1056 naming the directory, its setting, the other instance's pid, registry
    // file and setting, and the place that holds its claim, when one is shared; run as root, 5 for a
    // directory that another account owns or may write (or a directory above it, a sticky one of
    // root's excepted), or that is not made yet where another account may make its name first; the
    // error of the failing call otherwise, naming the lock place or the directory.
    instance_locks(const lock_places& places, const std::vector<data_directory>& directories);
    // The same with `place` alone.
    instance_locks(const std::wstring& place, const std::vector<data_directory>& directories);
    instance_locks(const instance_locks&) = delete;
    instance_locks& operator=(const instance_locks&) = delete;
    // Releases every claim (its lock file removed).
    ~instance_locks();

    // Claims `directory` as the constructor does, for what the running service is to write there (an
    // update): a refusal's text says that nothing is written there, not that the service does not
    // start. A directory already claimed (by its resolved path, or its device and inode once it
    // exists) is claimed again only to record that it now exists, judged again as root judges it (it
    // may have been given to another account since), and looked for in the other place again, where
    // an instance that could not see this one's place may have claimed it since. On a refusal the
    // instance keeps the claims it had.
    void claim(const data_directory& directory);

    // What the constructor found to say once the logger runs: each place of also_read where
    // something else stands. Later claims log what they find at WARN, each place once.
    std::vector<std::string> start_notes() const;

private:
    struct held;
    void claim(const data_directory& directory, bool starting);
    void refuse_shared_with_others(const held& mine);
    void refuse_shared_elsewhere(const held& mine, bool starting);
    void release() noexcept;

    platform::unique_fd place_;
    std::string place_path_;
    std::vector<std::string> also_read_;
    // This process's account, which owns the places in also_read_.
    std::uint32_t uid_ = 0;
    // The places of also_read_ where something else stands, said once; the texts of those the
    // constructor found.
    std::vector<std::string> passed_over_;
    std::vector<std::string> start_notes_;
    std::vector<held> held_;
    mutable std::mutex mutex_;
};

}  // namespace service_management
