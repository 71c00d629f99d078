/*
 * Runs the update service's tasks: each task is a storage row created as queued, handed to
 * task_runner as a closure, marked running with a new cancel event, run under run_mutex, and ended
 * in a final state. enqueue_task limits how many tasks wait at once; start_task lowers that count
 * and drops the task from queued_updates; run_task always releases the cancel entry and marks the
 * task failed unless its body already ended it. A final state that cannot be written goes into
 * kept_final_states. record_final_state retries those first, and the readers lay them over the
 * stored row. In a row, field 1 is the state, 2 the start time and 3 the finish time, in seconds.
 */
#include "updates_management/update_tasks.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "common/on_exit.h"
#include "common/security.h"
#include "common/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/storage_exception.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/settings_texts.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {
namespace {

common::application_exception application_error(int code) {
    return common::application_exception(common::make_application_error_code(code));
}

// The three final states: update_task_info refuses to leave them (5422), and record_final_state
// and write_kept_final_states never overwrite them.
bool is_final(task_state_t state) {
    return state == task_state_t::completed || state == task_state_t::canceled || state == task_state_t::failed;
}

// A named manual-reset event that the worker account may open by its name and wait on.
task_cancel_entry create_cancel_entry() {
    task_cancel_entry entry;
    // The event is made inside the callback, while the attributes are valid; the entry receives
    // both the event and the random name it was created under.
    security::process_sec_attributes_for_network_service_event_sync(
        [&entry](const security::access_list_attributes& attributes) {
            entry.cancel_event = sync_helpers::create_random_name_event(entry.cancel_event_name, &attributes);
        });
    return entry;
}

}  // namespace

std::wstring get_task_name_by_type(task_type_t type) {
    ULVO_TRACE_SCOPE("management::updates::details::get_task_name_by_type");
    switch (type) {
        case task_type_t::update: return L"Update";
        case task_type_t::rollback: return L"Rollback update";
    }
    // A type value outside both cases falls out of the switch and ends here with 5427.
    ULVO_THROW(application_error(5427), L"Task type: ", static_cast<std::uint32_t>(type));
}

task_info_t create_new_task_info(task_type_t type) {
    ULVO_TRACE_SCOPE("management::updates::details::create_new_task_info");
    // The task starts queued with both times 0; callers use the id that storage->create returns.
    return task_info_t{0, task_state_t::queued, 0, 0, type};
}

std::int64_t update_service_impl::now_seconds() const {
    // Whole seconds since 1970, taken from the member clock() rather than the system clock
    // directly.
    return static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(clock()));
}

std::int64_t update_service_impl::start_update_task() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_task");
    return enqueue_update(get_current_update_source_parameters());
}

std::int64_t update_service_impl::start_update_task_for_users() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_task_for_users");
    const updater::update_source_parameters params = get_current_update_source_parameters();
    std::lock_guard lock(tasks_mutex);
    // A request whose source equals that of an update still waiting gets that task's id and no new
    // task. The search runs in reverse order, so with two matching tasks the last entry is
    // returned.
    for (auto waiting = queued_updates.rbegin(); waiting != queued_updates.rend(); ++waiting) {
        if (waiting->second == params) {
            ULVO_LOG(trace) << L"Update task " << waiting->first << L" waits already with the same source";
            return waiting->first;
        }
    }
    return enqueue_update(params);
}

std::int64_t update_service_impl::enqueue_update(const updater::update_source_parameters& params) {
    std::lock_guard lock(tasks_mutex);
    // The entry lives until start_task or cancel_task erases it, so only tasks that have not
    // started can be reused.
    const std::int64_t task_id =
        enqueue_task(task_type_t::update, [this, params](std::int64_t id) { run_update_task(id, params); });
    // The runner cannot start the task before the lock is given back.
    queued_updates.emplace(task_id, params);
    return task_id;
}

std::int64_t update_service_impl::start_update_version_change_task(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::start_update_version_change_task");
    // Rollbacks are not put into queued_updates, so start_update_task_for_users never reuses one.
    return enqueue_task(task_type_t::rollback,
                        [this, package_id](std::int64_t task_id) { run_rollback_task(task_id, package_id); });
}

std::int64_t update_service_impl::enqueue_task(task_type_t type, task_body body) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::enqueue_task");
    // The name is looked up before the lock, so an unknown type throws before anything is counted
    // or stored.
    std::wstring task_name = get_task_name_by_type(type);
    std::int64_t task_id = 0;
    std::lock_guard lock(tasks_mutex);
    // Each waiting task holds a row and a closure until it runs, and tasks run one at a time.
    if (queued_task_count >= max_queued_tasks) {
        // For example, with max_queued_tasks 3 and three tasks waiting, a fourth throws 5483
        // before any row is created.
        ULVO_THROW(application_error(5483), L"Tasks waiting: ", queued_task_count);
    }
    task_id = storage->create(create_new_task_info(type));
    ++queued_task_count;
    // If task_runner.enqueue_task throws, this undoes the count. dismiss() keeps the count once
    // the closure is queued; start_task lowers it when the task starts.
    common::on_exit not_queued([this] { --queued_task_count; });
    task_runner.enqueue_task([this, task_id, body = std::move(body), task_name = std::move(task_name)] {
        run_task(task_id, body, task_name);
    });
    not_queued.dismiss();
    return task_id;
}

