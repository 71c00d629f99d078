/*
 * Tracks whether a service is running through a lock file and a status file in a runtime
 * directory. service_status_writer takes the lock when it is built, publishes start_pending,
 * rewrites the status on each set_state, and publishes stopped on destruction unless stopped was
 * already the last state written. When the lock is held elsewhere, the holder's pid is read from
 * the status file for the message. is_service_running reads the status file and answers true only
 * for the running state with a live writer process. reach resolves each path either as it is or
 * through a directory descriptor by its last component.
 */
#include "common/service_management.h"

#include <cerrno>
#include <string>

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
#include "platform/files.h"
#include "platform/service_state.h"

namespace service_management {
namespace {

using common::details::native_path;

// The lock file is named after the service with ".lock" appended, inside the runtime directory.
std::wstring lock_path(const std::wstring& directory, const std::wstring& service_name) {
    return path_helpers::concatenate_paths(directory, service_name + L".lock");
}

std::wstring status_path(const std::wstring& directory, const std::wstring& service_name) {
    return path_helpers::concatenate_paths(directory, service_name + L".status");
}

// The refusal of a lock that could not be taken (its win32 error set by the platform call):
// another instance's, named by `holder` (0: unknown), or a failure, said with its cause.
[[noreturn]] void throw_lock_refusal(const std::wstring& lock_file, std::uint32_t holder) {
    // The last error is read first, before building the message can overwrite it.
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
        text = "Could not take the lock " + string_conversion::wide_to_utf8(lock_file) + ": " +
               path_failure::cause(lock_file, code);
    }
    ULVO_THROW(win32::exception(code, common::no_text_lookup, text));
}

// The refusal of a status file that could not be read (its win32 error set by the platform call),
// naming the file: whether the service runs cannot be told from it.
[[noreturn]] void throw_status_refusal(const std::string& status_file) {
    // Like the lock refusal, this reads the error left by read_service_status before anything else
    // runs.
    const std::uint32_t error = win32::get_last_error();
    const std::error_code code = win32::make_error_code(static_cast<int>(error));
    const std::string service = string_conversion::wide_to_utf8(product_names::get_service_display_name());
    // Only the service writes the file, by atomic replace, at every change of its state.
    const std::string rewritten = "; the service writes it anew when it starts and when it stops: restart " + service;
    // Invalid parameter here means the file exists but lacks the state lines, as the message says.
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

bool is_ulvo_service_running() {
    ULVO_TRACE_SCOPE("service_management::is_ulvo_service_running");
    return is_service_running(product_registry_settings::get_runtime_dir(), product_names::get_service_name());
}

bool is_service_running(const std::wstring& runtime_directory, const std::wstring& service_name) {
    ULVO_TRACE_SCOPE("service_management::is_service_running");
    bool exists = false;
    platform::service_status_record record;
    const std::string status_file = native_path(status_path(runtime_directory, service_name));
    // A failed read throws. A missing file is not a failure: it means the service has published no
    // state.
    if (!platform::read_service_status(status_file, exists, record)) throw_status_refusal(status_file);
    if (!exists) {
        ULVO_LOG(debug) << L"Service '" << service_name << L"' has published no state";
        return false;
    }
    ULVO_LOG(debug) << L"Service '" << service_name << L"' state: " << record.state << L", pid: " << record.pid;
    // Any state other than running, including start_pending, counts as not running without a check
    // on the process.
    if (record.state != static_cast<std::uint32_t>(service_state::running)) return false;
    bool alive = false;
    // A failed check on the process throws. Only a successful check that finds it gone returns
    // false.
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
    // The lock is taken before any status is written, so a second instance fails here and never
    // overwrites the first instance's status.
    lock_ = platform::acquire_service_lock(reach(lock_file));
    if (!lock_) {
        const std::uint32_t error = win32::get_last_error();
        // The holder's status file names its process, unless it has not written one yet.
        std::uint32_t holder = 0;
        if (error == win32::error_service_already_running) {
            bool exists = false;
            platform::service_status_record record;
            // Reading the status file can change the last error, so the error from the lock
            // attempt is restored afterwards for throw_lock_refusal to read.
            if (platform::read_service_status(reach(status_path_), exists, record) && exists) holder = record.pid;
            win32::set_last_error(error);
        }
        throw_lock_refusal(lock_file, holder);
    }
    // Runs only once the lock is held. If publishing fails, the constructor throws.
    set_state(service_state::start_pending);
}

service_status_writer::~service_status_writer() {
    // Skipped when stopped is already the last state written, so an explicit stop is not written
    // twice.
    if (published_ == service_state::stopped) return;
    // A destructor must not throw, so a failed publish is only logged, and a failure to log is
    // swallowed as well.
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
    // Updated only after a successful write, so the destructor retries the stop if an earlier
    // write of stopped failed.
    published_ = state;
}

std::string service_status_writer::reach(const std::wstring& path) const {
    const std::string native = native_path(path);
    if (!directory_) return native;
    // Example: "/run/x/svc.status" resolves as "svc.status" under directory_. A path without '/'
    // gives npos + 1 = 0 and is used whole.
    return platform::path_through_descriptor(directory_.get(), native.substr(native.rfind('/') + 1));
}

}  // namespace service_management
