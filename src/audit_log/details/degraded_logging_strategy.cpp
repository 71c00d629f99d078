/*
 * Writes audit events to the system log through a socket client that is connected once, in the
 * constructor, under the source name. Each event is typed from its id, filtered by the audit level
 * read at construction, and sent as the one-line text from event_text; the SID is not used. Alerts
 * go down the same path as plain events, and all three notifications throw an application error
 * instead of writing anything.
 */
#include <limits>

#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/product_registry_settings.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace audit_log::details {

degraded_logging_strategy::degraded_logging_strategy(const std::wstring& source_name) : source_name_(source_name) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::degraded_logging_strategy");
    // An empty name is refused before any connection is tried, so no socket is touched.
    if (source_name.empty()) common::throw_application_error(app_error::empty_event_source_name);
    const std::wstring socket_path = product_registry_settings::get_syslog_socket();
    // Both the socket path from the settings and the source name go to the client as UTF-8; a
    // false return becomes the thrown exception.
    if (!client_.connect(string_conversion::wide_to_utf8(socket_path), string_conversion::wide_to_utf8(source_name))) {
        ULVO_THROW(win32::exception("RegisterEventSource"), L"Registration of event source failed.");
    }
    // Read once here, so a later change to the audit level takes effect only when a new strategy
    // is built, unlike the normal strategy, which reads it for each event.
    audit_level_ = get_audit_level_from_registry();
}

void degraded_logging_strategy::write_event_message(std::uint32_t message_id, bool audit_flag,
                                                    const std::wstring& /*sid*/,
                                                    const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::write_event_message");
    const std::uint16_t event_type = get_event_type(message_id, audit_flag);
    // Filtering comes before the count check, so a skipped event with too many strings returns
    // normally instead of throwing.
    if (!filter_message_by_audit_level(audit_level_, event_type)) {
        log_skipped_event(audit_level_, message_id, event_type);
        return;
    }
    // The same limit of 65535 strings that the normal strategy applies when it builds its string
    // array.
    if (params.size() > std::numeric_limits<std::uint16_t>::max())
        common::throw_application_error(app_error::too_many_arguments);
    if (!client_.report_event(event_type, event_text(message_id, params))) ULVO_THROW(win32::exception("ReportEvent"));
}

void degraded_logging_strategy::raise_alert(std::uint32_t message_id, std::int32_t /*session_id*/,
                                            bool /*has_session_id*/, const std::wstring& sid,
                                            const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::raise_alert");
    // The alert becomes a plain event with audit_flag false, so here it is filtered by the audit
    // level; the session id and its flag are dropped.
    write_event_message(message_id, false, sid, params);
}

void degraded_logging_strategy::notify_state_changed(const std::wstring& /*text*/) {
    // The notifications have no system-log form; each one always throws its own application error.
    common::throw_application_error(app_error::no_degraded_state_change_notification);
}

void degraded_logging_strategy::notify_config_changed(const std::wstring& /*text*/) {
    common::throw_application_error(app_error::no_degraded_config_change_notification);
}

void degraded_logging_strategy::notify_command_completed(const std::wstring& /*command_key*/, std::uint64_t /*code*/) {
    common::throw_application_error(app_error::no_degraded_command_completed_notification);
}

}  // namespace audit_log::details
