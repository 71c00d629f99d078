/*
 * Wraps platform event objects and descriptors in handle-style calls: creating unnamed or randomly
 * named events, opening named ones, setting, resetting and waiting on them. Each event lives in a
 * shared pointer behind a registered object handle; a handle_holder drops the registration, and
 * the last shared reference closes the event's descriptor. Named events are FIFOs in an events
 * directory under a runtime directory supplied by a replaceable provider, or reached through a
 * held directory descriptor when one is set. provider_mutex guards both the provider and that held
 * descriptor, which callers copy out so it stays open while they use it.
 */
#include "common/sync_helpers.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/files.h"
#include "platform/wait.h"
#include "platform/waitable.h"

using common::app_error;

namespace sync_helpers {
namespace {

// Number of random names tried before _create_random_name_event gives up with an application
// error.
constexpr int max_name_attempts = 100;
constexpr std::wstring_view name_prefix = L"Local\\";
// A 64-bit value has at most 20 decimal digits (18446744073709551615), so every name the generator
// writes passes fifo_name_of.
constexpr std::size_t max_name_digits = 20;

std::mutex provider_mutex;
// An empty provider makes get_named_event_directory use its default path; both reading and
// replacing happen under provider_mutex.
runtime_directory_provider& provider() {
    static runtime_directory_provider instance;
    return instance;
}

std::shared_ptr<const platform::unique_fd>& held_directory() {  // guarded by provider_mutex
    static std::shared_ptr<const platform::unique_fd> instance;
    return instance;
}

// Returns a copy of the shared pointer, so the directory descriptor stays open for the caller even
// if hold_named_event_directory replaces it meanwhile.
std::shared_ptr<const platform::unique_fd> held_event_directory() {
    std::lock_guard<std::mutex> lock(provider_mutex);
    return held_directory();
}

// The event's descriptor is closed by close_handle after the event is gone, so a failed close
// ends the process with the same FATAL line as every other handle. This runs when the last
// reference goes: a wait in progress keeps the event, and its descriptor, until it returns.
void destroy_event(platform::event* event) noexcept {
    // The descriptor is taken out before the delete so the event's destructor does not close it;
    // close_handle then closes it once.
    const int fd = event->release_descriptor();
    delete event;
    close_handle(fd);
}

void release_event(handle_t handle) noexcept { release_object_handle(handle, handle_kind::event); }

handle_holder hold(std::unique_ptr<platform::event> event) {
    // Ownership moves into a shared pointer whose deleter is destroy_event; releasing the holder
    // drops only the registration, and the event lasts while any other reference remains.
    std::shared_ptr<platform::event> shared(event.get(), destroy_event);
    event.release();
    return handle_holder(register_object_handle(handle_kind::event, std::move(shared)), release_event);
}

// The event behind a holder, or nullptr (with the last error 6) for anything else.
std::shared_ptr<platform::event> event_of(const handle_holder& holder) noexcept {
    return find_object<platform::event>(holder.get(), handle_kind::event);
}

std::string to_hex(handle_t handle) {
    char text[24];
    // A 64-bit value needs at most 16 hex digits plus the terminator, well inside the 24-byte
    // buffer.
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(handle));
    return text;
}

// The FIFO's file name for a valid event name, or an empty string.
std::string fifo_name_of(const std::wstring& name) {
    if (name.size() <= name_prefix.size() || name.size() > name_prefix.size() + max_name_digits ||
        name.compare(0, name_prefix.size(), name_prefix) != 0) {
        return {};
    }
    std::string digits;
    for (std::size_t i = name_prefix.size(); i < name.size(); ++i) {
        if (name[i] < L'0' || name[i] > L'9') return {};
        // Only ASCII digits reach here, so the narrowing cast keeps each character.
        digits.push_back(static_cast<char>(name[i]));
    }
    return digits;
}

std::string events_directory_path() { return string_conversion::wide_to_utf8(get_named_event_directory()); }

handle_holder open_named_event(const std::wstring& name, std::uint32_t access) {
    ULVO_TRACE_SCOPE("sync_helpers::open_event_object");
    // Only the names this system makes are accepted, so no '/' or ".." ever reaches a path.
    const std::string fifo_name = fifo_name_of(name);
    std::unique_ptr<platform::event> event;
    // An invalid name sets the last error and leaves event null, so the throw below reports it
    // like a failed open.
    if (fifo_name.empty()) {
        win32::set_last_error(win32::error_invalid_name);
    } else {
        const std::shared_ptr<const platform::unique_fd> held = held_event_directory();
        // With a held directory the FIFO is reached through its descriptor; otherwise by the path
        // built from the current provider.
        event = platform::event::open_fifo(held ? platform::path_through_descriptor(held->get(), fifo_name)
                                                : events_directory_path() + "/" + fifo_name,
                                           access);
    }
    if (!event) ULVO_THROW(win32::exception("OpenEventW"), L"Could not get an event's handle. Name: ", name);
    return hold(std::move(event));
}

// Maps handles to the objects a platform wait polls, holding each event for the wait's length.
// Descriptors are waited on as they are.
class wait_objects {
public:
    // False (with the last error 6) when a handle is 0, -1, or not a live event.
    bool assign(const handle_t* handles, std::uint32_t count) noexcept {
        for (std::uint32_t i = 0; i < count; ++i) {
            const handle_t handle = handles[i];
            if (is_object_handle(handle)) {
                // The shared pointer kept in events_ holds the event, and so its descriptor, until
                // this wait_objects is destroyed.
                events_[i] = find_object<platform::event>(handle, handle_kind::event);
                if (!events_[i]) return false;
                objects_[i] = events_[i].get();
            } else if (handle > 0 && handle <= 0x7FFFFFFF) {
                descriptors_[i].set_descriptor(static_cast<int>(handle));
                objects_[i] = &descriptors_[i];
            } else {
                win32::set_last_error(win32::error_invalid_handle);
                return false;
            }
        }
        return true;
    }
    // Meaningful only after assign returned true and while this object lives, since the entries
    // point into its own arrays.
    platform::waitable* const* data() const noexcept { return objects_.data(); }

private:
    std::array<platform::waitable*, maximum_wait_objects> objects_{};
    std::array<std::shared_ptr<platform::event>, maximum_wait_objects> events_;
    std::array<platform::descriptor_waitable, maximum_wait_objects> descriptors_;
};

}  // namespace

