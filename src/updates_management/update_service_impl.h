// The update service: the one object of the service process that owns the update work, and reports
// it through the audit events. It is made of four parts over the host's service_context, and keeps
// the operations' names as a façade that forwards to them:
//   settings_rows   the update sources, schedule items, common settings and the scheduler;
//   package_store   the package, utility, engine and current-package rows with their files;
//   task_queue      the task rows, their cancel events and the runner;
//   publisher       the bodies of the update and rollback tasks, and the start-up recovery.
//
// Construction prepares the database (one common settings row, a default update source when
// there is none, tasks an earlier run left unfinished marked canceled), cleans the bases
// directory, settles what a killed task left, removes the packages beyond the kept number and sets
// the scheduler up; any failure leaves nothing built. Destruction stops the scheduler, signals the
// cancel event of every running task and stops the task runner: the running task finishes, tasks
// still waiting are not run.
//
// Threads: the service thread builds and (normally) destroys it; RPC pool threads, the task
// runner and the scheduler call it concurrently. Locks between the parts, in this order where two
// are held: the run lock (the context's, held while a task body runs) before package_store's
// locks; every other lock (task_queue's tasks_mutex, package_store's ids_mutex, settings_rows'
// scheduler_lock) is held only inside its part and never while another part is called. The order
// inside package_store is in its header.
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

#include "common/updates_management_types.h"
#include "updater_lib/updater_parameters.h"
#include "updates_management/bases_directory.h"
#include "updates_management/package_store.h"
#include "updates_management/publisher.h"
#include "updates_management/settings_rows.h"
#include "updates_management/task_queue.h"
#include "updates_management/update_service_dependencies.h"

namespace management::updates {
namespace details {

class update_service_impl {
public:
    // 5413 when a dependency is empty or the storage is null; 5401 when the settings table holds
    // more than one row (with the critical-error audit event, as every failure of the database
    // preparation); store errors as they come.
    update_service_impl(const update_service_dependencies& dependencies, const update_service_config& config);
    ~update_service_impl();
    update_service_impl(const update_service_impl&) = delete;
    update_service_impl& operator=(const update_service_impl&) = delete;

    // Package queries (package_store.h).
    std::vector<update_package_info_t> get_update_packages_list() { return packages_.get_update_packages_list(); }
    std::vector<std::int64_t> get_update_package_ids() { return packages_.get_update_package_ids(); }
    update_package_info_t get_update_package_info(std::int64_t package_id) {
        return packages_.get_update_package_info(package_id);
    }
    std::int64_t get_current_update_id() { return packages_.get_current_update_id(); }
    std::int64_t get_current_update_id_safe() { return packages_.get_current_update_id_safe(); }
    update_package_info_t get_current_update_info() { return packages_.get_current_update_info(); }
    internal_current_package_id_t get_internal_current_package_id_information() {
        return packages_.get_internal_current_package_id_information();
    }
    scanner_info_t check_engine_and_get_scanner_info(std::int64_t package_id) {
        return packages_.check_engine_and_get_scanner_info(package_id);
    }
    std::int64_t set_current_update_id(std::int64_t package_id) { return packages_.set_current_update_id(package_id); }
    std::wstring get_update_util_file_path(std::int64_t package_id) {
        return packages_.get_update_util_file_path(package_id);
    }
    void remove_update_package(const update_package_info_t& row) { packages_.remove_update_package(row); }
    void for_each_unused_package(const std::vector<update_package_info_t>& rows,
                                 const std::function<void(const update_package_info_t&)>& action) {
        packages_.for_each_unused_package(rows, action);
    }
    // The packages beyond the number the settings keep. REQUIRES: the run lock held.
    void remove_old_update_packages();

    // The bases directory and what is published there (publisher.h).
    std::pair<std::wstring, std::wstring> get_destination_directory() { return publisher_.get_destination_directory(); }
    std::wstring get_update_destination_directory() { return publisher_.get_update_destination_directory(); }
    info_file_content get_info_file_content() { return publisher_.get_info_file_content(); }
    void update_info_file(std::int64_t package_id) { publisher_.update_info_file(package_id); }