void update_service_impl::run_task(std::int64_t task_id, const task_body& body, const std::wstring& task_name) {
    // The entry goes however the closure ends, so the event's descriptor and FIFO live no longer
    // than the task.
    const common::on_exit release([this, task_id] { release_task_cancel_entry(task_id); });
    try {
        // false: the task was canceled while it waited, or its cancel event could not be made and
        // start_task already failed it.
        if (!start_task(task_id)) return;
    } catch (const std::exception& e) {
        // A task that cannot be marked running (a full disk) is not run, but it must still end.
        ULVO_LOG(error) << task_name << L" " << task_id
                        << L" could not start: " << string_conversion::utf8_to_wide_lenient(e.what());
        record_final_state(task_id, task_state_t::failed);
        return;
    }
    try {
        // run_mutex covers both the body and the cleanup of old tasks, so no two of these overlap.
        // The cleanup runs only after a body that returned normally.
        std::lock_guard lock(run_mutex);
        body(task_id);
        remove_information_about_old_tasks();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << task_name << L" failed: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
    // A body that failed before it ended its task leaves the task failed; one that ended it keeps
    // its state.
    record_final_state(task_id, task_state_t::failed);
}

void update_service_impl::record_final_state(std::int64_t task_id, task_state_t state) noexcept {
    // Earlier unwritten states are retried first, so they reach storage no later than this one.
    write_kept_final_states();
    std::int64_t finish_time = 0;
    try {
        finish_time = now_seconds();
        std::lock_guard lock(tasks_mutex);
        if (kept_final_states.count(task_id) != 0) return;  // ended already; its state is kept
        task_info_t row = storage->get_item<task_info_t>(task_id);
        // A row the body already ended keeps its state, so the failed state that run_task passes
        // changes only a task still running.
        if (is_final(std::get<1>(row))) return;
        ULVO_LOG(trace) << L"Switching update task state from " << std::get<1>(row) << L" to " << state;
        std::get<1>(row) = state;
        std::get<3>(row) = finish_time;
        storage->update(row);
        return;
    } catch (const persistence::not_exist_value_exception& e) {
        ULVO_LOG(error) << L"Task " << task_id << L" has no row to end: " << string_conversion::utf8_to_wide_lenient(e.what());
        return;
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"The final state of task " << task_id << L" could not be written; it is kept until a later "
                        << L"write succeeds: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
    // Reached only after a general failure. finish_time holds the time of the first attempt, or 0
    // if now_seconds() itself threw.
    try {
        std::lock_guard lock(tasks_mutex);
        // emplace leaves an entry already kept for this id as it is.
        kept_final_states.emplace(task_id, kept_final_state{state, finish_time});
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"The final state of task " << task_id << L" could not be kept: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

void update_service_impl::write_kept_final_states() noexcept {
    try {
        std::lock_guard lock(tasks_mutex);
        // The iterator advances only through erase or ++, so each entry is visited once per call.
        for (auto kept = kept_final_states.begin(); kept != kept_final_states.end();) {
            try {
                task_info_t row = storage->get_item<task_info_t>(kept->first);
                // A row that is already final keeps its stored state; the kept one is dropped
                // anyway.
                if (!is_final(std::get<1>(row))) {
                    std::get<1>(row) = kept->second.state;
                    std::get<3>(row) = kept->second.finish_time;
                    storage->update(row);
                    ULVO_LOG(info) << L"The kept final state of task " << kept->first << L" was written";
                }
                kept = kept_final_states.erase(kept);
            } catch (const persistence::not_exist_value_exception&) {
                // The row is gone, so the kept state has nothing to apply to.
                kept = kept_final_states.erase(kept);
            } catch (const std::exception& e) {
                ULVO_LOG(debug) << L"The kept final state of task " << kept->first << L" is still not written: "
                                << string_conversion::utf8_to_wide_lenient(e.what());
                // Any other failure keeps the entry for the next call.
                ++kept;
            }
        }
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Kept final states could not be written: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

// The caller holds tasks_mutex, as every caller shown here does. The kept state is laid over the
// row only while the stored state is not final.
void update_service_impl::apply_kept_final_state(task_info_t& row) const {
    const auto kept = kept_final_states.find(std::get<0>(row));
    if (kept == kept_final_states.end() || is_final(std::get<1>(row))) return;
    std::get<1>(row) = kept->second.state;
    std::get<3>(row) = kept->second.finish_time;
}

bool update_service_impl::start_task(std::int64_t task_id) {
    {
        std::lock_guard lock(tasks_mutex);
        // Kept from going below zero.
        if (queued_task_count != 0) --queued_task_count;
        queued_updates.erase(task_id);
    }
    // cancel_task marks a queued task canceled in storage, and such a task is skipped here.
    if (get_task_state(task_id) == task_state_t::canceled) return false;
    // Made only now, so a waiting task holds no descriptor and no name in the events directory;
    // before any lock, since creating the FIFO touches the file system.
    task_cancel_entry entry;
    try {
        entry = create_cancel_entry();
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Could not create the cancel event of task " << task_id << L": "
                        << string_conversion::utf8_to_wide_lenient(e.what());
        // Ends the task failed here; run_task then finds no cancel entry to release.
        update_task_info(task_id, task_state_t::failed);
        return false;
    }
    std::lock_guard lock(tasks_mutex);
    // A second entry for the same id throws 5407. run_task catches it and records the task as
    // failed.
    if (!task_cancel_events.try_emplace(task_id, std::move(entry)).second) {
        ULVO_THROW(application_error(5407), L"Task id: ", task_id);
    }
    // Under the same lock as the entry: a cancel that sees the task running finds its event.
    update_task_info(task_id, task_state_t::running);
    return true;
}

void update_service_impl::release_task_cancel_entry(std::int64_t task_id) noexcept {
    try {
        task_cancel_entry released;
        {
            std::lock_guard lock(tasks_mutex);
            const auto found = task_cancel_events.find(task_id);
            // No entry exists when start_task returned false or threw before storing one.
            if (found == task_cancel_events.end()) return;
            // Moved out so that its destructor runs when this block ends, after the lock has been
            // released.
            released = std::move(found->second);
            task_cancel_events.erase(found);
        }
        // Closed outside the lock; the creator's release also removes the FIFO's name.
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to release the cancel event of task " << task_id << L": "
                        << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

void update_service_impl::cancel_task(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::cancel_task");
    ULVO_LOG(trace) << L"Canceling task " << task_id;
    std::lock_guard lock(tasks_mutex);
    task_info_t row = storage->get_item<task_info_t>(task_id);
    // The kept final state is laid over the row, so a task whose final write failed is not treated
    // as queued or running.
    apply_kept_final_state(row);
    const task_state_t state = std::get<1>(row);
    ULVO_LOG(trace) << L"State of the task " << task_id << L" is " << state;
    // A canceled waiting task stays in the runner and still counts in queued_task_count until
    // start_task skips it.
    if (state == task_state_t::queued) {
        std::get<3>(row) = now_seconds();
        std::get<1>(row) = task_state_t::canceled;
        storage->update(row);
        queued_updates.erase(task_id);
        return;
    }
    if (state == task_state_t::running) {
        const auto found = task_cancel_events.find(task_id);
        // A running task without an event throws 5406.
        if (found == task_cancel_events.end()) ULVO_THROW(application_error(5406), L"Task id: ", task_id);
        ULVO_LOG(trace) << L"Triggering cancel event for task " << task_id;
        // Only signals the event; the run itself decides how the task ends.
        sync_helpers::set_event(found->second.cancel_event);
        return;
    }
    // Canceling a task in a final state changes nothing.
    ULVO_LOG(trace) << L"Task " << task_id << L" is not running";
}

task_state_t update_service_impl::get_task_state(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_task_state");
    std::lock_guard lock(tasks_mutex);
    task_info_t row = storage->get_item<task_info_t>(task_id);
    apply_kept_final_state(row);
    const task_state_t state = std::get<1>(row);
    ULVO_LOG(trace) << L"State of the task " << task_id << L" is " << state;
    return state;
}

task_info_t update_service_impl::get_task_info(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_task_info");
    std::lock_guard lock(tasks_mutex);
    task_info_t row = storage->get_item<task_info_t>(task_id);
    apply_kept_final_state(row);
    return row;
}

std::vector<std::int64_t> update_service_impl::list_tasks() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::list_tasks");
    // The ids come from storage alone; kept final states add none.
    return storage->retrieve_ids<task_info_t>();
}

void update_service_impl::update_task_info(std::int64_t task_id, task_state_t state) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::update_task_info");
    std::lock_guard lock(tasks_mutex);
    task_info_t row = storage->get_item<task_info_t>(task_id);
    const task_state_t current = std::get<1>(row);
    if (is_final(current)) {
        ULVO_THROW(application_error(5422), L"current task state = ", current, L"; new task state = ", state);
    }
    ULVO_LOG(trace) << L"Switching update task state from " << current << L" to " << state;
    std::get<1>(row) = state;
    // For example, queued to running sets field 2, and running to completed sets field 3; a switch
    // back to queued sets neither time.
    if (state == task_state_t::running) {
        std::get<2>(row) = now_seconds();
    } else if (state != task_state_t::queued) {
        std::get<3>(row) = now_seconds();
    }
    storage->update(row);
}

}  // namespace management::updates::details
