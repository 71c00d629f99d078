// The audit log: the system's audit events and alerts, carried to the product's platform event
// library, else to the system log (syslog), else to the developer log (and, for the service, to
// its standard error).
//
// Callers only copy their arguments onto a queue; one background thread writes them, one at a
// time and in the order they were queued, trying the three sinks in that order until one takes the
// item. What a sink refuses is logged at DEBUG and never reaches the caller. An event of a type
// that the audit level (registry value AuditLevel) filters out is written nowhere. No sink waits
// for a reader (a system log that does not read passes its items on), and the queue is bounded:
// what comes while it is full is dropped and counted in one WARN line.
//
// The audit log is one object per process. Any thread may call any function at any time;
// initialization and uninitialization may alternate any number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace audit_log {

// Where an event goes that neither the platform event library nor the system log takes: always
// to the developer log (which is off by default); for the service also to its standard error, as
// one line of the event's text, so that an event reaches the administrator on a host without a
// syslog daemon (under systemd, standard error is the journal). A command-line client keeps its
// standard error for its own errors.
enum class unsent_events { developer_log, developer_log_and_standard_error };

// Loads the sinks for the event source `source_name` and starts the queue. A second call without
// uninitialize_audit_logging changes nothing ("Audit logging has been initialized already.").
void initialize_audit_logging(const std::wstring& source_name,
                              unsent_events unsent = unsent_events::developer_log);

// Stops taking items (later ones are dropped: "Audit log is not initialized."), waits until every
// item queued before has been written, ends the writer thread and releases the sinks. A caller
// queueing at that very moment may be left to do the waiting instead, before its call returns.
// Does nothing but log when the audit log is not initialized.
void uninitialize_audit_logging();

// "Basewellsvc".
std::wstring get_event_source_name();

// Queues the critical-error alert 0xC1000093 with `strings` (one: the failure's description)
// placed for that id. The session id is not passed on (the alert goes without one). Errors of
// placing the strings (5119, 5120) reach the caller.
void raise_critical_error(std::uint32_t session_id, const std::wstring& sid, const std::vector<std::wstring>& strings);
// The same with the one description.
void raise_critical_error(std::uint32_t session_id, const std::wstring& sid, const std::wstring& message);

namespace details {

// Queues an event. `sid` is a SID's text form, empty for the user of this process; `params` are
// the insertion strings already placed for the id (reposition_arguments). Returns at once.
void write_event_message(unsigned message_id, bool audit_flag, const std::wstring& sid,
                         const std::vector<std::wstring>& params);

// Queues an alert; the session id is handed on only with `has_session_id` set.
void raise_alert(unsigned message_id, int session_id, bool has_session_id, const std::wstring& sid,
                 const std::vector<std::wstring>& params);

using work_item = std::function<void()>;

// A queue of work items.
class logging_items_processor_interface {
public:
    virtual ~logging_items_processor_interface();
    virtual void process_item(work_item item) = 0;
};

// Hands the item to the current queue; drops it (DEBUG "Audit log is not initialized.") when the
// audit log is not initialized.
void push_item_to_logging_queue(work_item item);

// Items a queue holds at most, the one being written included.
inline constexpr std::size_t max_queued_audit_items = 10000;

// A queue with its own writer thread. Its destruction waits until every queued item has run. An
// item beyond max_queued_audit_items is dropped; when the queue has drained, one WARN line "The
// audit queue was full: N items were dropped." counts them.
// REQUIRES: destroyed on a thread other than its writer thread.
std::unique_ptr<logging_items_processor_interface> make_items_processor();

// Tests only: the file name (or path) of the platform event library that the next initialization
// loads; an empty name restores "libDoDuvOri.so".
void set_event_library_name_for_tests(const std::string& name);

}  // namespace details
}  // namespace audit_log
