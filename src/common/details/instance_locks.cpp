#include "common/instance_locks.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/details/native_path.h"
#include "common/path_failure.h"
#include "common/product_names.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/access_control.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/instance_locks.h"
#include "platform/mounts.h"
#include "platform/registry_store.h"

namespace service_management {
namespace {

using common::details::native_path;

// A lock file's text: one "key=value" line each, '\\' and line ends in values escaped.
std::string escape_value(const std::string& value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape_value(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            out += value[++i] == 'n' ? '\n' : value[i];
        } else {
            out += value[i];
        }
    }
    return out;
}

// What an instance wrote into the lock file of a directory it claims.
struct claim_record {
    std::uint32_t pid = 0;
    std::string setting;
    std::string registry;
    std::string path;  // resolved
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

std::string format_record(const claim_record& record) {
    return "pid=" + std::to_string(record.pid) + "\nsetting=" + escape_value(record.setting) +
           "\nregistry=" + escape_value(record.registry) + "\npath=" + escape_value(record.path) +
           "\nexists=" + (record.exists ? "1" : "0") + "\ndevice=" + std::to_string(record.device) +
           "\ninode=" + std::to_string(record.inode) + "\n";
}

// False for a text that is not a whole record (one its instance is still writing, or none yet).
bool parse_record(const std::string& text, claim_record& record) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) return false;
        values[line.substr(0, equals)] = unescape_value(line.substr(equals + 1));
    }
    if (start != text.size()) return false;
    const auto number = [&](const char* key, std::uint64_t& out) {
        const auto found = values.find(key);
        if (found == values.end() || found->second.empty() ||
            found->second.find_first_not_of("0123456789") != std::string::npos || found->second.size() > 19) {
            return false;
        }
        out = std::stoull(found->second);
        return true;
    };
    std::uint64_t pid = 0, exists = 0;
    if (!number("pid", pid) || pid == 0 || pid > 0xFFFFFFFFu || !number("exists", exists) ||
        !number("device", record.device) || !number("inode", record.inode) || !values.count("setting") ||
        !values.count("registry") || !values.count("path") || values["path"].empty()) {
        return false;
    }
    record.pid = static_cast<std::uint32_t>(pid);
    record.exists = exists != 0;
    record.setting = values["setting"];
    record.registry = values["registry"];
    record.path = values["path"];
    return true;
}

// The lock file of a resolved path: its FNV-1a hash, stable from one program version to the next
// (two versions may run side by side during an upgrade).
std::string lock_name(const std::string& resolved) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : resolved) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(hash));
    return name;
}

// Whether `inner` lies below `outer` (both resolved, neither ending in '/' but "/" itself).
bool lies_inside(const std::string& inner, const std::string& outer) {
    if (outer == "/") return inner != "/";
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

struct instance_locks::held {
    claim_record record;
    std::string spelt;  // as the setting names it
    std::string name;   // of its lock file
    bool starting = false;  // claimed by the start, not later (for the texts of a refusal)
    platform::unique_fd lock;
};

namespace {

std::string mount_text(const platform::mount_view& mount) {
    return "a " + mount.type + " mounted at " + mount.mount_point +
           (mount.root == "/" ? std::string() : " from " + mount.root + " of its file system");
}

// A lock place that this instance does not see as its account has it: keeping its claims anywhere
// else, or missing the claims kept there, would let it run beside the account's other instances on
// the same directories.
[[noreturn]] void throw_unseen_place(std::uint32_t error, const std::string& text) {
    ULVO_THROW(win32::refusal(win32::make_error_code(static_cast<int>(error)),
                              string_conversion::wide_to_utf8(product_names::get_service_display_name()) +
                                  " does not start: " + text +
                                  "; every instance of an account looks for the others' claims there, so run each "
                                  "where it sees that place as the account has it"));
}

// The mount that holds `path` here, `path` resolved as far as it exists.
platform::mount_view mount_holding(const std::string& path) {
    std::string resolved;
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    platform::mount_view mount;
    if (!platform::resolve_directory_path(path, resolved, exists, device, inode) ||
        !platform::find_mount(resolved, mount)) {
        const std::error_code code = win32::make_error_code(static_cast<int>(win32::get_last_error()));
        throw_unseen_place(static_cast<std::uint32_t>(code.value()),
                           "could not tell which mount holds " + path + " here (/proc/self/mountinfo): " +
                               path_failure::cause(string_conversion::utf8_to_wide_lenient(path), code));
    }
    return mount;
}

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> components;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) components.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return components;
}

