#include <limits>

#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/product_registry_settings.h"
#include "common/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"

namespace audit_log::details {
namespace {

[[noreturn]] void throw_application_error(int code) {
    ULVO_THROW(common::application_exception(common::make_application_error_code(code)));
}

}  // namespace

degraded_logging_strategy::degraded_logging_strategy(const std::wstring& source_name) : source_name_(source_name) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::degraded_logging_strategy");
    if (source_name.empty()) throw_application_error(5535);
    const std::wstring socket_path = product_registry_settings::get_syslog_socket();
    if (!client_.connect(string_conversion::wide_to_utf8(socket_path), string_conversion::wide_to_utf8(source_name))) {
        ULVO_THROW(win32::exception("RegisterEventSource"), L"Registration of event source failed.");
    }
    audit_level_ = get_audit_level_from_registry();
}

void degraded_logging_strategy::write_event_message(std::uint32_t message_id, bool audit_flag,
                                                    const std::wstring& /*sid*/,
                                                    const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::write_event_message");
    const std::uint16_t event_type = get_event_type(message_id, audit_flag);
    if (!filter_message_by_audit_level(audit_level_, event_type)) {
        log_skipped_event(audit_level_, message_id, event_type);
        return;
    }
    if (params.size() > std::numeric_limits<std::uint16_t>::max()) throw_application_error(5116);
    if (!client_.report_event(event_type, event_text(message_id, params))) ULVO_THROW(win32::exception("ReportEvent"));
}

void degraded_logging_strategy::raise_alert(std::uint32_t message_id, std::int32_t /*session_id*/,
                                            bool /*has_session_id*/, const std::wstring& sid,
                                            const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::degraded_logging_strategy::raise_alert");
    write_event_message(message_id, false, sid, params);
}

void degraded_logging_strategy::notify_state_changed(const std::wstring& /*text*/) { throw_application_error(5114); }

void degraded_logging_strategy::notify_config_changed(const std::wstring& /*text*/) { throw_application_error(5115); }

void degraded_logging_strategy::notify_command_completed(const std::wstring& /*command_key*/, std::uint64_t /*code*/) {
    throw_application_error(5481);
}

}  // namespace audit_log::details
