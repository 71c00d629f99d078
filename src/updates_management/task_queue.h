// The update service's tasks: their rows (their state, watched by clients), the waiting tasks, the
// cancel event of each task from its start until its closure ends, and the runner thread that runs
// the task bodies one at a time under the run lock. A body ends its own task through
// record_final_state; one that fails before it did leaves the task failed.
//
// Threads: RPC pool threads, the scheduler and the runner call it concurrently. tasks_mutex guards
// the rows' changes, the cancel entries, the waiting tasks and the kept final states; it is held
// only around store calls and never while another part of the service is called. The run lock is
// the context's: held while a body runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/background_task_runner.h"
#include "common/handle_holder.h"
#include "common/updates_management_types.h"
#include "updater_lib/updater_parameters.h"
#include "updates_management/service_context.h"

namespace management::updates::details {

// The cancel event of one task: a named manual-reset event the worker can open by its name.
struct task_cancel_entry {
    std::wstring cancel_event_name;
    handle_holder cancel_event;
};

class task_queue {
public:
    using task_body = std::function<void(std::int64_t task_id)>;
    // Told why a task ended failed before its body could run (its cancel event could not be made,
    // or it could not be marked running), so that the task's audit event says it. Must not throw.
    using start_failure_handler =
        std::function<void(task_type_t type, std::int64_t task_id, const std::wstring& reason)>;

    // `after_task` runs after each body that returned, still under the run lock.
    task_queue(service_context context, std::function<void()> after_task, start_failure_handler on_start_failure = {});
    // Stops as stop() does.
    ~task_queue();
    task_queue(const task_queue&) = delete;
    task_queue& operator=(const task_queue&) = delete;

    // Signals the cancel event of every running task, stops the runner (the running task finishes,
    // waiting tasks are not run) and writes the kept final states a last time.
    void stop() noexcept;
    bool is_stopping() const noexcept { return stopping_.load(); }

    // Tasks that an earlier run left queued or running can never end now: they become canceled
    // (kept in memory while their rows cannot be written).
    void cancel_tasks_left_by_earlier_run();

    // Creates the row (queued) and queues the closure; returns the new task's id, which may
    // already run. The cancel event is made when the task starts. 5427 for an unknown type; 5483
    // when the context's bound of tasks wait already; nothing is queued when a step fails.
    std::int64_t enqueue_task(task_type_t type, task_body body);
    // An update task with `params`; with `join_waiting`, the id of an update task still waiting
    // with the same parameters when there is one.
    std::int64_t enqueue_update(const updater::update_source_parameters& params, task_body body, bool join_waiting);
    // Runs `work` under the run lock now when no task body holds it, else queues it on the runner
    // behind the running task; true when it ran now.
    bool run_now_or_after_running_task(const std::function<void()>& work);

    // Queued: canceled at once (finish time now, start 0), never run. Running: its cancel event is
    // set (5406 without an entry). Ended: a log line. The store's not-exist error for an unknown
    // id. Never waits for a running task.
    void cancel_task(std::int64_t task_id);
    // The store's not-exist error for an unknown id.
    task_state_t get_task_state(std::int64_t task_id);
    task_info_t get_task_info(std::int64_t task_id);
    std::vector<std::int64_t> list_tasks();
    // Moves a task to `state`, setting the start time (running) or the finish time (a final
    // state). 5422 from a final state.
    void update_task_info(std::int64_t task_id, task_state_t state);
    // Ends the task in `state`, finish time now. When the row cannot be written (a full disk) the
    // state is kept in memory: the task queries answer from it, and each later task's end and the
    // queue's stop write it again. A row already final stays as it is. Never throws.
    void record_final_state(std::int64_t task_id, task_state_t state) noexcept;
    // 5406 when the task has no cancel entry. The entry stays until the task's closure ends.
    const task_cancel_entry& find_task_cancel_entry(std::int64_t task_id);
    // Deletes the rows of tasks that finished more than `days` ago, or a day or more in the future
    // (a clock set back); unfinished tasks stay.
    void remove_information_about_old_tasks(std::int64_t days);

private:
    struct kept_final_state {
        task_state_t state;
        std::int64_t finish_time;
    };

    // Writes the kept final states that the store now takes; the others stay kept. Never throws.
    void write_kept_final_states() noexcept;
    // The row as clients see it: a kept final state over a row still queued or running.
    // REQUIRES: tasks_mutex_ held.
    void apply_kept_final_state(task_info_t& row) const;
    // The closure the runner calls for every queued task.
    void run_task(std::int64_t task_id, task_type_t type, const task_body& body, const std::wstring& task_name);
    // Takes the task off the waiting count; unless it was canceled meanwhile, makes its cancel
    // event and marks it running (failed, and the start-failure handler told, when no event can be
    // made). True when its body may run.
    bool start_task(std::int64_t task_id, task_type_t type);
    // Tells the start-failure handler; never throws.
    void report_start_failure(task_type_t type, std::int64_t task_id, const std::wstring& reason) noexcept;
    // Closes the task's cancel event and removes its name; nothing when it has none.
    void release_task_cancel_entry(std::int64_t task_id) noexcept;

    const service_context context_;
    const std::function<void()> after_task_;
    const start_failure_handler on_start_failure_;
    std::recursive_mutex tasks_mutex_;
    std::map<std::int64_t, task_cancel_entry> task_cancel_events_;  // tasks that run
    std::size_t queued_task_count_ = 0;                             // queued and not started
    std::map<std::int64_t, updater::update_source_parameters> queued_updates_;  // update tasks not started
    std::map<std::int64_t, kept_final_state> kept_final_states_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stopped_{false};
    common::background_task_runner task_runner_;
};

}  // namespace management::updates::details