// The lock place in the home `home` (as the account database gives it), empty for none.
std::string home_place_of(const std::string& home, const std::string& name) {
    if (home.size() < 2 || home[0] != '/') return {};
    return home + "/." + name;
}

std::string tmp_place_of(std::uint32_t uid, const std::string& name) {
    return "/tmp/" + name + "-" + std::to_string(uid);
}

// The directory holding `path` (absolute, resolved): "/" for one directly below the root.
std::string parent_directory(const std::string& path) {
    return path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
}

std::string places_name() {
    return string_conversion::wide_to_utf8(product_names::get_service_display_name()) + "-locks";
}

}  // namespace

std::string sandbox_hiding(const platform::mount_view& mount) {
    // PrivateTmp=: systemd makes "systemd-private-<boot>-<unit>-<random>/tmp" in the host's /tmp
    // (or /var/tmp) and binds it over that; whatever is mounted from inside it is the sandbox's too.
    const std::vector<std::string> root = path_components(mount.root);
    for (std::size_t i = 0; i + 1 < root.size(); ++i) {
        if (root[i].rfind("systemd-private-", 0) == 0 && root[i + 1] == "tmp") {
            return "a private " + mount.mount_point + " (" + mount_text(mount) + ", as PrivateTmp= makes it)";
        }
    }
    const bool homes = mount.mount_point == "/home" || mount.mount_point == "/root" || mount.mount_point == "/run/user";
    if (!homes) return {};
    // ProtectHome=yes binds an inaccessible directory of systemd's over the homes; ProtectHome=tmpfs
    // and TemporaryFileSystem= lay a fresh tmpfs over them, read-only or writable, of whatever mode
    // the version of systemd gives it (252: writable, 1777). No host keeps its homes in a fresh
    // tmpfs mounted right there; ProtectHome=read-only binds /run/user from the host's /run, a
    // tmpfs too, but not from its root.
    if (mount.root.ends_with("/inaccessible/dir")) {
        return "a file system laid over the homes (" + mount_text(mount) + ", as ProtectHome=yes makes it)";
    }
    if (mount.type == "tmpfs" && mount.root == "/") {
        return "a file system laid over the homes (" + mount_text(mount) +
               ", as ProtectHome=tmpfs or TemporaryFileSystem= makes it)";
    }
    return {};
}

namespace {

// Whether the home of the account (this process's, named `who` in texts) holds its lock place
// `home_place`: a directory of the account's that no other account may write, nor a directory
// above it. `note` says why an own home is passed over. A home a sandbox shows in place of the
// account's, or hides, refuses the start.
bool home_holds_place(const std::string& home, const std::string& home_place, const std::string& who,
                      std::uint32_t uid, const std::string& tmp_place, std::string& note) {
    const std::string keeps = "the home " + home + " of " + who + ", which holds the account's lock place " +
                              home_place + " when the home is its own,";
    const auto cause = [&](std::uint32_t error) {
        return path_failure::cause(string_conversion::utf8_to_wide_lenient(home),
                                   win32::make_error_code(static_cast<int>(error)));
    };
    platform::file_status status;
    if (!platform::query_status(home, status)) {
        const std::uint32_t error = win32::get_last_error();
        if (error != win32::error_file_not_found && error != win32::error_path_not_found) {
            throw_unseen_place(error, keeps + " cannot be reached here (" + cause(error) +
                                          "), as when a sandbox hides it (ProtectHome=yes)");
        }
        // Missing here: the account has no home, unless a sandbox laid a file system over it.
        if (const std::string sandbox = sandbox_hiding(mount_holding(home)); !sandbox.empty()) {
            throw_unseen_place(win32::error_access_denied, keeps + " does not show here, where " + sandbox + " holds it");
        }
        return false;
    }
    if (status.kind != platform::object_kind::directory || status.owner != uid) {
        // A home that a sandbox made (the directory a writable path below it needs) is not the
        // account's, which lies hidden under it.
        if (const std::string sandbox = sandbox_hiding(mount_holding(home)); !sandbox.empty()) {
            throw_unseen_place(win32::error_access_denied,
                               keeps + " shows here as a directory that is not the account's, in " + sandbox);
        }
        return false;
    }
    // Whoever else may write the home, or a directory above it, could move the place away from
    // under the account's instances.
    platform::directory_owner writer;
    switch (platform::check_path_writers(home, writer)) {
        case platform::trusted_path::trusted: return true;
        case platform::trusted_path::open_writer:
            note = "The lock place " + home_place + " in the home of " + who.substr(4) + " is not used, since " +
                   security::describe_registry_file_writer(home_place, writer) + "; the account's claims are kept in " +
                   tmp_place;
            return false;
        case platform::trusted_path::missing:
        case platform::trusted_path::failed: break;
    }
    const std::uint32_t error = win32::get_last_error();
    throw_unseen_place(error, "who may write " + keeps + " could not be told (" + cause(error) + ")");
}

}  // namespace

