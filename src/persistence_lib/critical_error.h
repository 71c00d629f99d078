// Where the store reports a failed commit or undo: the critical-error alert of the audit log.
//
// The store sits below the service that owns the audit log, so the host installs the reporter
// at start-up. Until one is installed the alert is only logged. Both hooks are atomic; any thread
// may report.
#pragma once

#include <cstdint>
#include <string>

namespace persistence {

struct process_identity {
    std::uint32_t session_id = 0;
    std::wstring sid;  // the text form of the process user's SID
};

// STAND-IN until the security module lands: the host installs the real source; by default the
// identity is {0, ""}.
using process_identity_source = process_identity (*)();
void set_process_identity_source(process_identity_source source) noexcept;

using critical_error_reporter = void (*)(std::uint32_t session_id, const std::wstring& sid,
                                         const std::wstring& message);
// nullptr restores the default, which logs the message at ERROR.
void set_critical_error_reporter(critical_error_reporter reporter) noexcept;

namespace details {
// Hands the message with the process's identity to the reporter; never throws.
void raise_critical_error(const std::wstring& message) noexcept;
}  // namespace details

}  // namespace persistence
