// The update service: the one object of the service process that owns the update work (the task
// queue and its runner thread, the update sources, schedule items and common settings kept in the
// database, the package store, the scheduler of automatic updates) and reports it through the
// audit events.
//
// Construction prepares the database (one common settings row, a default update source when
// there is none, tasks an earlier run left unfinished marked canceled), cleans the bases
// directory and sets the scheduler up; any failure leaves nothing built. Destruction stops the
// scheduler, signals the cancel event of every task queued since the start and stops the task
// runner: the running task finishes, tasks still waiting are not run.
//
// Threads: the service thread builds and (normally) destroys it; RPC pool threads, the task
// runner and the scheduler call it concurrently. Locks, and the order where two are held:
// run_mutex before tasks_mutex; packages_mutex before removal_mutex; ids_mutex is only held
// while a key is copied or stored, never across a store call (a committed key is stored by the
// store's after-commit action, inside the transaction's lock). The package queries take none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/background_task_runner.h"
#include "common/handle_holder.h"
#include "common/updates_management_types.h"
#include "updates_management/bases_directory.h"
#include "updates_management/settings_traits.h"
#include "updates_management/update_audit.h"
#include "updates_management/update_service_dependencies.h"
#include "updater_lib/updater_parameters.h"

namespace persistence {
class sqlite_storage;
}

namespace management::updates {

class update_task_scheduler;

namespace details {

// The cancel event of one task: a named manual-reset event the worker can open by its name.
struct task_cancel_entry {
    std::wstring cancel_event_name;
    handle_holder cancel_event;
};

// Defaults of a new database: settings (3 packages kept, 30 days of task information, scheduled
// updates off) and the update source "default" over HTTPS.
update_settings_t get_default_update_settings();
https_downloader_parameters_t get_default_https_downloader_parameters();
update_source_parameters_t get_default_update_source_parameters();

// The current-package row with that key. None: 5410 when the table is empty, 5414 when it holds
// another row.
internal_current_package_id_t get_internal_package_id_information(persistence::sqlite_storage& storage,
                                                                  std::int64_t key);

class update_service_impl {
public:
    // 5413 when a dependency is empty or the storage is null; 5401 when the settings table holds
    // more than one row (with the critical-error audit event, as every failure of the database
    // preparation); store errors as they come.
    update_service_impl(const update_service_dependencies& dependencies, const update_service_config& config);
    ~update_service_impl();
    update_service_impl(const update_service_impl&) = delete;
    update_service_impl& operator=(const update_service_impl&) = delete;

    // Package queries. Each store operation is one transaction of its own.
    std::vector<update_package_info_t> get_update_packages_list();
    std::vector<std::int64_t> get_update_package_ids();
    // The store's not-exist error for an unknown id.
    update_package_info_t get_update_package_info(std::int64_t package_id);
    // 5410 while no current package is set.
    std::int64_t get_current_update_id();
    // The same, or 0 while no current package is set.
    std::int64_t get_current_update_id_safe();
    update_package_info_t get_current_update_info();
    internal_current_package_id_t get_internal_current_package_id_information();

    // A free alias for a copy of the named source or schedule item: "<base name> N" with the
    // smallest N from 2 that no row holds.
    std::wstring get_copy_alias_for_sources(const std::wstring& alias);
    std::wstring get_copy_alias_for_schedule_items(const std::wstring& alias);

    // Schedule items, found by alias: 5451 when none has it, 5450 when several do. Creation and
    // update parse the cron string first; creation refuses a second item (5450). Each change is
    // attributed before it is written and audited after (update_audit.h).
    void create_schedule_item(const schedule_item_t& item);
    void update_schedule_item(const schedule_item_t& item);
    void delete_schedule_item(const std::wstring& alias);
    schedule_item_t get_schedule_item(const std::wstring& alias);
    std::vector<std::wstring> list_schedule_items();