lock_places get_lock_places() {
    ULVO_TRACE_SCOPE("service_management::get_lock_places");
    const std::string name = places_name();
    platform::credentials self;
    lock_places places;
    if (!platform::current_credentials(self) || self.who.uid == 0) {
        places.own = string_conversion::utf8_to_wide_lenient("/run/" + name);
        return places;
    }
    // One place for every instance of the account, decided by what the account has, never by a
    // login session (/run/user/<uid> comes and goes with them): its home when that is its own,
    // else /tmp. Since the home may become the account's, or stop being it, while an instance runs,
    // each instance reads the other place too; where a sandbox shows this instance something else
    // at either, the start is refused.
    const std::string uid = std::to_string(self.who.uid);
    std::string account;
    platform::user_account user;
    const bool listed = platform::find_user_name(self.who.uid, account) && platform::find_user(account, user);
    const std::string who = "its account " + (listed ? account + " (uid " + uid + ")" : "uid " + uid);
    const std::string home_place = listed ? home_place_of(user.home, name) : std::string();
    const std::string tmp_place = tmp_place_of(self.who.uid, name);
    const bool home_is_own = !home_place.empty() &&
                             home_holds_place(user.home, home_place, who, self.who.uid, tmp_place, places.note);
    // /tmp is sticky and root's, so what the account makes there stays its own; a place another
    // account made first is refused, naming it. It must show as the host has it even where the home
    // holds this instance's place: an instance started while the account had no home keeps its
    // claims there. There, what decides is the mount that holds /tmp: whatever stands at the place
    // itself (another account's link, or its mount) is judged when its claims are read, and passed
    // over when it is no directory of the account.
    const std::string judged = home_is_own ? parent_directory(tmp_place) : tmp_place;
    if (const std::string sandbox = sandbox_hiding(mount_holding(judged)); !sandbox.empty()) {
        throw_unseen_place(win32::error_access_denied,
                           home_is_own ? who + " keeps its lock place in its home, " + home_place +
                                             ", but its instances started while it had no home of its own keep "
                                             "theirs in " + tmp_place + ", and what this instance sees at /tmp is " +
                                             sandbox + ", where their claims do not show"
                                       : who + " has no home of its own, so it keeps its lock place in " + tmp_place +
                                             ", but what this instance sees at /tmp is " + sandbox +
                                             ", where the claims of the account's other instances do not show");
    }
    places.own = string_conversion::utf8_to_wide_lenient(home_is_own ? home_place : tmp_place);
    const std::string& other = home_is_own ? tmp_place : home_place;
    if (!other.empty()) places.also_read.push_back(string_conversion::utf8_to_wide_lenient(other));
    return places;
}

std::wstring get_lock_place() { return get_lock_places().own; }

