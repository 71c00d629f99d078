// Where the store reports a failed commit or undo: the critical-error alert of the audit log,
// raised with this process's session id and user SID.
//
// Both hooks are atomic and replaceable (tests put recorders there); any thread may report.
#pragma once

#include <cstdint>
#include <string>

namespace persistence {

struct process_identity {
    std::uint32_t session_id = 0;
    std::wstring sid;  // the text form of the process user's SID
};

// By default the identity of this process (security::get_current_process_sid_and_session_id).
using process_identity_source = process_identity (*)();
void set_process_identity_source(process_identity_source source) noexcept;

using critical_error_reporter = void (*)(std::uint32_t session_id, const std::wstring& sid,
                                         const std::wstring& message);
// nullptr restores the default, audit_log::raise_critical_error.
void set_critical_error_reporter(critical_error_reporter reporter) noexcept;

namespace details {
// Hands the message with the process's identity to the reporter; never throws.
void raise_critical_error(const std::wstring& message) noexcept;
}  // namespace details

}  // namespace persistence