    // Package store, bases directory and package clean-up. The store operations nest in the
    // caller's transaction when there is one.
    //
    // The engine's answer for a package, asked under packages_mutex (never while old packages are
    // removed); the callback's exceptions pass through.
    scanner_info_t check_engine_and_get_scanner_info(std::int64_t package_id);
    // Makes the package the current one: one row in update_current_package_id names it. The key of
    // that row is remembered once the change is committed, so a rollback of the caller's
    // transaction leaves the old key with the old row. Returns the row's key.
    std::int64_t set_current_update_id(std::int64_t package_id);
    // Keeps the single-row table of Row holding one row that `row_maker` filled: the row under
    // `key` is updated when it is the only one, else the table is emptied and a new row created.
    // Returns the row's key. Defined in details/update_settings_row.h.
    template <class Row>
    std::int64_t update_settings_row(std::int64_t key, const std::function<void(Row&)>& row_maker);
    // The package's utility file when one of its utility rows names an existing file; rows naming
    // a missing file are deleted. Empty when there is none.
    std::wstring get_update_util_file_path(std::int64_t package_id);

    // (B/v, B/v/utils), created one level each when missing ("CreateDirectoryW"; B itself must
    // exist).
    std::pair<std::wstring, std::wstring> get_destination_directory();
    // B, as the RPC function reports it.
    std::wstring get_update_destination_directory();
    // Both information files of B/v, read whole (5316 over 65536 bytes), or empty.
    info_file_content get_info_file_content();
    // Rewrites both information files of B/v for the stored package, each by atomic replace;
    // nothing when B/v does not exist. The errors of the package lookup and of the record writer.
    void update_info_file(std::int64_t package_id);

    // Removes the package under removal_mutex: its rows (engine information, utilities, package)
    // in one transaction, then its file and its utility files. The files are listed in the staging
    // root first, so that a start after a kill between the two removes the files the rows no
    // longer name. A failure before the commit changes nothing; after it, the files left are the
    // start's. REQUIRES: the package is not the current one.
    void remove_update_package(const update_package_info_t& row);
    // Calls `action` for each row whose package is neither current nor in use.
    void for_each_unused_package(const std::vector<update_package_info_t>& rows,
                                 const std::function<void(const update_package_info_t&)>& action);
    // Removes the unused packages beyond the number to keep, oldest registration first; logs and
    // swallows every failure. REQUIRES: run_mutex held, so no task body switches packages
    // meanwhile.
    void remove_old_update_packages();

    bool is_stopping() const noexcept { return stopping.load(); }
    bool downloads_initial_package() const noexcept { return download_initial_package; }
    bool stores_all_packages_in_the_single_directory() const noexcept {
        return store_all_packages_in_the_single_directory;
    }

private:
    void check_and_prepare_persistence_storage();
    // Tasks that an earlier run left queued or running can never end now: they become canceled
    // (kept in memory while their rows cannot be written).
    void cancel_tasks_left_by_earlier_run();
    void remove_unexpected_subdirectories_from_bases_dir();
    void remove_temporary_packages_from_storage();
    // A scheduler runs exactly while scheduled updates are on and one schedule item exists; any
    // failure is logged and leaves none (scheduler_settings.cpp).
    void apply_parameters_to_scheduler();
    void drop_scheduler();
    schedule_item_t find_schedule_item(const std::wstring& alias);

    // Declaration order is construction order; destruction runs in reverse.
    std::uint32_t host_kind;
    std::shared_ptr<persistence::sqlite_storage> storage;
    bool download_initial_package;
    bool store_all_packages_in_the_single_directory;
    audit_functions audit;
    std::recursive_mutex tasks_mutex;  // the task rows, task_cancel_events and the waiting tasks
    std::map<std::int64_t, task_cancel_entry> task_cancel_events;  // tasks that run
    std::size_t queued_task_count = 0;  // queued and not started
    std::size_t max_queued_tasks = 256;
    std::map<std::int64_t, updater::update_source_parameters> queued_updates;  // update tasks not started
    std::mutex run_mutex;  // held while a task body runs
    std::atomic<bool> stopping{false};
    common::background_task_runner task_runner;
    std::recursive_mutex ids_mutex;  // the three row keys
    std::int64_t settings_row_id = 0;
    std::int64_t initial_package_row_id = 0;
    std::int64_t current_package_row_id = 0;
    update_sources_list sources;
    schedule_items_list schedule_items;
    std::mutex packages_mutex;  // the engine check against package removal
    update_service_dependencies dependencies;
    std::shared_mutex scheduler_lock;  // shared to copy `scheduler`, exclusive to replace it
    std::shared_ptr<update_task_scheduler> scheduler;
    std::mutex removal_mutex;  // one package removal against the up-to-date check

