/*
 * Holds the client's process-wide pieces: the stop event that the waits check, the start of
 * logging, the access-denied alert, the mapping of a result code to an exit status and the bounded
 * wait for the service's pipe.
 */
#include "av_cli_common_lib/av_cli_utils.h"

#include <exception>
#include <vector>

#include "audit_log/audit_arguments.h"
#include "audit_log/audit_log.h"
#include "av_cli_common_lib/av_cli_arguments.h"
#include "common/path_helpers.h"
#include "common/product_registry_settings.h"
#include "common/security.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"
#include "logger/crash_handler/crash_handler.h"
#include "logger/backend/history_log.h"
#include "logger/backend/logger_instance.h"
#include "platform/accounts.h"

using common::app_error;

namespace av_cli {

namespace {

constexpr std::int64_t pipe_wait_limit_ms = 120000;
constexpr wchar_t administrators_pipe_name[] = L"update_service_management_vazuva";

}  // namespace

const handle_holder& cli_stop_event() {
    // Created on the first call and shared by every caller after it; stop_requested and the pipe
    // waits read it.
    static const handle_holder event = sync_helpers::create_basic_manual_reset_event();
    return event;
}

bool stop_requested() { return sync_helpers::is_event_set(cli_stop_event()); }

void initialize_logging(const std::wstring& config_file_name) {
    try {
        // Any step here that throws leaves the client running without a log; the failure goes only
        // to the debug log.
        const std::wstring configs_dir = product_registry_settings::get_configs_dir();
        const std::wstring logs_dir = product_registry_settings::get_logs_dir();
        crash_handler::install(logs_dir, &crash_handler::log_report);
        const std::wstring sid = security::get_current_process_sid();
        const std::wstring user_name = security::get_user_name_and_domain_name(sid).first;
        const std::wstring log_name = details::make_log_name(security::get_current_module_file_name(), user_name);
        if (!cpplogger::initialize(configs_dir, config_file_name, logs_dir, log_name, false, {})) {
            cpplogger::history_log::clear();
        }
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Log initialization failed: " << e.what();
    }
}

void raise_access_denied_alert(std::uint32_t alert_id, const std::wstring& command_line) {
    ULVO_TRACE_SCOPE("av_cli::raise_access_denied_alert");
    const std::uint32_t pid = platform::current_process_id();
    const std::wstring image_name = security::get_process_name(pid);
    const auto [sid, session_id] = security::get_current_process_sid_and_session_id();
    std::vector<std::wstring> strings{image_name, std::to_wstring(pid), masked_command_line(command_line)};
    // The three strings are the image name, the process id and the masked command line; the alert
    // id decides their order in the alert.
    strings = audit_log::details::reposition_arguments(std::move(strings), alert_id);
    audit_log::details::raise_alert(alert_id, static_cast<int>(session_id), false, sid, strings);
    // Raising the alert never ends the command: it always leaves by this error.
    common::throw_application_error(app_error::administrator_rights_required, L"Alert: ", alert_id);
}

int exit_status_of(int code) noexcept {
    const int low = code & 0xFF;
    // Only the low byte is kept: 0x105 gives 5, while 0x100, whose low byte is 0, and a code whose
    // low byte equals output_lost_status both give 1.
    return low == 0 || low == output_lost_status ? 1 : low;
}

namespace details {

std::wstring make_log_name(const std::wstring& module_path, const std::wstring& user_name) {
    std::wstring name = path_helpers::get_base_name(module_path);
    // With user root the name is the module's base name followed by ".root"; an empty user name
    // leaves the base name alone.
    if (!user_name.empty()) name += L"." + user_name;
    return name;
}

bool wait_for_pipe(const pipe_wait_environment& environment) {
    ULVO_TRACE_SCOPE("av_cli::wait_for_pipe");
    const auto interrupted = [] { return stop_requested(); };
    std::int64_t elapsed_ms = 0;
    // Each failed attempt adds the time it took, as the environment's clock reads it, so the
    // 120000 ms limit bounds the time spent in attempts, not their count; a failure other than a
    // win32 exception leaves the loop.
    while (elapsed_ms <= pipe_wait_limit_ms) {
        const auto started = environment.now();
        try {
            environment.wait_for_named_pipe(administrators_pipe_name, interrupted);
            return true;
        } catch (const win32::exception& e) {
            ULVO_LOG(debug) << L"Wait for named pipe failed: " << e.what();
        }
        elapsed_ms += (environment.now() - started).count();
    }
    return false;
}

}  // namespace details
}  // namespace av_cli
