/*
 * Keeps a queue of update and rollback tasks, each backed by a row in the task table and a closure
 * that task_runner_ runs one at a time. enqueue_task writes a queued row and hands run_task to the
 * runner. run_task marks the row running through start_task, which creates the task's cancel event
 * only then. It runs the body under the shared run mutex and then settles a final state.
 * tasks_mutex_ guards the waiting count, the queued update sources, the cancel events and
 * kept_final_states_, which holds final states the store refused; reads overlay them and each
 * later write attempt flushes them.
 */
#include "updates_management/update_tasks.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

#include "diag_core/on_exit.h"
#include "common/security.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/storage_exception.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/update_tables.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/settings_texts.h"
#include "updates_management/task_queue.h"

using common::app_error;

namespace management::updates::details {
namespace {

// Completed, canceled and failed are final: no writer here moves a row out of them, while queued
// and running may still change.
bool is_final(task_state_t state) {
    return state == task_state_t::completed || state == task_state_t::canceled || state == task_state_t::failed;
}

// A named manual-reset event that the worker account may open by its name and wait on.
task_cancel_entry create_cancel_entry() {
    task_cancel_entry entry;
    security::process_sec_attributes_for_network_service_event_sync(
        [&entry](const security::access_list_attributes& attributes) {
            // The event and its random name are made inside the callback, where the access-list
            // attributes handed to it are in reach; the name is stored in the entry beside the
            // event.
            entry.cancel_event = sync_helpers::create_random_name_event(entry.cancel_event_name, &attributes);
        });
    return entry;
}

}  // namespace

// Gives the name used in log lines; a value outside both enumerators throws invalid_task_type, so
// enqueue_task fails before it writes any row.
std::wstring get_task_name_by_type(task_type_t type) {
    ULVO_TRACE_SCOPE("management::updates::details::get_task_name_by_type");
    switch (type) {
        case task_type_t::update: return L"Update";
        case task_type_t::rollback: return L"Rollback update";
    }
    common::throw_application_error(app_error::invalid_task_type, L"Task type: ", static_cast<std::uint32_t>(type));
}

// A fresh row is queued with zeroed numeric fields; enqueue_task stores it and takes the id the
// storage returns.
task_info_t create_new_task_info(task_type_t type) {
    ULVO_TRACE_SCOPE("management::updates::details::create_new_task_info");
    return task_info_t{0, task_state_t::queued, 0, 0, type};
}

namespace {

// Column index of the finish time, used by the query_filter conditions of
// remove_information_about_old_tasks.
constexpr unsigned task_finish_time_column = 3;

// One day in the 100-ns ticks the pruning bounds are computed in, and ticks per second.
constexpr std::int64_t ticks_per_day = 864'000'000'000;
// Check: 86,400 seconds times 10,000,000 ticks per second gives the day constant above; dividing
// by ticks_per_second turns a tick count back into whole seconds.
constexpr std::int64_t ticks_per_second = 10'000'000;

using ticks = std::chrono::duration<std::int64_t, std::ratio<1, ticks_per_second>>;

}  // namespace

task_queue::task_queue(service_context context, std::function<void()> after_task,
                       start_failure_handler on_start_failure)
    : context_(std::move(context)), after_task_(std::move(after_task)), on_start_failure_(std::move(on_start_failure)) {}

task_queue::~task_queue() { stop(); }

void task_queue::stop() noexcept {
    // exchange lets the body run once, whether stop is called directly or from the destructor;
    // stopping_ is raised before any task is signaled.
    if (stopped_.exchange(true)) return;
    stopping_.store(true);
    try {
        {
            std::lock_guard lock(tasks_mutex_);
            // Every running task's cancel event is signaled before the runner is stopped; a
            // failure on one event is logged and the remaining events are still signaled.
            for (const auto& [task_id, entry] : task_cancel_events_) {
                try {
                    sync_helpers::set_event(entry.cancel_event);
                } catch (const std::exception& e) {
                    ULVO_LOG(error) << L"Failed to signal the cancel event of task " << task_id << L": "
                                    << exception_text(e);
                }
            }
        }
        ULVO_LOG(trace) << L"Stopping update runner...";
        task_runner_.stop();
        ULVO_LOG(trace) << L"Update runner stopped.";
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Stopping the update runner failed: " << exception_text(e);
    }
    // The last chance this run has; what still fails is settled by the next start.
    write_kept_final_states();
}

// Marks every row left queued or running as canceled, with the current time in seconds, in one
// update statement. If the store refuses that write, the same rows go into kept_final_states_
// instead, so reads report them canceled and the next record_final_state or stop writes them. A
// failure of that fallback read propagates to the caller.
void task_queue::cancel_tasks_left_by_earlier_run() {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::cancel_tasks_left_by_earlier_run");
    const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    try {
        // now is handed to the statement builder, which binds it as the finish time beside the
        // canceled, queued and running state values.
        context_.storage->execute_query_list(now, [](std::int64_t finish_time) {
            return persistence::details::statement_list{
                {"update update_management_task_info set task_state=?, task_finish_time=? where task_state in (?,?);",
                 {static_cast<std::int64_t>(task_state_t::canceled), finish_time,
                  static_cast<std::int64_t>(task_state_t::queued), static_cast<std::int64_t>(task_state_t::running)}}};
        });
        ULVO_LOG(info) << L"Tasks left queued or running by an earlier run were canceled: "
                       << context_.storage->get_internals().get_changes_count();
        return;
    } catch (const persistence::storage_exception& e) {
        // A full disk must not keep the service from serving its current package: the tasks end
        // in memory, and a later write (or the next start) stores it.
        ULVO_LOG(warn) << L"Tasks left queued or running by an earlier run could not be marked canceled: "
                       << exception_text(e);
    }
    std::lock_guard lock(tasks_mutex_);
    for (const task_info_t& row : context_.storage->filter_objects(persistence::query_filter<task_info_t>())) {
        const task_state_t state = field::task_state(row);
        // Rows already final keep their state; only queued and running ones get an in-memory
        // canceled state.
        if (state != task_state_t::queued && state != task_state_t::running) continue;
        kept_final_states_.emplace(field::id(row), kept_final_state{task_state_t::canceled, now});
    }
    ULVO_LOG(info) << L"Tasks left queued or running by an earlier run are canceled until their rows can be written: "
                   << kept_final_states_.size();
}

std::int64_t task_queue::enqueue_update(const updater::update_source_parameters& params, task_body body,
                                        bool join_waiting) {
    std::lock_guard lock(tasks_mutex_);
    // With join_waiting, the newest waiting update with equal source parameters is reused and no
    // row is made; start_task and cancel_task remove entries, so a started or canceled task is
    // never joined.
    if (join_waiting) {
        for (auto waiting = queued_updates_.rbegin(); waiting != queued_updates_.rend(); ++waiting) {
            if (waiting->second == params) {
                ULVO_LOG(trace) << L"Update task " << waiting->first << L" waits already with the same source";
                return waiting->first;
            }
        }
    }
    // enqueue_task throws when the waiting limit is reached or the type is unknown, and
    // queued_updates_ is then left untouched.
    const std::int64_t task_id = enqueue_task(task_type_t::update, std::move(body));
    // The runner cannot start the task before the lock is given back.
    queued_updates_.emplace(task_id, params);
    return task_id;
}

// Runs work at once and returns true when the shared run mutex is free; otherwise it queues a
// closure on the task runner that takes the mutex before running work, and returns false. The
// closure holds its own copy of the shared pointer, so the mutex lives as long as the queued work.
bool task_queue::run_now_or_after_running_task(const std::function<void()>& work) {
    const std::shared_ptr<std::mutex> run_mutex = context_.run_mutex;
    std::unique_lock lock(*run_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        task_runner_.enqueue_task([run_mutex, work] {
            std::lock_guard queued_lock(*run_mutex);
            work();
        });
        return false;
    }
    work();
    return true;
}

// Entries exist only between start_task and the end of run_task, so a task that is waiting or
// ended throws task_not_found.
const task_cancel_entry& task_queue::find_task_cancel_entry(std::int64_t task_id) {
    std::lock_guard lock(tasks_mutex_);
    const auto found = task_cancel_events_.find(task_id);
    if (found == task_cancel_events_.end())
        common::throw_application_error(app_error::task_not_found, L"Task id: ", task_id);
    // The entry stays until this task's closure ends, so the reference outlives the lock.
    return found->second;
}

// Deletes finished rows whose finish time is at least days old or at least one day ahead. Example:
// with days = 30 and the clock at T seconds, rows finished at or before T − 2,592,000 or at or
// after T + 86,400 go, and rows with finish time 0 stay.
void task_queue::remove_information_about_old_tasks(std::int64_t days) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::remove_information_about_old_tasks");
    std::lock_guard lock(tasks_mutex_);
    const std::int64_t now = std::chrono::duration_cast<ticks>(context_.clock().time_since_epoch()).count();
    // Both bounds are computed in ticks and then divided, so any fraction of a second is dropped.
    const std::int64_t older = (now - days * ticks_per_day) / ticks_per_second;
    const std::int64_t newer = (now + ticks_per_day) / ticks_per_second;