    // Update sources and the common update settings.
public:
    // Update sources, found by alias: 5452 when none has it, 5402 when several do. Creation and
    // update refuse a kind or proxy mode outside its enumeration (5366, 5379), then validate
    // (5423, 5424, 5425, 5426); an update equal to the stored row writes and audits nothing. The
    // proxy password is stored as Base64 of its UTF-16LE units and returned in clear; it is
    // never logged nor audited. Each change is attributed before it is written, audited after.
    void create_source_parameters(const update_source_parameters_t& source);
    void update_source_parameters(const update_source_parameters_t& source);
    void delete_source_parameters(const std::wstring& alias);
    update_source_parameters_t get_update_source_parameters(const std::wstring& alias);
    std::vector<std::wstring> list_update_source_parameters();
    // The one source row, in the worker's form, with the password in clear: 5402 unless the
    // table holds exactly one row, 5449 for a stored password that is not Base64.
    updater::update_source_parameters get_current_update_source_parameters();

    // The settings row without its id.
    update_settings_t get_update_settings();
    // Changed values are checked (5417, 5418, 5445), written and audited; equal ones are taken as
    // they are. The schedule is re-applied on every call. A changed number of kept packages
    // removes the packages beyond it: in the call when no task runs, otherwise on the task
    // runner after the running task, so a request never waits for a download.
    void set_update_settings(const update_settings_t& settings);
    // Deletes the rows of tasks that finished longer ago than the settings keep them, or a day
    // or more in the future (a clock set back); unfinished tasks stay. Under tasks_mutex.
    void remove_information_about_old_tasks();

    // Test seams: the clock of the task-row pruning (set before any task runs), and the lock a
    // task body holds, to stand for a running task.
    void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> now) {
        clock = std::move(now);
    }
    std::mutex& run_mutex_for_tests() noexcept { return run_mutex; }
    // Test seam: the bound of tasks waiting to start (set before any task is queued).
    void set_max_queued_tasks_for_tests(std::size_t bound) { max_queued_tasks = bound; }

private:
    update_source_parameters_t find_update_source(const std::wstring& alias);
    // Takes run_mutex for the removal when it is free, otherwise leaves the removal to the task
    // runner, behind the task that holds it.
    void remove_old_update_packages_under_run_mutex();

    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

    // Update tasks. A task has a row (its state, watched by clients) and, from its queuing until
    // its closure ends or skips it, a cancel entry; tasks run one at a time on task_runner under
    // run_mutex, and each body sets its own final state through record_final_state.
public:
    using task_body = std::function<void(std::int64_t task_id)>;