namespace {

std::string mode_text(std::uint32_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string account_text(std::uint32_t uid) {
    std::string name;
    if (!platform::find_user_name(uid, name)) return "uid " + std::to_string(uid);
    return "the account " + name + " (uid " + std::to_string(uid) + ")";
}

// Why this account may not open the lock place at `place`, which open_lock_place refused (error 5).
std::string refused_place_text(const std::string& place) {
    platform::file_status status;
    if (!platform::query_status(place, status)) {
        // Nothing there: making it was refused.
        const std::string parent = parent_directory(place);
        platform::file_status above;
        if (!platform::query_status(parent, above, true)) {
            return "this account cannot make it in its parent " + parent;
        }
        return "this account cannot make it in its parent " + parent + " (owner " + account_text(above.owner) +
               ", mode " + mode_text(above.mode) + "); let the account write there, or make the place for it (" +
               "install -d -m 0700 -o <account> " + place + ")";
    }
    if (status.kind == platform::object_kind::directory) {
        return "it is a directory of " + account_text(status.owner) +
               ", which made it first, not of this account; remove it, and the service makes it (mode 0700)";
    }
    return "it is no directory of this account, or a symbolic link; remove it, and the service makes it (mode 0700)";
}

// Who makes the lock place `place` where the unit may not: the installation's tmpfiles.d line
// makes root's; an account's in /tmp, which is emptied at boot, wants a line of its own; one in a
// home is made once.
std::string made_before_the_start(const std::string& place) {
    if (place == "/run/" + places_name()) return " and systemd-tmpfiles makes it at boot (tmpfiles.d/ulvo.conf)";
    if (place.rfind("/tmp/", 0) == 0) {
        return ", and systemd-tmpfiles makes it at every boot, since /tmp is emptied then (a line \"d " + place +
               " 0700 <account> <its group> -\" in /etc/tmpfiles.d)";
    }
    return ", and it is made once as the account (install -d -m 0700 -o <account> " + place + ")";
}

}  // namespace

namespace {

lock_places only(const std::wstring& place) {
    lock_places places;
    places.own = place;
    return places;
}

}  // namespace

instance_locks::instance_locks(const std::wstring& place, const std::vector<data_directory>& directories)
    : instance_locks(only(place), directories) {}

instance_locks::instance_locks(const lock_places& places, const std::vector<data_directory>& directories)
    : place_path_(native_path(places.own)) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::instance_locks");
    for (const std::wstring& other : places.also_read) also_read_.push_back(native_path(other));
    platform::credentials self;
    if (platform::current_credentials(self)) uid_ = self.who.uid;
    place_ = platform::open_lock_place(place_path_);
    if (!place_) {
        const std::uint32_t error = win32::get_last_error();
        const std::string what = "Could not open the lock place " + place_path_ +
                                 ", where each instance of the service locks the directories it writes";
        if (error == win32::error_access_denied) {
            ULVO_THROW(win32::refusal(win32::make_error_code(static_cast<int>(error)),
                                      what + ": " + refused_place_text(place_path_)));
        }
        if (error == (win32::unmapped_errno_flag | EROFS)) {
            ULVO_THROW(win32::refusal(win32::make_error_code(static_cast<int>(error)),
                                      what + ": the file system is read-only here; under systemd the unit names it "
                                             "writable (ReadWritePaths=-" + place_path_ + ")" +
                                          made_before_the_start(place_path_)));
        }
        ULVO_THROW(win32::exception_about(what));
    }
    try {
        for (const data_directory& directory : directories) claim(directory, true);
    } catch (...) {
        release();
        throw;
    }
}

instance_locks::~instance_locks() { release(); }

std::vector<std::string> instance_locks::start_notes() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return start_notes_;
}

void instance_locks::release() noexcept {
    for (held& h : held_) platform::release_place_lock(place_.get(), h.name, std::move(h.lock));
    held_.clear();
}

