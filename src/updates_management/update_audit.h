// The audit events of the update service: an update started, the bases were updated or were
// already up to date, an update failed, a rollback started, finished or failed, the configuration
// changed, and a critical error.
//
// Each event is a message id and its insertion strings, placed for the id and queued on the audit
// log. The service's own events are attributed to the service process (its account, program name
// and id); a configuration change to whoever made it (caller_identity.h). Writing an event never
// fails the work that reports it: a failure is logged at DEBUG and swallowed. The configuration
// change is the exception: whoever changes the configuration must be on record, so a failure to
// attribute it reaches the caller. Its two halves are separate (prepare_config_change, then
// queue), so that a caller resolves the attribution before it writes anything and, once the
// change is stored, only the queueing is left.
//
// The functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "updates_management/caller_identity.h"

namespace management::updates {

// An event whose attribution is known and whose strings are placed for its id.
class prepared_audit_event {
public:
    prepared_audit_event(std::uint32_t message_id, std::wstring sid, std::vector<std::wstring> strings);

    // Hands the event to the audit log's queue (with the audit flag set).
    void queue() const;

    std::uint32_t message_id() const noexcept { return message_id_; }
    const std::wstring& sid() const noexcept { return sid_; }
    const std::vector<std::wstring>& strings() const noexcept { return strings_; }

private:
    std::uint32_t message_id_;
    std::wstring sid_;
    std::vector<std::wstring> strings_;
};

// The events, each bound to its message id, so that the service passes only its texts. Task ids
// are signed decimal text.
struct audit_functions {
    std::function<void(const std::wstring& message)> audit_critical_error;
    std::function<void()> audit_av_bases_are_up_to_date;
    std::function<void(const std::wstring& task_id, const std::wstring& version)> audit_av_bases_were_updated;
    std::function<void(const std::wstring& task_id, const std::wstring& message)> audit_av_bases_update_failed;
    std::function<void(const std::wstring& current_version, const std::wstring& target_version)>
        audit_start_av_bases_rollback;
    std::function<void(const std::wstring& target_version)> audit_finish_av_bases_rollback;
    std::function<void(const std::wstring& message)> audit_av_bases_rollback_error;
    // Before the change (empty for a creation) and after it (empty for a deletion). Throws when
    // the caller cannot be attributed or the event cannot be queued.
    std::function<void(const std::wstring& before, const std::wstring& after)> audit_config_change;
    std::function<void(const std::wstring& task_id)> audit_av_bases_update_start;
    // The first half of audit_config_change; throws what it throws before anything is queued.
    std::function<prepared_audit_event(const std::wstring& before, const std::wstring& after)> prepare_config_change;
};

// The message ids of the events.
inline constexpr std::uint32_t critical_error_event_id = 0xC2020131;
inline constexpr std::uint32_t av_bases_are_up_to_date_event_id = 0x02020133;
inline constexpr std::uint32_t av_bases_were_updated_event_id = 0x0202012F;
inline constexpr std::uint32_t av_bases_update_failed_event_id = 0xC2020130;
inline constexpr std::uint32_t start_av_bases_rollback_event_id = 0x02020136;
inline constexpr std::uint32_t finish_av_bases_rollback_event_id = 0x02020137;
inline constexpr std::uint32_t av_bases_rollback_error_event_id = 0xC2020138;
inline constexpr std::uint32_t config_change_event_id = 0x02020132;
inline constexpr std::uint32_t av_bases_update_start_event_id = 0x0202012E;

// The record with every member bound to its id; configuration changes are attributed through
// `caller` (empty: the service's own identity).
audit_functions get_audit_function_for_ulvo_service(caller_identity_provider caller = {});

// The events with their id given. Strings handed to the audit log: [message] for the critical
// error (raised as an alert with the service's session); none for up to date; [program name,
// process id, text...] for the others.
void audit_critical_error(std::uint32_t message_id, const std::wstring& message);
void audit_av_bases_are_up_to_date(std::uint32_t message_id);
void audit_av_bases_were_updated(std::uint32_t message_id, const std::wstring& task_id, const std::wstring& version);
void audit_av_bases_update_failed(std::uint32_t message_id, const std::wstring& task_id, const std::wstring& message);
void audit_start_av_bases_rollback(std::uint32_t message_id, const std::wstring& current_version,
                                   const std::wstring& target_version);
void audit_finish_av_bases_rollback(std::uint32_t message_id, const std::wstring& target_version);
void audit_av_bases_rollback_error(std::uint32_t message_id, const std::wstring& message);
void audit_av_bases_update_start(std::uint32_t message_id, const std::wstring& task_id);

// [caller's program name, caller's process id, before, after], attributed to the caller's SID.
// Failures to attribute, to place the strings or to queue reach the caller.
prepared_audit_event prepare_config_change(std::uint32_t message_id, const caller_identity_provider& caller,
                                           const std::wstring& before, const std::wstring& after);
void audit_config_change(std::uint32_t message_id, const caller_identity_provider& caller, const std::wstring& before,
                         const std::wstring& after);

// Writes an event of the service process: no strings, or [program name, process id, text...].
// Failures are logged and swallowed (std::exception only).
void write_audit_event_message(std::uint32_t message_id);
void write_audit_event_message(std::uint32_t message_id, const std::wstring& process_name, std::uint32_t process_id,
                               const std::wstring& text);
void write_audit_event_message(std::uint32_t message_id, const std::wstring& process_name, std::uint32_t process_id,
                               const std::wstring& text1, const std::wstring& text2);

namespace details {
// [process name, process id in decimal, texts...].
std::vector<std::wstring> make_event_arguments(const std::wstring& process_name, std::uint32_t process_id,
                                               std::initializer_list<std::wstring> texts);
}  // namespace details

}  // namespace management::updates