    // Queues an update with the update source as it is now (its errors, 5402 among them, fail the
    // call and make no task).
    std::int64_t start_update_task();
    // The same for a request of the users' socket, except that it returns the id of an update
    // task still waiting with the same source parameters when there is one: any local user may
    // ask, and a waiting update serves them all.
    std::int64_t start_update_task_for_users();
    // Queues a change of the current package to `package_id`, unchecked until it runs.
    std::int64_t start_update_version_change_task(std::int64_t package_id);
    // Creates the row (queued) and queues the closure; returns the new task's id, which may
    // already run. The cancel event is made when the task starts. 5427 for an unknown type; 5483
    // when max_queued_tasks tasks wait already; nothing is queued when a step fails.
    std::int64_t enqueue_task(task_type_t type, task_body body);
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

private:
    // Ends the task in `state`, finish time now. When the row cannot be written (a full disk) the
    // state is kept in memory: the task queries answer from it, and each later task's end and the
    // service's destruction write it again. A row already final stays as it is. Never throws.
    void record_final_state(std::int64_t task_id, task_state_t state) noexcept;
    // Writes the kept final states that the store now takes; the others stay kept. Never throws.
    void write_kept_final_states() noexcept;
    // The row as clients see it: a kept final state over a row still queued or running.
    // REQUIRES: tasks_mutex held.
    void apply_kept_final_state(task_info_t& row) const;
    struct kept_final_state {
        task_state_t state;
        std::int64_t finish_time;
    };
    std::map<std::int64_t, kept_final_state> kept_final_states;  // under tasks_mutex

    std::int64_t enqueue_update(const updater::update_source_parameters& params);
    // The closure the runner calls for every queued task.
    void run_task(std::int64_t task_id, const task_body& body, const std::wstring& task_name);
    // Takes the task off the waiting count; unless it was canceled meanwhile, makes its cancel
    // event and marks it running (failed when no event can be made). True when its body may run.
    bool start_task(std::int64_t task_id);
    // Closes the task's cancel event and removes its name; nothing when it has none.
    void release_task_cancel_entry(std::int64_t task_id) noexcept;
    std::int64_t now_seconds() const;
    void run_update_task(std::int64_t task_id, const updater::update_source_parameters& params);
    // Makes the stored package `package_id` the current one and publishes it; ends the task
    // completed or failed and never watches its cancel event. All or nothing: the target's file is
    // verified before the switch, and a failure after the switch sets the previous package current
    // again and puts the information files and the index page back byte for byte.
    void run_rollback_task(std::int64_t task_id, std::int64_t package_id);
    // The package's version text; the store's not-exist error for an unknown id.
    std::wstring get_package_version_string(std::int64_t package_id);

    // The update run. The worker writes into the task's staging directories; what it reports is
    // copied into the bases directory under names no stored package uses, recorded in one
    // transaction and only then published. Any failure leaves the store and the published files
    // as they were; a list of the files a task is about to create lets the next start remove what
    // a killed task left (recover_interrupted_update_tasks).
    class update_run;
    friend class update_run;
    // 5406 when the task has no cancel entry.
    const task_cancel_entry& find_task_cancel_entry(std::int64_t task_id);
    // Runs the worker into the two directories and returns its result: 5408 up to date, 5391
    // canceled, 5405 any other failure, 5416 without a release date or a package path.
    updater::fetchwright_result get_update(const updater::update_source_parameters& params,
                                           const task_cancel_entry& entry, const std::wstring& package_directory,
                                           const std::wstring& utils_directory, const std::wstring& previous,
                                           const std::wstring& task_id_text);
    // The release date of the current package; empty without one.
    std::wstring try_to_get_update_release_date_string();
    void notify_update_completed();
    // At start: removes the files of tasks that never committed and the temporary files of
    // publications a kill cut short, and republishes the information files and the index page for
    // the current package when they name another. Logs its failures.
    void recover_interrupted_update_tasks() noexcept;
    void reach_update_step(const wchar_t* step);
    std::function<void(const std::wstring& step)> update_step_hook;

public:
    // Test seam: called with the name of each step of an update run as it is reached ("fetched",
    // "list written", "copied", "renamed", "committed", "information files", "index page",
    // "notified") and of a rollback ("checked", "switched", "information files", "index page",
    // "notified", and "switched back" while a failed rollback is undone; "package rows removed"
    // once a package removal has committed, before its files go); what it throws fails the task at
    // that step (in "switched back" it is logged as a failed compensation). Set before any task
    // runs.
    void set_update_step_hook_for_tests(std::function<void(const std::wstring& step)> hook) {
        update_step_hook = std::move(hook);
    }
};

}  // namespace details
}  // namespace management::updates
