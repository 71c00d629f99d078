// The update service's settings kept in the database: the update sources, the schedule items, the
// one row of common update settings, and the scheduler that runs while scheduled updates are on.
//
// Threads: RPC pool threads call it concurrently; the store serializes the writes. scheduler_lock
// is held only to copy or replace the scheduler, never while another part of the service is
// called (the scheduler's callbacks, which start and watch tasks, never take it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/updates_management_types.h"
#include "updater_lib/updater_parameters.h"
#include "updates_management/service_context.h"
#include "updates_management/settings_traits.h"
#include "updates_management/update_audit.h"
#include "updates_management/update_task_scheduler.h"

namespace management::updates::details {

// Defaults of a new database: settings (3 packages kept, 30 days of task information, scheduled
// updates off) and the update source "default" over HTTPS.
update_settings_t get_default_update_settings();
https_downloader_parameters_t get_default_https_downloader_parameters();
update_source_parameters_t get_default_update_source_parameters();

class settings_rows {
public:
    // `scheduler_calls` start, cancel and watch the scheduled tasks (its clock is set here); they
    // are called only once apply_parameters_to_scheduler made a scheduler.
    settings_rows(service_context context, audit_functions audit, update_task_scheduler::callbacks scheduler_calls);
    ~settings_rows();
    settings_rows(const settings_rows&) = delete;
    settings_rows& operator=(const settings_rows&) = delete;

    // At start: one settings row (5401 when the table holds more), the source "default" when there
    // is none. Store errors as they come.
    void prepare();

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
    // they are. True when the number of kept packages changed.
    bool set_update_settings(const update_settings_t& settings);

    // A scheduler runs exactly while scheduled updates are on and one schedule item exists; any
    // failure is logged and leaves none.
    void apply_parameters_to_scheduler();
    // Stops the scheduler, joining its thread (cancelling a task it waits for).
    void drop_scheduler();

private:
    schedule_item_t find_schedule_item(const std::wstring& alias);
    update_source_parameters_t find_update_source(const std::wstring& alias);

    const service_context context_;
    const audit_functions audit_;
    const update_task_scheduler::callbacks scheduler_calls_;
    std::atomic<std::int64_t> settings_row_id_{0};
    update_sources_list sources_;
    schedule_items_list schedule_items_;
    std::shared_mutex scheduler_lock_;  // shared to copy `scheduler_`, exclusive to replace it
    std::shared_ptr<update_task_scheduler> scheduler_;
};

}  // namespace management::updates::details