    // Sources, schedule items and the common settings (settings_rows.h).
    std::wstring get_copy_alias_for_sources(const std::wstring& alias) {
        return settings_.get_copy_alias_for_sources(alias);
    }
    std::wstring get_copy_alias_for_schedule_items(const std::wstring& alias) {
        return settings_.get_copy_alias_for_schedule_items(alias);
    }
    void create_schedule_item(const schedule_item_t& item) { settings_.create_schedule_item(item); }
    void update_schedule_item(const schedule_item_t& item) { settings_.update_schedule_item(item); }
    void delete_schedule_item(const std::wstring& alias) { settings_.delete_schedule_item(alias); }
    schedule_item_t get_schedule_item(const std::wstring& alias) { return settings_.get_schedule_item(alias); }
    std::vector<std::wstring> list_schedule_items() { return settings_.list_schedule_items(); }
    void create_source_parameters(const update_source_parameters_t& source) {
        settings_.create_source_parameters(source);
    }
    void update_source_parameters(const update_source_parameters_t& source) {
        settings_.update_source_parameters(source);
    }
    void delete_source_parameters(const std::wstring& alias) { settings_.delete_source_parameters(alias); }
    update_source_parameters_t get_update_source_parameters(const std::wstring& alias) {
        return settings_.get_update_source_parameters(alias);
    }
    std::vector<std::wstring> list_update_source_parameters() { return settings_.list_update_source_parameters(); }
    updater::update_source_parameters get_current_update_source_parameters() {
        return settings_.get_current_update_source_parameters();
    }
    update_settings_t get_update_settings() { return settings_.get_update_settings(); }
    // As settings_rows::set_update_settings, then the schedule is re-applied (also for equal
    // values); a changed number of kept packages removes the
    // packages beyond it: in the call when no task runs, otherwise on the task runner after the
    // running task, so a request never waits for a download.
    void set_update_settings(const update_settings_t& settings);
    // Deletes the rows of tasks that finished longer ago than the settings keep them, or a day
    // or more in the future (a clock set back); unfinished tasks stay.
    void remove_information_about_old_tasks();

    // Tasks (task_queue.h).
    using task_body = task_queue::task_body;
    // Queues an update with the update source as it is now (its errors, 5402 among them, fail the
    // call and make no task).
    std::int64_t start_update_task();
    // The same for a request of the users' socket, except that it returns the id of an update
    // task still waiting with the same source parameters when there is one: any local user may
    // ask, and a waiting update serves them all.
    std::int64_t start_update_task_for_users();
    // Queues a change of the current package to `package_id`, unchecked until it runs.
    std::int64_t start_update_version_change_task(std::int64_t package_id);
    std::int64_t enqueue_task(task_type_t type, task_body body) { return tasks_.enqueue_task(type, std::move(body)); }
    void cancel_task(std::int64_t task_id) { tasks_.cancel_task(task_id); }
    task_state_t get_task_state(std::int64_t task_id) { return tasks_.get_task_state(task_id); }
    task_info_t get_task_info(std::int64_t task_id) { return tasks_.get_task_info(task_id); }
    std::vector<std::int64_t> list_tasks() { return tasks_.list_tasks(); }
    void update_task_info(std::int64_t task_id, task_state_t state) { tasks_.update_task_info(task_id, state); }

    bool is_stopping() const noexcept { return tasks_.is_stopping(); }

private:
    std::int64_t start_update(bool join_waiting);
    void apply_parameters_to_scheduler();
    update_task_scheduler::callbacks scheduler_calls();

    // Declaration order is construction order, and the order of the parts' dependencies: each
    // part is given only those declared before it.
    settings_rows settings_;
    package_store packages_;
    task_queue tasks_;
    publisher publisher_;
};

}  // namespace details
}  // namespace management::updates