void set_runtime_directory_provider(runtime_directory_provider new_provider) {
    std::lock_guard<std::mutex> lock(provider_mutex);
    provider() = std::move(new_provider);
}

std::wstring get_named_event_directory() {
    std::wstring runtime_directory;
    {
        std::lock_guard<std::mutex> lock(provider_mutex);
        // Read under the lock so a concurrent set_runtime_directory_provider cannot replace the
        // function during the call.
        runtime_directory = provider() ? provider()() : std::wstring(L"/run/ulvo");
    }
    while (runtime_directory.size() > 1 && runtime_directory.back() == L'/') runtime_directory.pop_back();
    return runtime_directory + L"/events";
}

void hold_named_event_directory(platform::unique_fd directory) {
    std::shared_ptr<const platform::unique_fd> held;
    // An invalid descriptor leaves held empty, which clears any held directory and sends later
    // lookups back to paths.
    if (directory) held = std::make_shared<const platform::unique_fd>(std::move(directory));
    std::lock_guard<std::mutex> lock(provider_mutex);
    // The previous value ends up in held, which is destroyed after the lock since the lock was
    // declared later; the old descriptor closes when its last user drops it.
    held_directory().swap(held);
}

int remove_stale_named_events() {
    ULVO_TRACE_SCOPE("sync_helpers::remove_stale_named_events");
    const std::string path = events_directory_path();
    const std::shared_ptr<const platform::unique_fd> held = held_event_directory();
    platform::unique_fd opened;
    if (!held) {
        opened = platform::open_directory(path);
        if (!opened.valid()) {
            // A missing directory holds no FIFOs, so 0 is returned instead of an error.
            if (win32::get_last_error() == win32::error_file_not_found) return 0;
            ULVO_THROW(win32::exception("DeleteFileW"), L"Could not open the events directory ", path);
        }
    }
    // A negative count means the directory could not be listed.
    const int removed = platform::remove_event_fifos(held ? held->get() : opened.get());
    if (removed < 0) ULVO_THROW(win32::exception("DeleteFileW"), L"Could not list the events directory ", path);
    ULVO_LOG(debug) << L"Stale event objects removed: " << removed;
    return removed;
}

