#include "updates_management/update_service_impl.h"

#include <chrono>
#include <exception>
#include <utility>

#include "error_lib/application_exception.h"
#include "common/default_update_server.h"
#include "common/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/sqlite_storage.h"
#include "persistence_lib/update_tables.h"

namespace management::updates::details {

namespace {

[[noreturn]] void throw_application_error(int code) {
    ULVO_THROW(common::application_exception(common::make_application_error_code(code)));
}

bool has_empty_dependency(const update_service_dependencies& d) {
    return !d.check_engine || !d.config_changed_notification || !d.fetchwright_manager_factory ||
           !d.is_package_in_use || !d.update_finished_notification || !d.set_iis_virtual_directory;
}

bool has_empty_audit_function(const audit_functions& a) {
    return !a.audit_critical_error || !a.audit_av_bases_are_up_to_date || !a.audit_av_bases_were_updated ||
           !a.audit_av_bases_update_failed || !a.audit_start_av_bases_rollback || !a.audit_finish_av_bases_rollback ||
           !a.audit_av_bases_rollback_error || !a.audit_config_change || !a.audit_av_bases_update_start ||
           !a.prepare_config_change;
}

const wchar_t* bool_text(bool value) { return value ? L"true" : L"false"; }

}  // namespace

update_settings_t get_default_update_settings() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_update_settings");
    return update_settings_t{0, 3, 30, auto_update_state_t::off};
}

https_downloader_parameters_t get_default_https_downloader_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_https_downloader_parameters");
    return https_downloader_parameters_t{common::default_update_server_host,
                                         43442,
                                         L"unknown",
                                         1024,
                                         28800,
                                         1,
                                         5000,
                                         proxy_mode_t::direct_connection,
                                         L"",
                                         0,
                                         false,
                                         L"",
                                         L""};
}

update_source_parameters_t get_default_update_source_parameters() {
    ULVO_TRACE_SCOPE("management::updates::details::get_default_update_source_parameters");
    return update_source_parameters_t{
        0, update_source_t::https, get_default_https_downloader_parameters(), filesystem_downloader_parameters_t{},
        L"default", false};
}

internal_current_package_id_t get_internal_package_id_information(persistence::sqlite_storage& storage,
                                                                  std::int64_t key) {
    ULVO_TRACE_SCOPE("management::updates::details::get_internal_package_id_information");
    if (!storage.exists<internal_current_package_id_t>(key)) {
        if (storage.count_rows<internal_current_package_id_t>() == 0) throw_application_error(5410);
        ULVO_THROW(common::application_exception(common::make_application_error_code(5414)),
                   L"Expected update item id: ", key);
    }
    return storage.get_item<internal_current_package_id_t>(key);
}

update_service_impl::update_service_impl(const update_service_dependencies& dependencies,
                                         const update_service_config& config)
    : host_kind(config.host_kind),
      storage(config.storage),
      download_initial_package(config.host_kind == 0),
      store_all_packages_in_the_single_directory(config.host_kind == 1),
      audit(get_audit_function_for_ulvo_service(config.caller_identity)),
      sources(storage.get(), [this](const std::wstring& alias) { return get_copy_alias_for_sources(alias); }),
      schedule_items(storage.get(),
                     [this](const std::wstring& alias) { return get_copy_alias_for_schedule_items(alias); }),
      dependencies(dependencies) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::update_service_impl");
    stopping.exchange(false);
    if (has_empty_dependency(dependencies) || !storage) throw_application_error(5413);
    if (has_empty_audit_function(audit)) throw_application_error(5413);
    ULVO_LOG(info) << L"Updates service config: ";
    ULVO_LOG(info) << L"download_initial_package: " << bool_text(download_initial_package);
    ULVO_LOG(info) << L"store_all_packages_in_the_single_directory: "
                   << bool_text(store_all_packages_in_the_single_directory);
    check_and_prepare_persistence_storage();
    remove_unexpected_subdirectories_from_bases_dir();
    remove_temporary_packages_from_storage();
    recover_interrupted_update_tasks();
    apply_parameters_to_scheduler();
}

update_service_impl::~update_service_impl() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::~update_service_impl");
    stopping.exchange(true);
    {
        // The last reference joins the scheduler's thread, whose callbacks never take this lock.
        std::unique_lock lock(scheduler_lock);
        scheduler.reset();
    }
    {
        std::lock_guard lock(tasks_mutex);
        for (const auto& [task_id, entry] : task_cancel_events) {
            try {
                sync_helpers::set_event(entry.cancel_event);
            } catch (const std::exception& e) {
                ULVO_LOG(error) << L"Failed to signal the cancel event of task " << task_id << L": "
                                << string_conversion::utf8_to_wide_lenient(e.what());
            }
        }
    }
    ULVO_LOG(trace) << L"Stopping update runner...";
    task_runner.stop();
    ULVO_LOG(trace) << L"Update runner stopped.";
    // The last chance this run has; what still fails is settled by the next start.
    write_kept_final_states();
}