    // finish != 0 AND (finish <= older OR finish >= newer): unfinished tasks always stay.
    persistence::query_filter<task_info_t> filter;
    filter.set_cmp_op(persistence::not_equal).add_condition(task_finish_time_column, {0});
    filter.open_bracket();
    filter.set_cmp_op(persistence::less_or_equal).add_condition(task_finish_time_column, {older});
    filter.set_joiner(" OR ");
    filter.set_cmp_op(persistence::greater_or_equal).add_condition(task_finish_time_column, {newer});
    filter.close_bracket();
    context_.storage->remove(filter);
}

// Refuses a new task while max_queued_tasks already wait; otherwise it writes the queued row,
// counts it and queues run_task. The name is made before the lock, so an unknown type throws
// before any row exists.
std::int64_t task_queue::enqueue_task(task_type_t type, task_body body) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::enqueue_task");
    std::wstring task_name = get_task_name_by_type(type);
    std::int64_t task_id = 0;
    std::lock_guard lock(tasks_mutex_);
    // Each waiting task holds a row and a closure until it runs, and tasks run one at a time.
    if (queued_task_count_ >= context_.max_queued_tasks) {
        common::throw_application_error(app_error::task_queue_full, L"Tasks waiting: ", queued_task_count_);
    }
    task_id = context_.storage->create(create_new_task_info(type));
    ++queued_task_count_;
    // If handing the closure to the runner throws, the guard takes the count back down; dismiss
    // keeps it once the closure is queued.
    common::on_exit not_queued([this] { --queued_task_count_; });
    // The closure owns the body and the name; start_task lowers the waiting count when the closure
    // runs.
    task_runner_.enqueue_task([this, task_id, type, body = std::move(body), task_name = std::move(task_name)] {
        run_task(task_id, type, body, task_name);
    });
    not_queued.dismiss();
    return task_id;
}

