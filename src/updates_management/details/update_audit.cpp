/*
 * Writes the service's audit log events. Writers put the process name and id ahead of their texts,
 * reorder the arguments by message id and write them under the current process's SID; write_event,
 * write_own_event and audit_critical_error log failures at debug level and never rethrow them.
 * Config changes name the caller from a caller_identity_provider, or the service itself when none
 * is given, and can be built early as a prepared_audit_event and queued later.
 * get_audit_function_for_ulvo_service binds every writer to its fixed event id in one
 * audit_functions record.
 */
#include "updates_management/update_audit.h"

#include <exception>
#include <utility>

#include "audit_log/audit_arguments.h"
#include "audit_log/audit_log.h"
#include "common/security.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "updates_management/details/exception_text.h"

namespace management::updates {

namespace {

void log_write_failure(const std::exception& e) {
    ULVO_LOG(debug) << L"Can't write an event to the audit log. Error: " << details::exception_text(e);
}

// The service's own program name and id, for the events of its own work.
std::pair<std::wstring, std::uint32_t> own_process() {
    const std::uint32_t pid = platform::current_process_id();
    return {security::get_process_name(pid), pid};
}

// Every event here is written under the service process's own SID, whatever process name the
// arguments carry; a failure anywhere, including the SID lookup, is logged and swallowed.
void write_event(std::uint32_t message_id, std::vector<std::wstring> arguments) {
    try {
        const std::wstring sid = security::get_current_process_sid();
        audit_log::details::write_event_message(
            message_id, true, sid, audit_log::details::reposition_arguments(std::move(arguments), message_id));
    } catch (const std::exception& e) {
        log_write_failure(e);
    }
}

}  // namespace

caller_identity get_own_process_identity() {
    ULVO_TRACE_SCOPE("management::updates::get_own_process_identity");
    // SID and session come from the current process, name and pid from own_process.
    const auto [sid, session] = security::get_current_process_sid_and_session_id();
    const auto [name, pid] = own_process();
    return caller_identity{sid, pid, name, session};
}

prepared_audit_event::prepared_audit_event(std::uint32_t message_id, std::wstring sid, std::vector<std::wstring> strings)
    : message_id_(message_id), sid_(std::move(sid)), strings_(std::move(strings)) {}

// Writes the stored message id, SID and already reordered strings as they are; unlike the other
// writers it lets a failure reach the caller.
void prepared_audit_event::queue() const {
    audit_log::details::write_event_message(message_id_, true, sid_, strings_);
}

namespace details {

// Puts the process name and decimal id before the texts: ("svc", 42, {"a", "b"}) gives {"svc",
// "42", "a", "b"}.
std::vector<std::wstring> make_event_arguments(const std::wstring& process_name, std::uint32_t process_id,
                                               std::initializer_list<std::wstring> texts) {
    std::vector<std::wstring> arguments{process_name, std::to_wstring(process_id)};
    arguments.insert(arguments.end(), texts.begin(), texts.end());
    return arguments;
}

}  // namespace details

// With no texts the argument list is empty, so no process name or id is added.
void write_audit_event_message(std::uint32_t message_id) {
    ULVO_TRACE_SCOPE("management::updates::write_audit_event_message");
    write_event(message_id, {});
}

void write_audit_event_message(std::uint32_t message_id, const std::wstring& process_name, std::uint32_t process_id,
                               const std::wstring& text) {
    ULVO_TRACE_SCOPE("management::updates::write_audit_event_message");
    write_event(message_id, details::make_event_arguments(process_name, process_id, {text}));
}

void write_audit_event_message(std::uint32_t message_id, const std::wstring& process_name, std::uint32_t process_id,
                               const std::wstring& text1, const std::wstring& text2) {
    ULVO_TRACE_SCOPE("management::updates::write_audit_event_message");
    write_event(message_id, details::make_event_arguments(process_name, process_id, {text1, text2}));
}

// Raises an alert rather than an event, passing the current session id as int; the single message
// is reordered by message id like event arguments.
void audit_critical_error(std::uint32_t message_id, const std::wstring& message) {
    ULVO_TRACE_SCOPE("management::updates::audit_critical_error");
    try {
        const auto [sid, session] = security::get_current_process_sid_and_session_id();
        audit_log::details::raise_alert(message_id, static_cast<int>(session), true, sid,
                                        audit_log::details::reposition_arguments({message}, message_id));
    } catch (const std::exception& e) {
        log_write_failure(e);
    }
}

void audit_av_bases_are_up_to_date(std::uint32_t message_id) {
    ULVO_TRACE_SCOPE("management::updates::audit_av_bases_are_up_to_date");
    write_audit_event_message(message_id);
}

namespace {

// An event of the service's own work with texts. The program name is resolved inside the guard: a
// failure there is as harmless to the update as any other audit failure.
template <class... Texts>
void write_own_event(std::uint32_t message_id, const Texts&... texts) {
    // The pack must match an overload of write_audit_event_message, so one or two texts are
    // accepted.
    try {
        const auto [name, pid] = own_process();
        write_audit_event_message(message_id, name, pid, texts...);
    } catch (const std::exception& e) {
        log_write_failure(e);
    }
}

}  // namespace

void audit_av_bases_were_updated(std::uint32_t message_id, const std::wstring& task_id, const std::wstring& version) {
    ULVO_TRACE_SCOPE("management::updates::audit_av_bases_were_updated");
    write_own_event(message_id, task_id, version);
}

void audit_av_bases_update_failed(std::uint32_t message_id, const std::wstring& task_id, const std::wstring& message) {
    ULVO_TRACE_SCOPE("management::updates::audit_av_bases_update_failed");
    write_own_event(message_id, task_id, message);
}

void audit_start_av_bases_rollback(std::uint32_t message_id, const std::wstring& current_version,
                                   const std::wstring& target_version) {
    ULVO_TRACE_SCOPE("management::updates::audit_start_av_bases_rollback");
    write_own_event(message_id, current_version, target_version);
}

void audit_finish_av_bases_rollback(std::uint32_t message_id, const std::wstring& target_version) {
    ULVO_TRACE_SCOPE("management::updates::audit_finish_av_bases_rollback");
    write_own_event(message_id, target_version);
}

void audit_av_bases_rollback_error(std::uint32_t message_id, const std::wstring& message) {
    ULVO_TRACE_SCOPE("management::updates::audit_av_bases_rollback_error");
    write_own_event(message_id, message);
}

void audit_av_bases_update_start(std::uint32_t message_id, const std::wstring& task_id) {
    ULVO_TRACE_SCOPE("management::updates::audit_av_bases_update_start");
    write_own_event(message_id, task_id);
}

prepared_audit_event prepare_config_change(std::uint32_t message_id, const caller_identity_provider& caller,
                                           const std::wstring& before, const std::wstring& after) {
    ULVO_TRACE_SCOPE("management::updates::prepare_config_change");
    // An empty provider falls back to the service's own identity; an exception from the provider
    // or from that lookup reaches the caller, and session is not used in the event.
    const auto [sid, pid, name, session] = caller ? caller() : get_own_process_identity();
    (void)session;
    return prepared_audit_event(
        message_id, sid,
        audit_log::details::reposition_arguments(details::make_event_arguments(name, pid, {before, after}), message_id));
}

void audit_config_change(std::uint32_t message_id, const caller_identity_provider& caller, const std::wstring& before,
                         const std::wstring& after) {
    ULVO_TRACE_SCOPE("management::updates::audit_config_change");
    // Built and written at once, so failures propagate to the caller.
    prepare_config_change(message_id, caller, before, after).queue();
}

// Each member binds one fixed event id to its writer. caller is copied into the config-change
// lambda before the last lambda moves it, so both hold the same provider; swapping those two steps
// would leave the first with a moved-from one.
audit_functions get_audit_function_for_ulvo_service(caller_identity_provider caller) {
    ULVO_TRACE_SCOPE("management::updates::get_audit_function_for_ulvo_service");
    audit_functions record;
    record.audit_critical_error = [](const std::wstring& message) {
        audit_critical_error(critical_error_event_id, message);
    };
    record.audit_av_bases_are_up_to_date = [] { audit_av_bases_are_up_to_date(av_bases_are_up_to_date_event_id); };
    record.audit_av_bases_were_updated = [](const std::wstring& task_id, const std::wstring& version) {
        audit_av_bases_were_updated(av_bases_were_updated_event_id, task_id, version);
    };
    record.audit_av_bases_update_failed = [](const std::wstring& task_id, const std::wstring& message) {
        audit_av_bases_update_failed(av_bases_update_failed_event_id, task_id, message);
    };
    record.audit_start_av_bases_rollback = [](const std::wstring& current, const std::wstring& target) {
        audit_start_av_bases_rollback(start_av_bases_rollback_event_id, current, target);
    };
    record.audit_finish_av_bases_rollback = [](const std::wstring& target) {
        audit_finish_av_bases_rollback(finish_av_bases_rollback_event_id, target);
    };
    record.audit_av_bases_rollback_error = [](const std::wstring& message) {
        audit_av_bases_rollback_error(av_bases_rollback_error_event_id, message);
    };
    record.audit_config_change = [caller](const std::wstring& before, const std::wstring& after) {
        audit_config_change(config_change_event_id, caller, before, after);
    };
    record.audit_av_bases_update_start = [](const std::wstring& task_id) {
        audit_av_bases_update_start(av_bases_update_start_event_id, task_id);
    };
    record.prepare_config_change = [caller = std::move(caller)](const std::wstring& before, const std::wstring& after) {
        return prepare_config_change(config_change_event_id, caller, before, after);
    };
    return record;
}

}  // namespace management::updates