namespace {

// "the directory D, this instance's S" (and whether it is made yet), the start of every refusal:
// at the start, of the start; later, of what the service was to write there (an update), which
// fails with it.
std::string own_directory_text(const std::string& spelt, const std::string& setting, bool exists, bool starting) {
    return (starting ? string_conversion::wide_to_utf8(product_names::get_service_display_name()) +
                           " does not start: the directory "
                     : std::string("The directory ")) +
           spelt + ", this instance's " + setting + (exists ? std::string() : " (not made yet)");
}

std::string other_instance_text(const claim_record& other) {
    if (other.pid == 0) return "another instance (which has not yet recorded its process)";
    return "another instance, process " + std::to_string(other.pid) + " (registry " + other.registry + ")";
}

[[noreturn]] void throw_shared(const std::string& mine, const std::string& relation, const claim_record& other,
                               const std::string& place, bool starting) {
    ULVO_THROW(win32::refusal(
        win32::make_error_code(win32::error_service_already_running),
        mine + ", " + relation + (relation == "is" ? " " : ", ") +
            (other.setting.empty() ? "a directory" : "the " + other.setting) + " of " +
            other_instance_text(other) + ", which holds its lock in " + place +
            (starting ? "" : ", so this update writes nothing there") +
            "; give each instance a ConfigsDir, BasesDir, IndexPath directory, LogsDir and RuntimeDir of its own, "
            "none inside another instance's"));
}

}  // namespace

namespace {

// A service running as root takes no directory that another account owns or may write, nor one not
// made yet where another account may make its name first: that account's own instance could write
// there beside this one, keeping its claims in its account's lock place, which a sandbox may hide
// from this instance and which cannot read root's; and it could turn what root writes there
// elsewhere. So no root instance ever shares a directory with an instance of another account.
// A directory whose writers the service judges where it opens it (`writers_judged`) is judged here
// only for the names others may make there.
void refuse_open_to_others(const std::string& spelt, const claim_record& record, bool starting, bool writers_judged) {
    ULVO_TRACE_SCOPE("service_management::refuse_open_to_others");
    platform::directory_owner writer;
    platform::trusted_path verdict = platform::trusted_path::trusted;
    // Where names are made: in the directory, or where it would be made, the nearest directory that
    // exists. A sticky directory of root's passes the writers' check, yet every account that may
    // write it may make names there, a directory the service is about to make among them.
    std::string holder = record.path;
    if (writers_judged) {
        platform::file_status found;
        while (holder != "/" && !platform::query_status(holder, found, true)) holder = parent_directory(holder);
    } else {
        verdict = platform::check_path_writers(spelt, writer);
        while (verdict == platform::trusted_path::missing && holder != "/") {
            holder = parent_directory(holder);
            verdict = platform::check_path_writers(holder, writer);
        }
    }
    std::string why;
    platform::file_status status;
    // Where the service opens it, a sticky directory of another account's is refused naming its owner.
    if (verdict == platform::trusted_path::trusted && platform::query_status(holder, status, true) &&
        platform::lets_others_make_names(status.mode) && (!writers_judged || status.owner == 0)) {
        why = (holder == record.path ? "it is a directory where other accounts may make names (sticky, mode "
                                     : "it would be made in " + holder +
                                           ", where other accounts may make a name first (a sticky directory, mode ") +
              mode_text(status.mode) + ")";
    }
    if (verdict == platform::trusted_path::open_writer) why = security::describe_registry_file_writer(spelt, writer);
    if (why.empty()) {
        if (verdict == platform::trusted_path::trusted) return;
        ULVO_THROW(win32::exception_about("Could not tell who may write the directory " + spelt + " (" + record.setting +
                                          "), which a service running as root writes only where root alone may"));
    }
    ULVO_THROW(win32::refusal(
        win32::make_error_code(win32::error_access_denied),
        own_directory_text(spelt, record.setting, record.exists, starting) + ": " + why +
            (starting ? "" : ", so this update writes nothing there") +
            "; a service running as root takes no directory that another account owns or may write, nor one such an "
            "account may make first, where an instance of that account could write beside it unseen; give it one "
            "that only root may write, below directories only root may write"));
}

}  // namespace

void instance_locks::claim(const data_directory& directory) { claim(directory, false); }

