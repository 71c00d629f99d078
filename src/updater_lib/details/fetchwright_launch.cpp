#include "updater_lib/details/fetchwright_launch.h"

#include "audit_log/catalogue_check.h"
#include "common/fs_utils.h"
#include "common/path_helpers.h"
#include "common/process_management.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/message_format.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "updater_lib/fetchwright_manager.h"
#include "updater_lib/update_compatibility.h"

using common::app_error;

namespace updater::details {
namespace {

// 5396 with a text that names the file and the setting that places it, which the administrator
// has to mend.
[[noreturn]] void throw_worker_file_error(const std::wstring& path, const std::string& why) {
    ULVO_THROW(common::application_exception(common::make_error_code(app_error::worker_file_inaccessible),
                                             "Could not access fetchwright file. File " +
                                                 string_conversion::wide_to_utf8(path) + " (InstallDir) " + why));
}

handle_holder open_worker_file(const std::wstring& path) {
    if (!fs_utils::file_exists(path)) throw_worker_file_error(path, "doesn't exist");
    platform::unique_fd file = platform::open_file(string_conversion::wide_to_utf8(path), platform::open_mode::read_only);
    if (!file) throw_worker_file_error(path, "cannot be opened, error " + std::to_string(win32::get_last_error()));
    return handle_holder(file.release());
}

}  // namespace

fetchwright_parameters make_fetchwright_parameters(const fetchwright_request& request) {
    ULVO_TRACE_SCOPE("updater::details::make_fetchwright_parameters");
    fetchwright_parameters parameters;
    parameters.update_mode = request.mode;
    parameters.source = request.source;
    parameters.destination_directory = request.destination_directory;
    parameters.destination_directory_for_utils = request.destination_directory_for_utils;
    parameters.previous_updates_release_date = request.previous_updates_release_date;
    parameters.stop_event_name = request.stop_event_name;
    parameters.copy_info_txt = request.copy_info_txt;
    parameters.update_task_alias = request.update_task_alias;
    parameters.version_of_update_compatibility = get_current_version_of_update_compatibility();
    parameters.configs_path = request.configs_directory;
    // The log directory belongs to the service; the worker writes only into its own subdirectory.
    parameters.logs_path = path_helpers::concatenate_paths(request.logs_directory, worker_logs_directory_name);
    parameters.main_config_name = L"fetchwright.xml";
    parameters.public_key = request.updates_public_key;
    return parameters;
}

parameter_text join_parameters(const std::vector<std::wstring>& items) {
    ULVO_TRACE_SCOPE("updater::details::join_parameters");
    parameter_text joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const bool secret = i % 2 == 1 && items[i - 1] == secret_parameter_name;
        const std::size_t before = joined.text.size();
        if (secret) {
            process_management::append_secret_to_command_line(joined.text, items[i]);
        } else {
            process_management::append_to_command_line(joined.text, items[i]);
        }
        const std::wstring_view appended = std::wstring_view(joined.text).substr(before);
        if (secret && !items[i].empty()) {
            joined.shown += appended.starts_with(L' ') ? L" ******" : L"******";
        } else {
            joined.shown += appended;
        }
    }
    return joined;
}

handle_holder get_network_service_primary_token() {
    ULVO_TRACE_SCOPE("updater::details::get_network_service_primary_token");
    return security::logon_user(L"NetworkService", L"NT AUTHORITY");
}

handle_holder launch_fetchwright(const fetchwright_request& request, const worker_file_check& check,
                                 const platform::control_groups* run_groups, const handle_holder& standard_output,
                                 const handle_holder& standard_error) {
    ULVO_TRACE_SCOPE("updater::details::launch_fetchwright");
    const std::wstring path = path_helpers::concatenate_paths(request.installation_directory, fetchwright_file_name);
    const handle_holder program = open_worker_file(path);
    check(program, path);
    audit_log::require_message_catalogue();

    const parameter_text parameters =
        join_parameters(serialize_fetchwright_parameters(make_fetchwright_parameters(request)));
    ULVO_LOG(debug) << L"Parameters for fetchwright: " << parameters.shown;
    const handle_holder input = process_management::prepare_redirected_input_handle(parameters.text);

    const platform::account_credentials account = [] {
        const handle_holder token = get_network_service_primary_token();
        return security::get_token_account(token);
    }();
    return process_management::start_process_as_user(account, program, path, L"", request.installation_directory,
                                                     input.get(), standard_output.get(), standard_error.get(),
                                                     {.own_process_group = true,
                                                      .stay_in_session = true,
                                                      .end_with_parent = true,
                                                      .run_groups = run_groups,
                                                      .max_tasks = worker_max_tasks});
}

}  // namespace updater::details
