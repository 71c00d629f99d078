#include "ulvo/runtime_directory.h"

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

namespace ulvo {
namespace {

void prepare_events_directory() {
    const std::string path = string_conversion::wide_to_utf8(sync_helpers::get_named_event_directory());
    if (platform::prepare_owned_directory(path, 0710) != platform::owned_directory::ready) {
        ULVO_THROW(win32::exception_about("Could not prepare the events directory " + path));
    }
    platform::credentials self;
    if (!platform::current_credentials(self) || self.who.uid != 0) {
        ULVO_LOG(info) << L"Not running as root: the worker runs as this account and shares its events directory.";
        return;
    }
    platform::user_account worker;
    const std::wstring worker_name = product_registry_settings::get_worker_account();
    if (!platform::find_user(string_conversion::wide_to_utf8(worker_name), worker)) {
        ULVO_LOG(warn) << L"Worker account " << worker_name << L" not found; events directory kept private.";
        return;
    }
    // The worker handles what a server sent: it never runs with all the rights of the service.
    if (worker.who.uid == 0) {
        ULVO_THROW(win32::exception_about(win32::make_error_code(win32::error_access_denied),
                                          "The setting WorkerAccount names " + string_conversion::wide_to_utf8(worker_name) +
                                              ", an account with uid 0, and the worker never runs as root; name a "
                                              "dedicated account"));
    }
    platform::object_rights rights;
    rights.group = worker.who.gid;
    rights.mode = 0710;
    if (!platform::apply_object_rights_at_path(path, rights)) {
        ULVO_THROW(win32::exception_about("Could not give the worker account " +
                                          string_conversion::wide_to_utf8(worker_name) + " access to the events directory " +
                                          path));
    }
}

}  // namespace

std::unique_ptr<service_management::service_status_writer> prepare_runtime_directory() {
    ULVO_TRACE_SCOPE("ulvo::prepare_runtime_directory");
    const std::wstring runtime_dir = product_registry_settings::get_runtime_dir();
    security::create_runtime_directory(runtime_dir);
    auto status = std::make_unique<service_management::service_status_writer>(runtime_dir,
                                                                              product_names::get_service_name());
    prepare_events_directory();
    sync_helpers::remove_stale_named_events();
    return status;
}

}  // namespace ulvo
