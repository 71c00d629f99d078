#include "audit_log/details/logging_strategy.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"

namespace audit_log::details {
namespace {

void log_item(std::uint32_t message_id, const std::wstring& sid, const std::vector<std::wstring>& params) {
    ULVO_LOG(info) << string_conversion::utf8_to_wide_lenient(event_text(message_id, params)) << L"\nSID: " << sid;
}

void log_notification(const wchar_t* what, const std::wstring& text) {
    if (text.empty()) {
        ULVO_LOG(info) << what;
    } else {
        ULVO_LOG(info) << what << L": " << text;
    }
}

}  // namespace

logging_strategy::~logging_strategy() = default;

void log_skipped_event(std::uint32_t audit_level, std::uint32_t message_id, std::uint16_t event_type) {
    ULVO_LOG(debug) << L"Writing to audit log will be skipped. Details: _audit_level = " << audit_level
                    << L", message_id = " << message_id << L", event_type = " << event_type;
}

void last_hope_logging_strategy::write_event_message(std::uint32_t message_id, bool /*audit_flag*/,
                                                     const std::wstring& sid,
                                                     const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::last_hope_logging_strategy::write_event_message");
    log_item(message_id, sid, params);
}

void last_hope_logging_strategy::raise_alert(std::uint32_t message_id, std::int32_t /*session_id*/,
                                             bool /*has_session_id*/, const std::wstring& sid,
                                             const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::last_hope_logging_strategy::raise_alert");
    log_item(message_id, sid, params);
}

void last_hope_logging_strategy::notify_state_changed(const std::wstring& text) {
    log_notification(L"State changed notification", text);
}

void last_hope_logging_strategy::notify_config_changed(const std::wstring& text) {
    log_notification(L"Config changed notification", text);
}

void last_hope_logging_strategy::notify_command_completed(const std::wstring& command_key, std::uint64_t code) {
    ULVO_LOG(info) << L"Command with key " << command_key << L" completed with code " << code;
}

}  // namespace audit_log::details