handle_holder create_basic_auto_reset_event() {
    ULVO_TRACE_SCOPE("sync_helpers::create_basic_auto_reset_event");
    return create_basic_event_object(false);
}

handle_holder create_basic_manual_reset_event() {
    ULVO_TRACE_SCOPE("sync_helpers::create_basic_manual_reset_event");
    return create_basic_event_object(true);
}

handle_holder create_basic_event_object(bool manual_reset) {
    ULVO_TRACE_SCOPE("sync_helpers::create_basic_event_object");
    std::unique_ptr<platform::event> event = platform::event::create_unnamed(manual_reset);
    if (!event) ULVO_THROW(win32::exception("CreateEventW"), L"Could not create event object.");
    return hold(std::move(event));
}

handle_holder create_random_name_event(std::wstring& name, const security::security_attributes* attributes) {
    ULVO_TRACE_SCOPE("sync_helpers::create_random_name_event");
    // The steady clock's tick count seeds the name sequence; a fixed seed passed to
    // _create_random_name_event repeats the same sequence.
    const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return _create_random_name_event(name, attributes, seed);
}

std::pair<handle_holder, std::wstring> create_random_name_event(const security::security_attributes* attributes) {
    std::wstring name;
    handle_holder event = create_random_name_event(name, attributes);
    return {std::move(event), std::move(name)};
}

handle_holder _create_random_name_event(std::wstring& name, const security::security_attributes* attributes,
                                        std::uint64_t seed) {
    ULVO_TRACE_SCOPE("sync_helpers::_create_random_name_event");
    const std::shared_ptr<const platform::unique_fd> held = held_event_directory();
    const platform::unique_fd opened =
        held ? platform::unique_fd()
             : platform::open_event_directory(events_directory_path(), attributes != nullptr ? 0711 : 0700);
    const platform::unique_fd& directory = held ? *held : opened;
    if (!directory.valid()) ULVO_THROW(win32::exception("CreateEventW"), L"Could not create an event object");

    // An xorshift state of zero would stay zero forever, so a zero seed becomes 1.
    std::uint64_t x = seed == 0 ? 1 : seed;
    for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
        // One xorshift step with a multiplied output; each attempt draws a fresh value whose
        // decimal form is the FIFO name.
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        x *= 0x2545F4914F6CDD1DULL;
        const std::string digits = std::to_string(x);

        platform::event::create_status status{};
        std::unique_ptr<platform::event> event = platform::event::create_fifo(directory.get(), digits, status);
        // A clash with an existing FIFO costs one attempt and draws the next name; any other
        // failure throws at once.
        if (status == platform::event::create_status::name_taken) continue;
        if (!event) ULVO_THROW(win32::exception("CreateEventW"), L"Could not create an event object");
        if (attributes != nullptr && !attributes->apply_to(event->wait_descriptor())) {
            // Saved because destroying the event to remove its FIFO may overwrite the last error
            // the exception reports.
            const std::uint32_t error = win32::get_last_error();
            event.reset();  // removes the FIFO again
            win32::set_last_error(error);
            ULVO_THROW(win32::exception("CreateEventW"), L"Could not create an event object");
        }

        const std::wstring event_name = std::wstring(name_prefix) + string_conversion::utf8_to_wide(digits);
        handle_holder holder = hold(std::move(event));
        ULVO_LOG(trace) << L"Event object was created with name: " << event_name;
        ULVO_LOG(trace) << L"Event object handle: " << to_hex(holder.get());
        // name is written only on success, so a throw leaves the caller's string as it was.
        name = event_name;
        return holder;
    }
    common::throw_application_error(app_error::event_create_failed,
                                    L"Could not create an event object. Max number of attempts was reached.");
}