// Runs on the runner's thread. Order: start_task (return when it says skip), the body under the
// run mutex, after_task_ only when the body returns normally, then record_final_state.
void task_queue::run_task(std::int64_t task_id, task_type_t type, const task_body& body, const std::wstring& task_name) {
    // The entry goes however the closure ends, so the event's descriptor and FIFO live no longer
    // than the task.
    const common::on_exit release([this, task_id] { release_task_cancel_entry(task_id); });
    try {
        // false means the task was canceled while waiting or has already been marked failed, so
        // nothing else is done.
        if (!start_task(task_id, type)) return;
    } catch (const std::exception& e) {
        // A task that cannot be marked running (a full disk) is not run, but it must still end.
        ULVO_LOG(error) << task_name << L" " << task_id
                        << L" could not start: " << exception_text(e);
        // Said before the task ends, so that whoever sees it ended finds why.
        report_start_failure(type, task_id, L"The task could not start: " + exception_text(e));
        record_final_state(task_id, task_state_t::failed);
        return;
    }
    // The task's row is settled before the run lock is given back: whoever takes the lock next
    // finds no store access of this task still under way.
    std::lock_guard lock(*context_.run_mutex);
    try {
        body(task_id);
        if (after_task_) after_task_();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << task_name << L" failed: " << exception_text(e);
    }
    // A body that failed before it ended its task leaves the task failed; one that ended it keeps
    // its state.
    record_final_state(task_id, task_state_t::failed);
}