void instance_locks::claim(const data_directory& directory, bool starting) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::claim");
    const std::lock_guard<std::mutex> guard(mutex_);
    const std::string spelt = trimmed(native_path(directory.path));
    // An unset directory is one the service never writes.
    if (spelt.empty()) return;
    const std::string setting = string_conversion::wide_to_utf8(directory.setting);
    claim_record record;
    if (!platform::resolve_directory_path(spelt, record.path, record.exists, record.device, record.inode)) {
        ULVO_THROW(win32::exception_about("Could not resolve the directory " + spelt + " (" + setting + ") to lock it"));
    }
    record.pid = static_cast<std::uint32_t>(platform::current_process_id());
    record.setting = setting;
    record.registry = platform::registry::registry_file_path();
    // At every claim, an update's too: the directory, or one above it, may have been given to
    // another account since, or made by one.
    if (uid_ == 0) refuse_open_to_others(spelt, record, starting, directory.judged_when_opened);
    for (held& h : held_) {
        const bool same_object = record.exists && h.record.exists && h.record.device == record.device &&
                                 h.record.inode == record.inode;
        if (h.record.path != record.path && !same_object) continue;
        if (record.exists && !h.record.exists && h.record.path == record.path) {
            // Made since it was claimed: its record says so, so that another instance that reaches it
            // through another path is told.
            h.record.exists = true;
            h.record.device = record.device;
            h.record.inode = record.inode;
            if (!platform::write_lock_record(h.lock.get(), format_record(h.record))) {
                ULVO_LOG(warn) << L"Could not record in its lock that the directory " << directory.path << L" now exists";
            }
        }
        // An instance that cannot read this one's place (another account's) may have claimed it
        // since: the update does not write there.
        if (!starting) refuse_shared_elsewhere(h, false);
        return;
    }
    held mine;
    mine.spelt = spelt;
    mine.name = lock_name(record.path);
    mine.record = record;
    mine.starting = starting;
    const std::string lock_file = place_path_ + "/" + mine.name;
    mine.lock = platform::take_place_lock(place_.get(), mine.name);
    const std::string own = own_directory_text(spelt, setting, record.exists, starting);
    if (!mine.lock) {
        if (win32::get_last_error() != win32::error_service_already_running) {
            ULVO_THROW(win32::exception_about("Could not take the lock " + lock_file + " of the directory " + spelt +
                                              " (" + setting + ")"));
        }
        // Its holder writes its record right after it took the lock: a start that lost the race by a
        // moment waits a little for it.
        claim_record other;
        for (int attempt = 0; attempt < 20; ++attempt) {
            bool taken = false;
            std::string text;
            if (platform::read_held_lock(place_.get(), mine.name, taken, text) && taken && parse_record(text, other)) break;
            other = claim_record();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string relation = other.path.empty() || other.path == spelt ? "is" : "is " + other.path;
        throw_shared(own, relation, other, place_path_, starting);
    }
    if (!platform::write_lock_record(mine.lock.get(), format_record(mine.record))) {
        const std::string text = "Could not record this instance in the lock " + lock_file;
        platform::release_place_lock(place_.get(), mine.name, std::move(mine.lock));
        ULVO_THROW(win32::exception_about(text));
    }
    try {
        refuse_shared_with_others(mine);
        refuse_shared_elsewhere(mine, starting);
    } catch (...) {
        platform::release_place_lock(place_.get(), mine.name, std::move(mine.lock));
        throw;
    }
    held_.push_back(std::move(mine));
}

