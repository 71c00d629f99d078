#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>

#include "common/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/sqlite_storage.h"
#include "updates_management/settings_texts.h"
#include "updates_management/update_service_impl.h"

namespace management::updates::details {
namespace {

constexpr unsigned task_finish_time_column = 3;

// One day in the 100-ns ticks the pruning bounds are computed in, and ticks per second.
constexpr std::int64_t ticks_per_day = 864'000'000'000;
constexpr std::int64_t ticks_per_second = 10'000'000;

using ticks = std::chrono::duration<std::int64_t, std::ratio<1, ticks_per_second>>;

[[noreturn]] void throw_application_error(int code) {
    ULVO_THROW(common::application_exception(common::make_application_error_code(code)));
}

bool same_values(const update_settings_t& a, const update_settings_t& b) {
    return std::get<1>(a) == std::get<1>(b) && std::get<2>(a) == std::get<2>(b) && std::get<3>(a) == std::get<3>(b);
}

void validate_update_settings(const update_settings_t& settings) {
    const std::uint32_t kept = std::get<1>(settings);
    if (kept == 0 || kept > 100000) throw_application_error(5417);
    const std::uint32_t days = std::get<2>(settings);
    if (days == 0 || days > 10000) throw_application_error(5418);
    // Stored, any other state would keep scheduled updates off without a word.
    const auto state = static_cast<std::uint32_t>(std::get<3>(settings));
    if (state > static_cast<std::uint32_t>(auto_update_state_t::on)) {
        ULVO_THROW(common::application_exception(common::make_application_error_code(5445)),
                   L"Automatic update state: ", state);
    }
}

}  // namespace

update_settings_t update_service_impl::get_update_settings() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::get_update_settings");
    std::int64_t key = 0;
    {
        std::lock_guard lock(ids_mutex);
        key = settings_row_id;
    }
    update_settings_t settings = storage->get_item<update_settings_t>(key);
    std::get<0>(settings) = 0;
    return settings;
}

void update_service_impl::set_update_settings(const update_settings_t& settings) {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::set_update_settings");
    const update_settings_t old = get_update_settings();
    bool kept_number_changed = false;
    if (!same_values(settings, old)) {
        validate_update_settings(settings);
        const prepared_audit_event event =
            audit.prepare_config_change(update_settings_to_string(old), update_settings_to_string(settings));
        update_settings_t row = settings;
        {
            std::lock_guard lock(ids_mutex);
            std::get<0>(row) = settings_row_id;
        }
        storage->update(row);
        event.queue();
        kept_number_changed = std::get<1>(settings) != std::get<1>(old);
    }
    apply_parameters_to_scheduler();
    if (kept_number_changed) remove_old_update_packages_under_run_mutex();
}

void update_service_impl::remove_old_update_packages_under_run_mutex() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::remove_old_update_packages_under_run_mutex");
    // Waiting here for a running task could outlast the client's time-out, which would then
    // report settings that are already stored as not set.
    std::unique_lock lock(run_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        ULVO_LOG(trace) << L"A task is running; the removal of old update packages is queued behind it.";
        task_runner.enqueue_task([this] {
            std::lock_guard queued_lock(run_mutex);
            ULVO_LOG(trace) << L"Removing the update packages beyond the kept number.";
            remove_old_update_packages();
        });
        return;
    }
    ULVO_LOG(trace) << L"Removing the update packages beyond the kept number.";
    try {
        remove_old_update_packages();
    } catch (const std::exception& e) {
        // The settings are stored; a failed removal is retried after the next task.
        ULVO_LOG(error) << L"Failed to remove old update packages: " << string_conversion::utf8_to_wide_lenient(e.what());
    }
}

void update_service_impl::remove_information_about_old_tasks() {
    ULVO_TRACE_SCOPE("management::updates::details::update_service_impl::remove_information_about_old_tasks");
    std::lock_guard lock(tasks_mutex);
    const update_settings_t settings = get_update_settings();
    const std::int64_t now = std::chrono::duration_cast<ticks>(clock().time_since_epoch()).count();
    const std::int64_t days = std::get<2>(settings);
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
    storage->remove(filter);
}

}  // namespace management::updates::details
