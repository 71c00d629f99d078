/*
 * Builds and starts the worker process, and checks the worker file when the service starts.
 * open_worker_file opens the worker read-only, the caller's check runs on that descriptor, and
 * launch_fetchwright starts the process from the same holder. The request becomes parameters
 * through make_fetchwright_parameters; join_parameters turns them into one input text plus a
 * masked copy for the log, and the text reaches the worker through a redirected input handle. The
 * process runs as the account read from the NetworkService token. report_worker_trust_at_start
 * takes the same open-and-check path against the registry install path and reports the outcome,
 * letting no std::exception escape.
 */
#include "updater_lib/details/fetchwright_launch.h"

#include "audit_log/catalogue_check.h"
#include "common/fs_utils.h"
#include "common/path_failure.h"
#include "common/path_helpers.h"
#include "common/process_management.h"
#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/message_format.h"
#include "error_lib/win32_error.h"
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
    // Existence is tested before the open, so a missing file reports "doesn't exist" rather than
    // an open failure; a file removed between the two steps reports the open failure instead.
    if (!fs_utils::file_exists(path)) throw_worker_file_error(path, "doesn't exist");
    platform::unique_fd file = platform::open_file(string_conversion::wide_to_utf8(path), platform::open_mode::read_only);
    // The cause is built from the last error code straight after the failed open, before any other
    // call can overwrite it.
    if (!file) throw_worker_file_error(path, "cannot be opened: " + path_failure::cause(path, win32::make_last_error_code()));
    // release() hands the descriptor to the handle_holder, so only the returned holder closes it.
    return handle_holder(file.release());
}

// "<setting> "<file>"", or "<setting> (not set)".
std::wstring setting_and_file(const std::wstring& name, const std::optional<std::wstring>& file) {
    // Example: name L"CaFile" with file L"ca.pem" gives CaFile "ca.pem"; with nullopt it gives
    // CaFile (not set).
    return name + (file ? L" \"" + *file + L"\"" : L" (not set)");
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
    // The compatibility version is the one this side reports now, not a value carried in the
    // request.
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
        // Items are read as name/value pairs: only an odd index whose preceding item equals
        // secret_parameter_name is secret, and at i == 0 the odd test fails first, so items[i - 1]
        // is never read out of range.
        const bool secret = i % 2 == 1 && items[i - 1] == secret_parameter_name;
        // The length before the append marks off exactly what this item added, including any
        // separator or quoting the append writes.
        const std::size_t before = joined.text.size();
        if (secret) {
            process_management::append_secret_to_command_line(joined.text, items[i]);
        } else {
            process_management::append_to_command_line(joined.text, items[i]);
        }
        const std::wstring_view appended = std::wstring_view(joined.text).substr(before);
        if (secret && !items[i].empty()) {
            // The mask keeps a leading space when the appended piece began with one. Example: if
            // the secret was appended as " pw", the log gets " ******".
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
    // The catalogue is required before the parameters, pipe and token are made, so a missing
    // catalogue stops the launch before any of them exist.
    audit_log::require_message_catalogue();

    const parameter_text parameters =
        join_parameters(serialize_fetchwright_parameters(make_fetchwright_parameters(request)));
    ULVO_LOG(debug) << L"Parameters for fetchwright: " << parameters.shown;
    // The input carries the full unmasked text; only the masked copy ever reaches the log.
    const handle_holder input = process_management::prepare_redirected_input_handle(parameters.text);

    // The token lives only inside the lambda and is closed once the account has been read from it.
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

namespace updater {

void report_worker_trust_at_start(const worker_file_check& check) {
    ULVO_TRACE_SCOPE("updater::report_worker_trust_at_start");
    try {
        const std::wstring path =
            path_helpers::concatenate_paths(product_registry_settings::get_install_path(), details::fetchwright_file_name);
        std::string refusal;
        try {
            // The opened holder is a temporary and is closed as soon as the check returns.
            check(details::open_worker_file(path), path);
        } catch (const std::exception& e) {
            // A failure to open the file and a refusal by the check are reported the same way, as
            // this text.
            refusal = e.what();
        }
        if (refusal.empty()) {
            ULVO_LOG(info) << L"The worker " << path << L" passes the publisher checks with "
                           << details::setting_and_file(product_names::get_publisher_certificate_file_value_name(),
                                               product_registry_settings::get_publisher_certificate_file())
                           << L" and "
                           << details::setting_and_file(product_names::get_publisher_ca_file_value_name(),
                                               product_registry_settings::get_publisher_ca_file());
            return;
        }
        const std::string line = "No update can run until this is mended, since the worker would be refused: " +
                                 refusal;
        // Control characters are escaped first, so a refusal text cannot break or forge log lines.
        ULVO_LOG(warn) << string_conversion::escape_controls(string_conversion::utf8_to_wide_lenient(line));
        std::string shown;
        string_conversion::append_escaped_controls(shown, line, false);
        // Never waits: a suspended terminal on standard error must not hold the start.
        platform::write_without_waiting(2, shown + "\n");
    } catch (const std::exception& e) {
        // This outer catch covers failures outside the open and the check, such as reading the
        // install path or the publisher settings; the start goes on either way.
        ULVO_LOG(warn) << L"The worker's publisher checks could not be tried at the start: "
                       << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

}  // namespace updater