namespace {

// Refuses the directory of `mine` (spelt `spelt`) when `other`, a claim held in `place`, is it,
// lies inside it or holds it.
void refuse_related(const claim_record& mine, const std::string& spelt, bool starting, const claim_record& other,
                    const std::string& place) {
    const std::string own_text = own_directory_text(spelt, mine.setting, mine.exists, starting);
    if ((mine.exists && other.exists && mine.device == other.device && mine.inode == other.inode) ||
        mine.path == other.path) {
        throw_shared(own_text, other.path == spelt ? "is" : "is " + other.path, other, place, starting);
    }
    if (lies_inside(mine.path, other.path)) throw_shared(own_text, "lies inside " + other.path, other, place, starting);
    if (lies_inside(other.path, mine.path)) throw_shared(own_text, "holds " + other.path, other, place, starting);
}

// Every held claim in the place open as `place` but those named in `skipped`: false when the place
// could not be read, with the name that failed in `failed` (empty: the listing).
bool read_claims(int place, const std::vector<std::string>& skipped, std::vector<claim_record>& claims,
                 std::string& failed) {
    std::vector<std::string> names;
    if (!platform::list_lock_place(place, names)) return false;
    for (const std::string& name : names) {
        bool skip = false;
        for (const std::string& s : skipped) skip = skip || s == name;
        if (skip) continue;
        bool taken = false;
        std::string text;
        claim_record other;
        if (!platform::read_held_lock(place, name, taken, text)) {
            failed = name;
            return false;
        }
        // A record not written whole yet belongs to an instance that reads this one's after it.
        if (taken && parse_record(text, other)) claims.push_back(std::move(other));
    }
    return true;
}

}  // namespace

// After this instance's own record is written: of two instances that claim related directories at
// once, the later reader finds the other's record.
void instance_locks::refuse_shared_with_others(const held& mine) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::refuse_shared_with_others");
    std::vector<std::string> skipped{mine.name};
    for (const held& h : held_) skipped.push_back(h.name);
    std::vector<claim_record> claims;
    std::string failed;
    if (!read_claims(place_.get(), skipped, claims, failed)) {
        ULVO_THROW(win32::exception_about(failed.empty() ? "Could not read the lock place " + place_path_
                                                         : "Could not read the lock " + place_path_ + "/" + failed));
    }
    for (const claim_record& other : claims) refuse_related(mine.record, mine.spelt, mine.starting, other, place_path_);
}

// The claims held in the account's other place, read after this instance's own record is written,
// as in its own place. An instance started while the account's home was another's (or its own)
// keeps its claims there.
void instance_locks::refuse_shared_elsewhere(const held& mine, bool starting) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::refuse_shared_elsewhere");
    platform::file_status own_place;
    if (!platform::query_status(place_.get(), own_place)) ULVO_THROW(win32::exception_about("Could not read the lock place " + place_path_));
    for (const std::string& other : also_read_) {
        platform::lock_place_look look = platform::lock_place_look::failed;
        const platform::unique_fd place = platform::open_lock_place_to_read(other, uid_, look);
        if (look == platform::lock_place_look::none) continue;
        if (look == platform::lock_place_look::not_a_place) {
            // Any account may lay a name in /tmp, or in a home others may write: what it lays there
            // holds none of this account's claims, and keeps no instance from starting or updating.
            if (std::find(passed_over_.begin(), passed_over_.end(), other) == passed_over_.end()) {
                passed_over_.push_back(other);
                const std::string text = "What stands at " + other + " is no lock place of " + account_text(uid_) +
                                         ", this instance's (a directory of another account, a link, a file, or a "
                                         "name this account may not reach): it holds none of the claims of the "
                                         "account's instances, and is passed over";
                // The start's claims come before its logger.
                if (starting) {
                    start_notes_.push_back(text);
                } else {
                    ULVO_LOG(warn) << string_conversion::utf8_to_wide_lenient(text);
                }
            }
            continue;
        }
        std::vector<claim_record> claims;
        std::string failed;
        if (place) {
            platform::file_status status;
            // The same directory reached by another path holds no claim but this instance's.
            if (platform::query_status(place.get(), status) && status.device == own_place.device &&
                status.inode == own_place.inode) {
                continue;
            }
            if (read_claims(place.get(), {}, claims, failed)) {
                for (const claim_record& claim : claims) refuse_related(mine.record, mine.spelt, starting, claim, other);
                continue;
            }
        }
        ULVO_THROW(win32::exception_about("Could not read the lock place " + other +
                                          (failed.empty() ? std::string() : " (its lock " + failed + ")") +
                                          ", where other instances on the directory " + mine.spelt +
                                          " may hold their claims"));
    }
}

}  // namespace service_management
