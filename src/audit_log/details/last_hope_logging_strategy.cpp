#include "audit_log/audit_arguments.h"
#include "audit_log/details/logging_strategy.h"
#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "logger/cpplogger.h"
#include "platform/files.h"

namespace audit_log::details {
namespace {

constexpr int standard_error_fd = 2;

// The account in the words of this system ("root (uid 0)"), as the event's own text names its
// process, not as the SID that the system log's library would take.
void log_item(const std::string& text, const std::wstring& sid) {
    const std::wstring account = security::describe_account(sid);
    ULVO_LOG(info) << string_conversion::utf8_to_wide_lenient(text) << L"\nAccount: " << account;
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

last_hope_logging_strategy::last_hope_logging_strategy(bool to_standard_error)
    : to_standard_error_(to_standard_error) {
    if (to_standard_error_) audit_level_ = get_audit_level_from_registry();
}

void last_hope_logging_strategy::write_event_message(std::uint32_t message_id, bool audit_flag,
                                                     const std::wstring& sid,
                                                     const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::last_hope_logging_strategy::write_event_message");
    const std::string text = event_text(message_id, params);
    log_item(text, sid);
    write_to_standard_error(message_id, audit_flag, text);
}

void last_hope_logging_strategy::raise_alert(std::uint32_t message_id, std::int32_t /*session_id*/,
                                             bool /*has_session_id*/, const std::wstring& sid,
                                             const std::vector<std::wstring>& params) {
    ULVO_TRACE_SCOPE("audit_log::details::last_hope_logging_strategy::raise_alert");
    const std::string text = event_text(message_id, params);
    log_item(text, sid);
    // As the system log takes an alert: a plain event.
    write_to_standard_error(message_id, false, text);
}

// In place of the system log, so the line stands for the same events the system log would show.
// Like the system log's client, it never waits for a reader: a standard error that takes nothing
// now (a full pipe nobody reads) loses the line, never holds the writer (nor the stop, which waits
// for the queue). The developer log has the item anyway.
void last_hope_logging_strategy::write_to_standard_error(std::uint32_t message_id, bool audit_flag,
                                                         const std::string& text) const {
    if (!to_standard_error_) return;
    const std::uint16_t event_type = get_event_type(message_id, audit_flag);
    if (!filter_message_by_audit_level(audit_level_, event_type)) {
        log_skipped_event(audit_level_, message_id, event_type);
        return;
    }
    if (!platform::write_without_waiting(standard_error_fd, text + '\n')) {
        ULVO_LOG(debug) << L"The event " << message_id << L" could not be written to standard error";
    }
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
