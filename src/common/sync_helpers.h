// sync_helpers: events, waits and the background mode of a thread.
//
// Unnamed events live in this process; a named event "Local\<digits>" is a FIFO under the
// runtime directory's "events" folder, so another process (the worker, under its own account)
// can open it by name and wait on it. Every event starts non-signalled and is owned by a
// handle_holder; releasing the holder releases the event, and the creator of a named event
// removes its name then (a process that already opened it keeps a working handle).
//
// The functions keep no shared state and may be called from any thread; the events are the
// synchronisation. Failures are thrown through the exception thrower.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/critical_section.h"
#include "common/handle_holder.h"
#include "platform/event.h"
#include "common/security_attributes.h"
#include "platform/thread_mode.h"

namespace sync_helpers {

inline constexpr std::uint32_t infinite = 0xFFFFFFFF;
// Most handles one wait_any takes.
inline constexpr std::uint32_t maximum_wait_objects = 64;

// Where named events live: "<runtime directory>/events". Until a provider is installed the
// runtime directory is "/run/ulvo". The provider may be replaced at any time.
using runtime_directory_provider = std::function<std::wstring()>;
void set_runtime_directory_provider(runtime_directory_provider provider);
std::wstring get_named_event_directory();
// The service's events directory, opened once it was checked: while one is held, events are made,
// opened by name and stale ones removed through it alone, never by the directory's path. An
// invalid descriptor lets go of it.
void hold_named_event_directory(platform::unique_fd directory);

// Removes the name of every named event, so that what an ended process left behind goes away;
// the service calls it at start, before it creates events (handles already open keep working). A
// missing events directory holds nothing. Returns how many were removed; win32 exception for
// "DeleteFileW" when the directory cannot be read.
int remove_stale_named_events();

handle_holder create_basic_auto_reset_event();
handle_holder create_basic_manual_reset_event();
// win32 exception for "CreateEventW" when the system refuses.
handle_holder create_basic_event_object(bool manual_reset);

// A new manual-reset, non-signalled named event with a fresh name "Local\" + 1-20 digits, written
// to `name`. `attributes` are applied to the FIFO (null: only this account may open it); an events
// directory made here is then 0711, so the accounts they admit can reach the FIFO by name without
// listing the others. 5184 after 100 names that were all taken; win32 exception for
// "CreateEventW" otherwise.
handle_holder create_random_name_event(std::wstring& name, const security::security_attributes* attributes);
std::pair<handle_holder, std::wstring> create_random_name_event(const security::security_attributes* attributes);
// The same with the random sequence's seed given (0 counts as 1).
handle_holder _create_random_name_event(std::wstring& name, const security::security_attributes* attributes,
                                        std::uint64_t seed);

// Opens an existing named event for waiting, setting and resetting. win32 exception for
// "OpenEventW": 2 when there is no such event, 123 for a name that is not "Local\" + 1-20 digits,
// 6 when the name holds something else than an event.
handle_holder open_event_object(const std::wstring& name);
// The same for waiting only: set_event and reset_event on the handle fail with 5.
handle_holder open_event_for_sync(const std::wstring& name);

// 5185 for an empty holder; win32 exception for "SetEvent" / "ResetEvent".
void set_event(const handle_holder& event);
void reset_event(const handle_holder& event);
// Whether the event is signalled at this moment (a wait of zero time).
bool is_event_set(const handle_holder& event);
bool is_event_set(handle_t event);

// True when the handle is signalled within `timeout_ms` (infinite: no limit), false on time-out.
// 5185 for a null handle, 5186 for INVALID_HANDLE_VALUE (-1); win32 exception for
// "WaitForSingleObject" when the wait fails.
bool wait(handle_t handle, std::uint32_t timeout_ms);
// (true, index of the lowest signalled handle) or (false, 0xFFFFFFFF) on time-out, which also
// logs "Waiting was finished due timeout." at TRACE. 5189 for a null array or a count of 0 or
// above 64; win32 exception for "WaitForMultipleObjects" when the wait fails.
std::pair<bool, std::uint32_t> wait_any(const handle_t* handles, std::uint32_t count, std::uint32_t timeout_ms);

// Background mode (idle CPU and I/O class) for the calling thread while it lives; destroy it on
// the thread that made it.
class scoped_thread_background_priority {
public:
    scoped_thread_background_priority();
    ~scoped_thread_background_priority();
    scoped_thread_background_priority(const scoped_thread_background_priority&) = delete;
    scoped_thread_background_priority& operator=(const scoped_thread_background_priority&) = delete;

private:
    platform::thread_mode previous_;
};

}  // namespace sync_helpers
