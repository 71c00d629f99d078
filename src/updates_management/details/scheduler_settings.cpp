/*
 * Brings the running update task scheduler in line with the stored schedule item and the automatic
 * update state. The scheduler pointer is guarded by scheduler_lock_: reads take it shared, while
 * creation and release take it exclusively. Three cases end in drop_scheduler: no schedule item,
 * automatic updates not on, or any failure. In none of these cases is a scheduler left running.
 */
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/storage_exception.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/settings_texts.h"
#include "updates_management/settings_rows.h"
#include "updates_management/update_task_scheduler.h"

using common::app_error;

namespace management::updates::details {

void settings_rows::drop_scheduler() {
    // The last reference joins the scheduler's thread here; its callbacks never take this lock.
    std::unique_lock lock(scheduler_lock_);
    scheduler_.reset();
}

void settings_rows::apply_parameters_to_scheduler() {
    ULVO_TRACE_SCOPE("management::updates::details::settings_rows::apply_parameters_to_scheduler");
    try {
        // A default query_filter matches every row, so all schedule items are read. More than one
        // throws below, and the catch then drops the scheduler.
        const std::vector<schedule_item_t> items = schedule_items_.filter_objects(persistence::query_filter<schedule_item_t>());
        if (items.empty()) {
            drop_scheduler();
            return;
        }
        if (items.size() > 1) {
            common::throw_application_error(app_error::unsupported_scheduler_configuration,
                                            L"Update schedule info ids count: ", items.size());
        }
        const std::wstring cron = field::cron_string(items.front());
        const auto_update_state_t state = field::auto_update_state(get_update_settings());
        std::wostringstream state_text;
        state_text << state;  // 5445 for a state outside the enumeration
        ULVO_LOG(trace) << L"Schedule: " << cron;
        ULVO_LOG(trace) << L"State: " << state_text.str();
        if (state != auto_update_state_t::on) {
            drop_scheduler();
            return;
        }
        std::shared_ptr<update_task_scheduler> current;
        {
            // The pointer is copied under the shared lock and used after the lock is released.
            // set_schedule and enable therefore run without holding scheduler_lock_, and the copy
            // keeps the scheduler alive meanwhile.
            std::shared_lock lock(scheduler_lock_);
            current = scheduler_;
        }
        if (current) {
            current->set_schedule(cron);
            current->enable();
            return;
        }
        update_task_scheduler::callbacks calls = scheduler_calls_;
        // Every scheduler created here reads time from the system clock, whatever the stored
        // callbacks hold.
        calls.get_current_time = [] { return std::time(nullptr); };
        std::unique_lock lock(scheduler_lock_);
        // Checked again under the exclusive lock, because another caller may have created a
        // scheduler since the shared read. In that case the existing one is kept, and this call's
        // cron is not applied to it.
        if (!scheduler_) scheduler_ = std::make_shared<update_task_scheduler>(calls, cron, true);
    } catch (const persistence::storage_exception& e) {
        ULVO_LOG(debug) << L"Can't get schedule_info. Error: " << exception_text(e);
        drop_scheduler();
    } catch (const std::exception& e) {
        ULVO_LOG(debug) << L"Can't initialize update task scheduler. Error: " << exception_text(e);
        drop_scheduler();
    }
}

}  // namespace management::updates::details
