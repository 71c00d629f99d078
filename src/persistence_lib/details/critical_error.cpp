/*
 * Reports a critical-error message to the audit log's alert, or to a replacement reporter,
 * together with this process's session id and SID. Each hook is an atomic function pointer read
 * once per report, with null meaning the built-in default, so a setter called from another thread
 * applies from the next report on. Every exception is swallowed; a std::exception is also logged
 * at error level.
 */
#include "persistence_lib/critical_error.h"

#include <atomic>

#include "audit_log/audit_log.h"
#include "common/security.h"
#include "logger/cpplogger.h"

namespace persistence {

namespace {

// Null selects current_process_identity.
std::atomic<process_identity_source> identity_source{nullptr};
// Null selects audit_log::raise_critical_error.
std::atomic<critical_error_reporter> reporter_hook{nullptr};

process_identity current_process_identity() {
    auto [sid, session_id] = security::get_current_process_sid_and_session_id();
    return {session_id, std::move(sid)};
}

}  // namespace

void set_process_identity_source(process_identity_source source) noexcept { identity_source.store(source); }

void set_critical_error_reporter(critical_error_reporter reporter) noexcept { reporter_hook.store(reporter); }

namespace details {

void raise_critical_error(const std::wstring& message) noexcept {
    try {
        const process_identity_source source = identity_source.load();
        const process_identity identity = source != nullptr ? source() : current_process_identity();
        const critical_error_reporter reporter = reporter_hook.load();
        const critical_error_reporter audit_alert = &audit_log::raise_critical_error;
        (reporter != nullptr ? reporter : audit_alert)(identity.session_id, identity.sid, message);
    } catch (const std::exception& e) {
        // The inner try keeps a throwing log statement from leaving this noexcept function, where
        // it would end in std::terminate.
        try {
            ULVO_LOG(error) << L"The critical-error alert failed: " << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace details
}  // namespace persistence
