#include "ulvo/runtime_directory.h"

#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "common/details/native_path.h"
#include "common/path_helpers.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/access_control.h"
#include "platform/accounts.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "ulvo/rpc_registration.h"
#include "updates_management/bases_directory.h"

namespace ulvo {
namespace {

// A socket the kernel cannot bind would leave the service unable to serve while it looks started:
// refused before anything is made.
void check_socket_paths(const std::wstring& runtime_dir) {
    for (const wchar_t* name : {administrators_pipe_name, users_pipe_name}) {
        const std::string path = common::details::native_path(runtime_dir + L"/" + name + L".sock");
        if (path.size() <= platform::max_listener_path) continue;
        ULVO_THROW(win32::refusal(
            win32::make_error_code(win32::error_filename_exceeds_range),
            "The socket path " + path + " has " + std::to_string(path.size()) + " bytes, more than the " +
                std::to_string(platform::max_listener_path) +
                " a socket path may have here (the kernel's 108 with the terminating NUL, less the two of the "
                "name a socket is bound under first); shorten the setting RuntimeDir"));
    }
}

// As root, the worker account is resolved and checked once and kept for every launch; its primary
// group may pass through the events directory.
void prepare_events_directory(int runtime) {
    const std::string path = string_conversion::wide_to_utf8(sync_helpers::get_named_event_directory());
    platform::unique_fd events;
    if (platform::prepare_owned_directory_at(runtime, path.substr(path.rfind('/') + 1), 0710, events) !=
        platform::owned_directory::ready) {
        ULVO_THROW(win32::exception_about("Could not prepare the events directory " + path));
    }
    platform::credentials self;
    if (!platform::current_credentials(self) || self.who.uid != 0) {
        ULVO_LOG(info) << L"Not running as root: the worker runs as this account and shares its events directory.";
        sync_helpers::hold_named_event_directory(std::move(events));
        return;
    }
    platform::user_account worker = security::resolve_worker_account();
    platform::object_rights rights;
    rights.group = worker.who.gid;
    rights.mode = 0710;
    if (!platform::apply_object_rights(events.get(), rights)) {
        ULVO_THROW(win32::exception_about("Could not give the worker account " + worker.name +
                                          " access to the events directory " + path));
    }
    security::keep_worker_account(std::move(worker));
    sync_helpers::hold_named_event_directory(std::move(events));
}

// Every directory the service writes: a second service must share none of them, whatever its
// own settings are.
std::vector<service_management::data_directory> data_directories() {
    const std::wstring bases = product_registry_settings::get_bases_dir();
    std::wstring index_directory = path_helpers::get_directory_path(product_registry_settings::get_ulvo_index_file_path());
    while (index_directory.size() > 1 && index_directory.back() == L'/') index_directory.pop_back();
    return {
        {product_names::get_configs_dir_value_name(), product_registry_settings::get_configs_dir()},
        {product_names::get_bases_dir_value_name(), bases},
        {product_names::get_bases_dir_value_name() + L"'s package store",
         management::updates::details::get_bases_dir_for_current_version(bases)},
        {L"directory of " + product_names::get_index_path_value_name(),
         index_directory},
        {product_names::get_logs_dir_value_name(), product_registry_settings::get_logs_dir()},
        // Its sockets and status file would otherwise be published where another instance's BasesDir
        // or web root holds it.
        {product_names::get_runtime_dir_value_name(), product_registry_settings::get_runtime_dir(), true},
    };
}

}  // namespace

void require_process_files() {
    ULVO_TRACE_SCOPE("ulvo::require_process_files");
    if (!platform::process_files_mounted()) {
        ULVO_THROW(win32::exception_about(
            "The service needs /proc mounted, and it does not show this process's descriptors here "
            "(/proc/self/fd): the service reaches its runtime directory, its locks and its processes through "
            "/proc; mount proc on /proc"));
    }
}

runtime_directory prepare_runtime_directory() {
    ULVO_TRACE_SCOPE("ulvo::prepare_runtime_directory");
    require_process_files();
    // Every setting comes from it: a file another account may write could send the service's
    // writes anywhere. Its access lists are read through /proc.
    security::require_trusted_registry_file();
    const std::wstring runtime_dir = product_registry_settings::get_runtime_dir();
    check_socket_paths(runtime_dir);
    runtime_directory runtime;
    // First: a second service on the same data must not touch the first's runtime directory, which
    // may not even be the one at the path now.
    const service_management::lock_places places = service_management::get_lock_places();
    runtime.locks = std::make_unique<service_management::instance_locks>(places, data_directories());
    if (!places.note.empty()) runtime.lock_place_notes.push_back(places.note);
    for (const std::string& note : runtime.locks->start_notes()) runtime.lock_place_notes.push_back(note);
    runtime.path = runtime_dir;
    runtime.directory = security::create_runtime_directory(runtime_dir);
    platform::unique_fd own(platform::duplicate_descriptor(runtime.directory.get()));
    if (!own) ULVO_THROW(win32::exception_about("Could not keep the runtime directory " +
                                                string_conversion::wide_to_utf8(runtime_dir) + " open"));
    runtime.status = std::make_unique<service_management::service_status_writer>(
        std::move(own), runtime_dir, product_names::get_service_name());
    prepare_events_directory(runtime.directory.get());
    sync_helpers::remove_stale_named_events();
    return runtime;
}

}  // namespace ulvo
