#include "common/instance_locks.h"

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
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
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
// else would let it run beside the account's other instances on the same directories.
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

}  // namespace

std::wstring get_lock_place() {
    ULVO_TRACE_SCOPE("service_management::get_lock_place");
    const std::string name = string_conversion::wide_to_utf8(product_names::get_service_display_name()) + "-locks";
    platform::credentials self;
    if (!platform::current_credentials(self) || self.who.uid == 0) {
        return string_conversion::utf8_to_wide_lenient("/run/" + name);
    }
    // One place for every instance of the account, decided by what the account has, never by a
    // login session (/run/user/<uid> comes and goes with them): its home when that is its own,
    // else /tmp. Where a sandbox shows this instance something else, the start is refused.
    const std::string uid = std::to_string(self.who.uid);
    std::string account;
    platform::user_account user;
    const bool listed = platform::find_user_name(self.who.uid, account) && platform::find_user(account, user);
    const std::string who = "its account " + (listed ? account + " (uid " + uid + ")" : "uid " + uid);
    const std::string& home = user.home;
    if (listed && home.size() > 1 && home[0] == '/') {
        const std::string place = home + "/." + name;
        const std::string keeps = "the home " + home + " of " + who + ", which holds the account's lock place " +
                                  place + " when the home is its own,";
        platform::file_status status;
        if (platform::query_status(home, status)) {
            if (status.kind == platform::object_kind::directory && status.owner == self.who.uid) {
                return string_conversion::utf8_to_wide_lenient(place);
            }
        } else {
            const std::uint32_t error = win32::get_last_error();
            if (error != win32::error_file_not_found && error != win32::error_path_not_found) {
                throw_unseen_place(error, keeps + " cannot be reached here (" +
                                              path_failure::cause(string_conversion::utf8_to_wide_lenient(home),
                                                                  win32::make_error_code(static_cast<int>(error))) +
                                              "), as when a sandbox hides it (ProtectHome=yes)");
            }
            // Missing here: the account has no home, unless a sandbox laid a file system over it.
            const platform::mount_view mount = mount_holding(home);
            if (mount.root != "/" || (mount.type == "tmpfs" && mount.read_only && mount.mount_point != "/")) {
                throw_unseen_place(win32::error_access_denied,
                                   keeps + " does not show here, where " + mount_text(mount) +
                                       " holds it, as a sandbox lays over the homes (ProtectHome=)");
            }
        }
    }
    // An account without a home of its own (a system account): /tmp is sticky and root's, so what
    // it makes there stays its own; a place another account made first is refused, naming it.
    const std::string place = "/tmp/" + name + "-" + uid;
    const platform::mount_view mount = mount_holding(place);
    if (mount.root != "/") {
        throw_unseen_place(win32::error_access_denied,
                           who + " has no home of its own, so it keeps its lock place in " + place +
                               ", but this instance's /tmp is a private one (" + mount_text(mount) +
                               ", as PrivateTmp= makes it), where the claims of the account's other instances do "
                               "not show");
    }
    return string_conversion::utf8_to_wide_lenient(place);
}

instance_locks::instance_locks(const std::wstring& place, const std::vector<data_directory>& directories)
    : place_path_(native_path(place)) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::instance_locks");
    place_ = platform::open_lock_place(place_path_);
    if (!place_) {
        const std::uint32_t error = win32::get_last_error();
        const std::string what = "Could not open the lock place " + place_path_ +
                                 ", where each instance of the service locks the directories it writes";
        if (error == win32::error_access_denied) {
            ULVO_THROW(win32::refusal(win32::make_error_code(static_cast<int>(error)),
                                      what + ": it is no directory of this account, or a symbolic link; remove it, and "
                                             "the service makes it (mode 0700)"));
        }
        if (error == (win32::unmapped_errno_flag | EROFS)) {
            ULVO_THROW(win32::refusal(win32::make_error_code(static_cast<int>(error)),
                                      what + ": the file system is read-only here; under systemd the unit names it "
                                             "writable (ReadWritePaths=-" + place_path_ +
                                             ") and systemd-tmpfiles makes it at boot (tmpfiles.d/ulvo.conf)"));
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
    } catch (...) {
        platform::release_place_lock(place_.get(), mine.name, std::move(mine.lock));
        throw;
    }
    held_.push_back(std::move(mine));
}

// After this instance's own record is written: of two instances that claim related directories at
// once, the later reader finds the other's record.
void instance_locks::refuse_shared_with_others(const held& mine) {
    ULVO_TRACE_SCOPE("service_management::instance_locks::refuse_shared_with_others");
    std::vector<std::string> names;
    if (!platform::list_lock_place(place_.get(), names)) {
        ULVO_THROW(win32::exception_about("Could not read the lock place " + place_path_));
    }
    for (const std::string& name : names) {
        if (name == mine.name) continue;
        bool own = false;
        for (const held& h : held_) own = own || h.name == name;
        if (own) continue;
        bool taken = false;
        std::string text;
        claim_record other;
        if (!platform::read_held_lock(place_.get(), name, taken, text)) {
            ULVO_THROW(win32::exception_about("Could not read the lock " + place_path_ + "/" + name));
        }
        // A record not written whole yet belongs to an instance that reads this one's after it.
        if (!taken || !parse_record(text, other)) continue;
        const claim_record& record = mine.record;
        const std::string own_text = own_directory_text(mine.spelt, record.setting, record.exists, mine.starting);
        if ((record.exists && other.exists && record.device == other.device && record.inode == other.inode) ||
            record.path == other.path) {
            throw_shared(own_text, other.path == mine.spelt ? "is" : "is " + other.path, other, place_path_,
                         mine.starting);
        }
        if (lies_inside(record.path, other.path)) {
            throw_shared(own_text, "lies inside " + other.path, other, place_path_, mine.starting);
        }
        if (lies_inside(other.path, record.path)) {
            throw_shared(own_text, "holds " + other.path, other, place_path_, mine.starting);
        }
    }
}

}  // namespace service_management