// Writes state as the task's final state unless the task is final already, flushing older kept
// states first. If the row cannot be read or written for any reason but its absence, the state and
// the finish time taken are kept in memory; an absent row is only logged. Never throws.
void task_queue::record_final_state(std::int64_t task_id, task_state_t state) noexcept {
    write_kept_final_states();
    std::int64_t finish_time = 0;
    try {
        finish_time = context_.now_seconds();
        std::lock_guard lock(tasks_mutex_);
        if (kept_final_states_.count(task_id) != 0) return;  // ended already; its state is kept
        task_info_t row = context_.storage->get_item<task_info_t>(task_id);
        // A body that ended its own task leaves a final row, so the failed state passed by
        // run_task changes nothing.
        if (is_final(field::task_state(row))) return;
        ULVO_LOG(trace) << L"Switching update task state from " << field::task_state(row) << L" to " << state;
        field::task_state(row) = state;
        field::task_finish_time(row) = finish_time;
        context_.storage->update(row);
        return;
    } catch (const persistence::not_exist_value_exception& e) {
        ULVO_LOG(error) << L"Task " << task_id << L" has no row to end: " << exception_text(e);
        return;
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"The final state of task " << task_id << L" could not be written; it is kept until a later "
                        << L"write succeeds: " << exception_text(e);
    }
    try {
        std::lock_guard lock(tasks_mutex_);
        // emplace leaves an existing kept state as it is.
        kept_final_states_.emplace(task_id, kept_final_state{state, finish_time});
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"The final state of task " << task_id << L" could not be kept: " << exception_text(e);
    }
}

// Retries each kept final state under tasks_mutex_. An entry is dropped once written, when its row
// is already final (the row is then left alone) or when its row is gone; any other failure keeps
// it for the next call.
void task_queue::write_kept_final_states() noexcept {
    try {
        std::lock_guard lock(tasks_mutex_);
        for (auto kept = kept_final_states_.begin(); kept != kept_final_states_.end();) {
            try {
                task_info_t row = context_.storage->get_item<task_info_t>(kept->first);
                if (!is_final(field::task_state(row))) {
                    field::task_state(row) = kept->second.state;
                    field::task_finish_time(row) = kept->second.finish_time;
                    context_.storage->update(row);
                    ULVO_LOG(info) << L"The kept final state of task " << kept->first << L" was written";
                }
                kept = kept_final_states_.erase(kept);
            } catch (const persistence::not_exist_value_exception&) {
                kept = kept_final_states_.erase(kept);
            } catch (const std::exception& e) {
                ULVO_LOG(debug) << L"The kept final state of task " << kept->first << L" is still not written: "
                                << exception_text(e);
                ++kept;
            }
        }
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Kept final states could not be written: " << exception_text(e);
    }
}

// Overlays a kept final state on a row just read, so callers see how the task ended before the
// store has it; a row already final in the store wins. Each caller holds tasks_mutex_ around the
// call.
void task_queue::apply_kept_final_state(task_info_t& row) const {
    const auto kept = kept_final_states_.find(field::id(row));
    if (kept == kept_final_states_.end() || is_final(field::task_state(row))) return;
    field::task_state(row) = kept->second.state;
    field::task_finish_time(row) = kept->second.finish_time;
}

// Calls the handler when one was given; its exceptions are logged, so the start-failure paths can
// still go on to end the task.
void task_queue::report_start_failure(task_type_t type, std::int64_t task_id, const std::wstring& reason) noexcept {
    if (!on_start_failure_) return;
    try {
        on_start_failure_(type, task_id, reason);
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"The start failure of task " << task_id << L" could not be reported: " << exception_text(e);
    }
}

// Runs when the task's turn comes. It first takes the task off the waiting count and off
// queued_updates_, so the limit and joins stop counting it, then skips the task if it was canceled
// while waiting.
bool task_queue::start_task(std::int64_t task_id, task_type_t type) {
    {
        std::lock_guard lock(tasks_mutex_);
        // The check keeps the unsigned-style count from going below zero.
        if (queued_task_count_ != 0) --queued_task_count_;
        queued_updates_.erase(task_id);
    }
    if (get_task_state(task_id) == task_state_t::canceled) return false;
    // Made only now, so a waiting task holds no descriptor and no name in the events directory;
    // before any lock, since creating the FIFO touches the file system.
    task_cancel_entry entry;
    try {
        entry = create_cancel_entry();
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Could not create the cancel event of task " << task_id << L": " << exception_text(e);
        report_start_failure(type, task_id, L"The task could not start: its cancel event could not be made: " +
                                                exception_text(e));
        // The row is ended as failed here, and run_task just returns on false.
        update_task_info(task_id, task_state_t::failed);
        return false;
    }
    std::lock_guard lock(tasks_mutex_);
    // A second entry for one id throws task_id_exists; the new entry is then destroyed with its
    // event.
    if (!task_cancel_events_.try_emplace(task_id, std::move(entry)).second) {
        common::throw_application_error(app_error::task_id_exists, L"Task id: ", task_id);
    }
    // Under the same lock as the entry: a cancel that sees the task running finds its event.
    update_task_info(task_id, task_state_t::running);
    return true;
}

