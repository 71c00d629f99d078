// Staging to bases: the bodies of the update and rollback tasks, which place a package in the bases
// directory (B, the setting BasesDir; see bases_directory.h), record it through the package store
// and publish it (the information files and the index page), undoing every step after a failure;
// and the start-up recovery, which settles what a killed task left.
//
// The update run: the worker writes into the task's staging directories; what it reports is copied
// into the bases directory under names no stored package uses, recorded in one transaction and
// only then published. Any failure leaves the store and the published files as they were; a list
// of the files a task is about to create lets the next start remove what a killed task left.
//
// Threads: the task bodies run on the task runner under the run lock; the directory queries on RPC
// pool threads. It holds no lock of its own: the run lock orders the bodies, and the package
// store, the task queue and the settings are asked under their own locks, one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/updates_management_types.h"
#include "updater_lib/fetchwright_manager.h"
#include "updater_lib/update_information.h"
#include "updater_lib/updater_parameters.h"
#include "updates_management/bases_directory.h"
#include "updates_management/service_context.h"
#include "updates_management/update_audit.h"

namespace management::updates::details {

class package_store;
class settings_rows;
class task_queue;
struct task_cancel_entry;

// What the publisher is given of its host.
struct publisher_dependencies {
    // Called after the current package changed.
    std::function<void()> config_changed_notification;
    updater::fetchwright_manager_factory fetchwright_manager_factory;
    // Called after a successful update.
    std::function<void()> update_finished_notification;
    // Every package lives in the one bases directory (the service host).
    bool store_all_packages_in_the_single_directory = true;
};

class publisher {
public:
    publisher(service_context context, publisher_dependencies dependencies, audit_functions audit,
              package_store& packages, task_queue& tasks, settings_rows& settings);
    publisher(const publisher&) = delete;
    publisher& operator=(const publisher&) = delete;

    // The update task: runs the worker, installs and publishes what it fetched, ends the task
    // (completed also when the bases are up to date, canceled on its cancel event) and removes
    // the packages beyond the kept number. Only a release later than every stored one is
    // installed; one the store holds already, under any name, is up to date.
    void run_update_task(std::int64_t task_id, const updater::update_source_parameters& params);
    // Makes the stored package `package_id` the current one and publishes it; ends the task
    // completed or failed and never watches its cancel event. All or nothing: the target's file is
    // verified before the switch, and a failure after the switch sets the previous package current
    // again and puts the information files and the index page back byte for byte.
    void run_rollback_task(std::int64_t task_id, std::int64_t package_id);
    // The audit event of a task that failed before its body ran: update failed (an update task) or
    // rollback error, with `reason`.
    void audit_failed_start(task_type_t type, std::int64_t task_id, const std::wstring& reason);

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

    // At start: removes the files of tasks that never committed and the temporary files of
    // publications a kill cut short, and republishes the information files and the index page for
    // the current package when they name another. Logs its failures.
    void recover_interrupted_update_tasks() noexcept;

private:
    class update_run;

    std::pair<std::wstring, std::wstring> get_destination_directory(settings_snapshot& settings);
    // What the information files say of a stored package: its release date, its file name, its
    // utility's file name (none when `util_path` is empty) and the product the worker takes, so
    // that info2.txt always has the four-line form every reader takes the utility from.
    static updater::update_information information_record(const update_package_info_t& row,
                                                          const std::wstring& util_path);
    void update_info_file(std::int64_t package_id, settings_snapshot& settings);
    // Runs the worker into the two directories and returns its result: 5408 up to date, 5391
    // canceled, 5405 any other failure, 5416 without a release date or a package path.
    updater::fetchwright_result get_update(const updater::update_source_parameters& params,
                                           const task_cancel_entry& entry, const std::wstring& package_directory,
                                           const std::wstring& utils_directory, const std::wstring& previous,
                                           const std::wstring& task_id_text, settings_snapshot& settings);
    void notify_update_completed();
    void remove_old_update_packages();

    const service_context context_;
    const publisher_dependencies dependencies_;
    const audit_functions audit_;
    package_store& packages_;
    task_queue& tasks_;
    settings_rows& settings_;
};

}  // namespace management::updates::details