handle_holder open_event_object(const std::wstring& name) {
    // Opened for waiting and for setting or resetting; open_event_for_sync asks for waiting only.
    return open_named_event(name, platform::event_synchronize | platform::event_modify_state);
}

handle_holder open_event_for_sync(const std::wstring& name) {
    ULVO_TRACE_SCOPE("sync_helpers::open_event_for_sync");
    return open_named_event(name, platform::event_synchronize);
}

void set_event(const handle_holder& holder) {
    ULVO_TRACE_SCOPE("sync_helpers::set_event");
    // A zero holder is an application error; a non-event handle or a failed set is reported
    // through the last error.
    if (holder.get() == 0) common::throw_application_error(app_error::null_event);
    const std::shared_ptr<platform::event> event = event_of(holder);
    if (event == nullptr || !event->set()) ULVO_THROW(win32::exception("SetEvent"), L"Could not trigger event");
}

void reset_event(const handle_holder& holder) {
    ULVO_TRACE_SCOPE("sync_helpers::reset_event");
    if (holder.get() == 0) common::throw_application_error(app_error::null_event);
    const std::shared_ptr<platform::event> event = event_of(holder);
    if (event == nullptr || !event->reset()) ULVO_THROW(win32::exception("ResetEvent"), L"Could not reset event");
}

bool is_event_set(const handle_holder& holder) { return is_event_set(holder.get()); }

bool is_event_set(handle_t event) {
    ULVO_TRACE_SCOPE("sync_helpers::is_event_set");
    // A zero timeout turns the wait into a poll of the current state.
    return wait(event, 0);
}

bool wait(handle_t handle, std::uint32_t timeout_ms) {
    ULVO_TRACE_SCOPE("sync_helpers::wait");
    // Zero and invalid_handle_value are refused with distinct application errors before any
    // lookup.
    if (handle == 0) common::throw_application_error(app_error::null_event);
    if (handle == invalid_handle_value) common::throw_application_error(app_error::invalid_event_handle);
    wait_objects objects;
    platform::wait_result result{};
    if (objects.assign(&handle, 1)) result = platform::wait_any(objects.data(), 1, timeout_ms);
    if (result.outcome == platform::wait_result::status::failed) {
        ULVO_THROW(win32::exception("WaitForSingleObject"), L"Waiting is failed");
    }
    return result.outcome == platform::wait_result::status::signalled;
}

std::pair<bool, std::uint32_t> wait_any(const handle_t* handles, std::uint32_t count, std::uint32_t timeout_ms) {
    ULVO_TRACE_SCOPE("sync_helpers::wait_any");
    // The wait_objects arrays hold maximum_wait_objects entries, so a larger count is refused
    // here.
    if (handles == nullptr || count == 0 || count > maximum_wait_objects)
        common::throw_application_error(app_error::invalid_handle_array);
    wait_objects objects;
    platform::wait_result result{};
    if (objects.assign(handles, count)) result = platform::wait_any(objects.data(), count, timeout_ms);
    switch (result.outcome) {
        case platform::wait_result::status::signalled:
            // index is the position in handles of the signalled entry.
            return {true, static_cast<std::uint32_t>(result.index)};
        case platform::wait_result::status::timed_out:
            ULVO_LOG(trace) << L"Waiting was finished due timeout.";
            // A timeout is not an error: it returns false with 0xFFFFFFFF as the index.
            return {false, 0xFFFFFFFF};
        case platform::wait_result::status::failed:
            break;
    }
    ULVO_THROW(win32::exception("WaitForMultipleObjects"), L"Waiting is failed");
}

scoped_thread_background_priority::scoped_thread_background_priority() {
    ULVO_TRACE_SCOPE("sync_helpers::scoped_thread_background_priority::scoped_thread_background_priority");
    // The state returned by begin_background_mode is kept so the destructor restores exactly it.
    previous_ = platform::begin_background_mode();
}

scoped_thread_background_priority::~scoped_thread_background_priority() {
    ULVO_TRACE_SCOPE("sync_helpers::scoped_thread_background_priority::~scoped_thread_background_priority");
    platform::end_background_mode(previous_);
}

}  // namespace sync_helpers
