#include "common/service_management.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/details/native_path.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/service_state.h"

namespace service_management {
namespace {

using common::details::native_path;

std::wstring lock_path(const std::wstring& directory, const std::wstring& service_name) {
    return path_helpers::concatenate_paths(directory, service_name + L".lock");
}

std::wstring status_path(const std::wstring& directory, const std::wstring& service_name) {
    return path_helpers::concatenate_paths(directory, service_name + L".status");
}

// The refusal of a lock that could not be taken (its win32 error set by the platform call):
// another instance's, named by `holder` (0: unknown), or a failure, said with the setting whose
// directory holds the lock (`setting`, empty when the text needs none).
[[noreturn]] void throw_lock_refusal(const std::wstring& lock_file, std::uint32_t holder,
                                     const std::string& setting = "") {
    const std::uint32_t error = win32::get_last_error();
    const std::error_code code = win32::make_error_code(static_cast<int>(error));
    std::string text;
    if (error == win32::error_service_already_running) {
        text = string_conversion::wide_to_utf8(product_names::get_service_display_name()) + " is already running" +
               (holder != 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
               ": another instance holds the lock " + string_conversion::wide_to_utf8(lock_file);
    } else if (error == (win32::unmapped_errno_flag | ELOOP)) {
        // Opened without following a link, so that nobody can point the lock at a file of theirs.
        text = "Could not take the lock " + string_conversion::wide_to_utf8(lock_file) +
               ": it is a symbolic link, and a lock is never taken through one; remove the link, and the service "
               "makes the lock file itself";
    } else {
        text = "Could not take the lock " + string_conversion::wide_to_utf8(lock_file) +
               (setting.empty() ? "" : " (in " + setting + ")") + ": " + path_failure::cause(lock_file, code);
    }
    ULVO_THROW(win32::exception(code, common::no_text_lookup, text));
}

// The refusal of a status file that could not be read (its win32 error set by the platform call),
// naming the file: whether the service runs cannot be told from it.
[[noreturn]] void throw_status_refusal(const std::string& status_file) {
    const std::uint32_t error = win32::get_last_error();
    const std::error_code code = win32::make_error_code(static_cast<int>(error));
    const std::string service = string_conversion::wide_to_utf8(product_names::get_service_display_name());
    // Only the service writes the file, by atomic replace, at every change of its state.
    const std::string rewritten = "; the service writes it anew when it starts and when it stops: restart " + service;
    if (error == win32::error_invalid_parameter) {
        ULVO_THROW(win32::refusal(code, "The status file " + status_file + " of " + service +
                                            " holds no state the service wrote (its lines state=, pid= and "
                                            "start_time=), so whether the service runs is not known" + rewritten));
    }
    if (error == (win32::unmapped_errno_flag | ELOOP)) {
        ULVO_THROW(win32::refusal(code, "The status file " + status_file + " of " + service +
                                            " is a symbolic link, which is never read, so whether the service runs "
                                            "is not known" + rewritten));
    }
    ULVO_THROW(win32::exception_about(code, "Could not read the status file " + status_file + " of " + service));
}

}  // namespace

platform::unique_fd take_data_lock(const std::wstring& data_directory, const std::wstring& service_name) {
    ULVO_TRACE_SCOPE("service_management::take_data_lock");
    const std::wstring lock_file = path_helpers::concatenate_paths(data_directory, service_name + L".data.lock");
    platform::unique_fd lock = platform::acquire_service_lock(native_path(lock_file));
    if (!lock) {
        const std::uint32_t error = win32::get_last_error();
        std::uint32_t holder = 0;
        if (error == win32::error_service_already_running) {
            platform::read_lock_holder(native_path(lock_file), holder);
            win32::set_last_error(error);
        }
        throw_lock_refusal(lock_file, holder, string_conversion::wide_to_utf8(product_names::get_configs_dir_value_name()));
    }
    if (!platform::record_lock_holder(lock.get())) {
        ULVO_LOG(warn) << L"Could not record this process in the lock " << lock_file;
    }
    return lock;
}

bool is_ulvo_service_running() {
    ULVO_TRACE_SCOPE("service_management::is_ulvo_service_running");
    return is_service_running(product_registry_settings::get_runtime_dir(), product_names::get_service_name());
}

bool is_service_running(const std::wstring& runtime_directory, const std::wstring& service_name) {
    ULVO_TRACE_SCOPE("service_management::is_service_running");
    bool exists = false;
    platform::service_status_record record;
    const std::string status_file = native_path(status_path(runtime_directory, service_name));
    if (!platform::read_service_status(status_file, exists, record)) throw_status_refusal(status_file);
    if (!exists) {
        ULVO_LOG(debug) << L"Service '" << service_name << L"' has published no state";
        return false;
    }
    ULVO_LOG(debug) << L"Service '" << service_name << L"' state: " << record.state << L", pid: " << record.pid;
    if (record.state != static_cast<std::uint32_t>(service_state::running)) return false;
    bool alive = false;
    if (!platform::is_status_writer_alive(record, alive)) {
        ULVO_THROW(win32::exception_about("Could not look up the process " + std::to_string(record.pid) +
                                          " that the status file " + status_file + " names"));
    }
    if (!alive) ULVO_LOG(debug) << L"The process of service '" << service_name << L"' has ended";
    return alive;
}

service_status_writer::service_status_writer(const std::wstring& runtime_directory,
                                             const std::wstring& service_name)
    : service_status_writer(platform::unique_fd(), runtime_directory, service_name) {}

service_status_writer::service_status_writer(platform::unique_fd directory, const std::wstring& runtime_directory,
                                             const std::wstring& service_name)
    : directory_(std::move(directory)), status_path_(status_path(runtime_directory, service_name)) {
    ULVO_TRACE_SCOPE("service_management::service_status_writer::service_status_writer");
    const std::wstring lock_file = lock_path(runtime_directory, service_name);
    lock_ = platform::acquire_service_lock(reach(lock_file));
    if (!lock_) {
        const std::uint32_t error = win32::get_last_error();
        // The holder's status file names its process, unless it has not written one yet.
        std::uint32_t holder = 0;
        if (error == win32::error_service_already_running) {
            bool exists = false;
            platform::service_status_record record;
            if (platform::read_service_status(reach(status_path_), exists, record) && exists) holder = record.pid;
            win32::set_last_error(error);
        }
        throw_lock_refusal(lock_file, holder);
    }
    set_state(service_state::start_pending);
}

service_status_writer::~service_status_writer() {
    if (published_ == service_state::stopped) return;
    try {
        set_state(service_state::stopped);
    } catch (const std::exception& e) {
        try {
            ULVO_LOG(error) << L"Could not publish the stopped state: " << string_conversion::utf8_to_wide_lenient(e.what());
        } catch (...) {
        }
    }
}

void service_status_writer::set_state(service_state state) {
    ULVO_TRACE_SCOPE("service_management::service_status_writer::set_state");
    ULVO_LOG(debug) << L"Service state: " << static_cast<std::uint32_t>(state);
    if (!platform::write_service_status(reach(status_path_), static_cast<std::uint32_t>(state))) {
        ULVO_THROW(win32::exception("SetServiceStatus"), L"Could not publish the state ",
                   static_cast<std::uint32_t>(state));
    }
    published_ = state;
}

std::string service_status_writer::reach(const std::wstring& path) const {
    const std::string native = native_path(path);
    if (!directory_) return native;
    return platform::path_through_descriptor(directory_.get(), native.substr(native.rfind('/') + 1));
}

namespace {

struct lock_holder {
    std::string text;  // "process N (user U)", or less where less is known
    // Whether the holder may be an instance that writes the directory: root, this service's own
    // account, the directory's owner, or a holder that could not be told.
    bool may_be_instance = true;
};

lock_holder directory_lock_holder(int directory, std::uint32_t directory_owner) {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    if (!platform::find_flock_holder(directory, pid, uid)) return {"another process", true};
    // A holder that has ended since (its lock went with it) is named by its pid alone.
    if (uid == 0xFFFFFFFFu) return {"process " + std::to_string(pid), true};
    std::string name;
    const std::string account = platform::find_user_name(uid, name) ? "user " + name : "uid " + std::to_string(uid);
    platform::credentials self;
    const bool own = platform::current_credentials(self) && self.who.uid == uid;
    return {"process " + std::to_string(pid) + " (" + account + ")", uid == 0 || own || uid == directory_owner};
}

std::string parent_directory(const std::string& path) {
    const std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    const std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) return ".";
    const std::size_t parent_end = path.find_last_not_of('/', slash);
    return parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
}

}  // namespace

std::vector<platform::unique_fd> take_directory_locks(const std::vector<data_directory>& directories) {
    ULVO_TRACE_SCOPE("service_management::take_directory_locks");
    struct held {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
    };
    std::vector<held> seen;
    std::vector<platform::unique_fd> locks;
    // Existing directories first, so that a missing one below another of this instance's finds
    // that one held already.
    std::vector<const data_directory*> missing;
    const auto lock = [&](platform::unique_fd fd, bool exclusive, const data_directory& entry,
                          const std::string& directory) {
        platform::file_status status;
        if (!platform::query_status(fd.get(), status)) {
            ULVO_THROW(win32::exception_about("Could not read the directory " + directory));
        }
        for (const held& h : seen) {
            if (h.device == status.device && h.inode == status.inode) return;
        }
        if (!platform::lock_directory(fd.get(), exclusive)) {
            const std::uint32_t error = win32::get_last_error();
            const std::string setting = string_conversion::wide_to_utf8(entry.setting);
            const std::string path = string_conversion::wide_to_utf8(entry.path);
            if (error != win32::error_service_already_running) {
                ULVO_THROW(win32::exception_about("Could not lock the directory " + directory + " (" + setting + ")"));
            }
            const lock_holder found = directory_lock_holder(fd.get(), status.owner);
            const std::string& holder = found.text;
            if (!found.may_be_instance) {
                // Any account that may read a directory may lock it, but one that neither owns it nor
                // runs as root or as this service publishes nothing there: a plain user must not
                // hold the service off. Said, and the start goes on without that lock.
                const std::string note = "The directory " + directory + " (" + setting + ") is locked by " + holder +
                                         ", an account that neither owns it nor runs the service, so no instance of " +
                                         string_conversion::wide_to_utf8(product_names::get_service_display_name()) +
                                         "; the start goes on without that directory's lock";
                ULVO_LOG(warn) << string_conversion::utf8_to_wide_lenient(note);
                platform::write_without_waiting(2, note + "\n");
                return;
            }
            const std::string what = exclusive ? "the directory " + directory + ", this instance's " + setting
                                               : "the directory " + directory + ", where this instance's " + setting +
                                                     " " + path + " would be made";
            ULVO_THROW(win32::refusal(
                win32::make_error_code(win32::error_service_already_running),
                string_conversion::wide_to_utf8(product_names::get_service_display_name()) +
                    " does not start: " + what + ", is in use by " + holder +
                    ", which holds its lock (each instance locks every directory it writes); give each instance a "
                    "ConfigsDir, BasesDir, IndexPath directory and LogsDir of its own"));
        }
        seen.push_back({status.device, status.inode});
        locks.push_back(std::move(fd));
    };
    for (const data_directory& entry : directories) {
        const std::string path = native_path(entry.path);
        platform::unique_fd fd = platform::open_directory_for_lock(path);
        if (!fd) {
            const int error = errno;
            if (error == ENOENT || error == ENOTDIR) {
                missing.push_back(&entry);
                continue;
            }
            ULVO_THROW(win32::exception_about("Could not open the directory " + path + " (" +
                                              string_conversion::wide_to_utf8(entry.setting) + ") to lock it"));
        }
        lock(std::move(fd), true, entry, path);
    }
    for (const data_directory* entry : missing) {
        std::string directory = native_path(entry->path);
        platform::unique_fd fd;
        while (!fd) {
            const std::string parent = parent_directory(directory);
            if (parent == directory) break;
            directory = parent;
            fd = platform::open_directory_for_lock(directory);
            if (!fd && errno != ENOENT && errno != ENOTDIR) {
                ULVO_THROW(win32::exception_about("Could not open the directory " + directory + " to lock it"));
            }
        }
        if (fd) lock(std::move(fd), false, *entry, directory);
    }
    return locks;
}

}  // namespace service_management