void update_service_impl::check_and_prepare_persistence_storage() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::check_and_prepare_persistence_storage");
    std::int64_t current_key = 0;
    std::int64_t settings_key = 0;
    try {
        const std::vector<std::int64_t> current_ids = storage->retrieve_ids<internal_current_package_id_t>();
        if (!current_ids.empty()) current_key = current_ids.front();

        const std::vector<std::int64_t> settings_ids = storage->retrieve_ids<update_settings_t>();
        if (settings_ids.empty()) {
            settings_key = storage->create(get_default_update_settings());
        } else if (settings_ids.size() == 1) {
            settings_key = settings_ids.front();
        } else {
            ULVO_THROW(common::application_exception(common::make_application_error_code(5401)),
                       L"Update settings ids count: ", settings_ids.size());
        }

        const std::vector<std::int64_t> source_ids = sources.retrieve_ids();
        if (source_ids.empty()) {
            update_source_parameters_t source = get_default_update_source_parameters();
            sources.create_item(source);
        }
        ULVO_LOG(trace) << L"Update source parameters ids count: " << source_ids.size();

        cancel_tasks_left_by_earlier_run();
    } catch (const std::exception& e) {
        audit.audit_critical_error(string_conversion::utf8_to_wide_lenient(e.what()));
        throw;
    }
    std::lock_guard lock(ids_mutex);
    settings_row_id = settings_key;
    current_package_row_id = current_key;
}

void update_service_impl::cancel_tasks_left_by_earlier_run() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::cancel_tasks_left_by_earlier_run");
    const std::int64_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    try {
        storage->execute_query_list(now, [](std::int64_t finish_time) {
            return persistence::details::statement_list{
                {"update update_management_task_info set task_state=?, task_finish_time=? where task_state in (?,?);",
                 {static_cast<std::int64_t>(task_state_t::canceled), finish_time,
                  static_cast<std::int64_t>(task_state_t::queued), static_cast<std::int64_t>(task_state_t::running)}}};
        });
        ULVO_LOG(info) << L"Tasks left queued or running by an earlier run were canceled: "
                       << storage->get_internals().get_changes_count();
        return;
    } catch (const persistence::storage_exception& e) {
        // A full disk must not keep the service from serving its current package: the tasks end
        // in memory, and a later write (or the next start) stores it.
        ULVO_LOG(warn) << L"Tasks left queued or running by an earlier run could not be marked canceled: "
                       << string_conversion::utf8_to_wide_lenient(e.what());
    }
    std::lock_guard lock(tasks_mutex);
    for (const task_info_t& row : storage->filter_objects(persistence::query_filter<task_info_t>())) {
        const task_state_t state = std::get<1>(row);
        if (state != task_state_t::queued && state != task_state_t::running) continue;
        kept_final_states.emplace(std::get<0>(row), kept_final_state{task_state_t::canceled, now});
    }
    ULVO_LOG(info) << L"Tasks left queued or running by an earlier run are canceled until their rows can be written: "
                   << kept_final_states.size();
}

// The scheduler set-up belongs to the scheduler; until it is part of the service, start-up only
// notes that it skipped it.
std::vector<update_package_info_t> update_service_impl::get_update_packages_list() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_update_packages_list");
    return storage->filter_objects(persistence::query_filter<update_package_info_t>());
}

std::vector<std::int64_t> update_service_impl::get_update_package_ids() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_update_package_ids");
    std::vector<std::int64_t> ids = storage->retrieve_ids<update_package_info_t>();
    if (ids.empty()) {
        ULVO_LOG(trace) << L"There are no update packages";
    } else {
        ULVO_LOG(trace) << L"Found " << ids.size() << L" update packages";
    }
    return ids;
}

update_package_info_t update_service_impl::get_update_package_info(std::int64_t package_id) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_update_package_info");
    return storage->get_item<update_package_info_t>(package_id);
}

internal_current_package_id_t update_service_impl::get_internal_current_package_id_information() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_internal_current_package_id_information");
    const auto remembered_key = [this] {
        std::lock_guard lock(ids_mutex);
        return current_package_row_id;
    };
    for (std::int64_t key = remembered_key();;) {
        // The row can be replaced between the copy of its key and the reads: the new key is
        // remembered by then, and only a key that stayed the same is a real mismatch.
        const auto retry_with_new_key = [&] {
            const std::int64_t current = remembered_key();
            if (current == key) return false;
            key = current;
            return true;
        };
        try {
            return get_internal_package_id_information(*storage, key);
        } catch (const common::application_exception& e) {
            if (e.code() != common::make_application_error_code(5414) || !retry_with_new_key()) throw;
        } catch (const persistence::not_exist_value_exception&) {
            if (!retry_with_new_key()) throw;
        }
    }
}

std::int64_t update_service_impl::get_current_update_id() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_current_update_id");
    return get_internal_current_package_id_information().current_update_id;
}

std::int64_t update_service_impl::get_current_update_id_safe() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_current_update_id_safe");
    try {
        return get_current_update_id();
    } catch (const common::application_exception& e) {
        if (e.code() == common::make_application_error_code(5410)) return 0;
        throw;
    }
}

update_package_info_t update_service_impl::get_current_update_info() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_current_update_info");
    return storage->get_item<update_package_info_t>(get_current_update_id());
}

std::wstring update_service_impl::get_copy_alias_for_sources(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_copy_alias");
    return settings_list::get_copy_alias(sources, alias);
}

std::wstring update_service_impl::get_copy_alias_for_schedule_items(const std::wstring& alias) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_copy_alias");
    return settings_list::get_copy_alias(schedule_items, alias);
}

}  // namespace management::updates::details