// Moves the entry out under the lock and lets it be destroyed when the try block ends, after the
// lock is released; a task with no entry, such as one never started, is passed over.
void task_queue::release_task_cancel_entry(std::int64_t task_id) noexcept {
    try {
        task_cancel_entry released;
        {
            std::lock_guard lock(tasks_mutex_);
            const auto found = task_cancel_events_.find(task_id);
            if (found == task_cancel_events_.end()) return;
            released = std::move(found->second);
            task_cancel_events_.erase(found);
        }
        // Closed outside the lock; the creator's release also removes the FIFO's name.
    } catch (const std::exception& e) {
        ULVO_LOG(error) << L"Failed to release the cancel event of task " << task_id << L": " << exception_text(e);
    }
}

// A queued task is canceled by writing its row; the runner keeps its closure, but start_task then
// sees canceled and skips the body. A running task has its cancel event set and ends when its body
// notices it. Kept final states are applied first, so a task ended only in memory counts as final
// and is left alone.
void task_queue::cancel_task(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::cancel_task");
    ULVO_LOG(trace) << L"Canceling task " << task_id;
    std::lock_guard lock(tasks_mutex_);
    task_info_t row = context_.storage->get_item<task_info_t>(task_id);
    apply_kept_final_state(row);
    const task_state_t state = field::task_state(row);
    ULVO_LOG(trace) << L"State of the task " << task_id << L" is " << state;
    if (state == task_state_t::queued) {
        field::task_finish_time(row) = context_.now_seconds();
        field::task_state(row) = task_state_t::canceled;
        context_.storage->update(row);
        queued_updates_.erase(task_id);
        return;
    }
    if (state == task_state_t::running) {
        const auto found = task_cancel_events_.find(task_id);
        // A running row without a cancel entry throws task_not_found.
        if (found == task_cancel_events_.end())
            common::throw_application_error(app_error::task_not_found, L"Task id: ", task_id);
        ULVO_LOG(trace) << L"Triggering cancel event for task " << task_id;
        sync_helpers::set_event(found->second.cancel_event);
        return;
    }
    ULVO_LOG(trace) << L"Task " << task_id << L" is not running";
}

task_state_t task_queue::get_task_state(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::get_task_state");
    std::lock_guard lock(tasks_mutex_);
    task_info_t row = context_.storage->get_item<task_info_t>(task_id);
    apply_kept_final_state(row);
    const task_state_t state = field::task_state(row);
    ULVO_LOG(trace) << L"State of the task " << task_id << L" is " << state;
    return state;
}

task_info_t task_queue::get_task_info(std::int64_t task_id) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::get_task_info");
    std::lock_guard lock(tasks_mutex_);
    task_info_t row = context_.storage->get_item<task_info_t>(task_id);
    apply_kept_final_state(row);
    return row;
}

// Ids come straight from the table; kept final states do not change the list.
std::vector<std::int64_t> task_queue::list_tasks() {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::list_tasks");
    return context_.storage->retrieve_ids<task_info_t>();
}

// Refuses, with invalid_task_transition, any change to a row already final. running stamps the
// start time, queued stamps nothing, and every other state stamps the finish time.
void task_queue::update_task_info(std::int64_t task_id, task_state_t state) {
    ULVO_TRACE_SCOPE("management::updates::details::task_queue::update_task_info");
    std::lock_guard lock(tasks_mutex_);
    task_info_t row = context_.storage->get_item<task_info_t>(task_id);
    const task_state_t current = field::task_state(row);
    if (is_final(current)) {
        common::throw_application_error(app_error::invalid_task_transition, L"current task state = ", current,
                                        L"; new task state = ", state);
    }
    ULVO_LOG(trace) << L"Switching update task state from " << current << L" to " << state;
    field::task_state(row) = state;
    if (state == task_state_t::running) {
        field::task_start_time(row) = context_.now_seconds();
    } else if (state != task_state_t::queued) {
        field::task_finish_time(row) = context_.now_seconds();
    }
    context_.storage->update(row);
}

}  // namespace management::updates::details
