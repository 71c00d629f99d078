#include "updates_management/update_task_scheduler.h"

#include <atomic>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <shared_mutex>
#include <thread>

#include "common/handle_holder.h"
#include "updates_management/details/exception_text.h"
#include "updates_management/service_context.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "updates_management/cron_utils.h"

using common::app_error;

namespace management::updates {
namespace {

// The start mark lies this far after the start, and a clock set back by more is followed at once.
constexpr std::time_t clock_tolerance_seconds = 60;
// The walk over the schedule's points costs time in proportion to the span it covers, so it never
// starts further back than the longest gap between the due points of a yearly schedule: a due
// point missed longer ago than that is not caught up.
constexpr std::time_t longest_catch_up_seconds = 366 * 24 * 3600;

std::wstring utc_text(std::time_t t) {
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::to_wstring(t);
    wchar_t text[32];
    return std::wcsftime(text, std::size(text), L"%Y-%m-%dT%H:%M:%SZ", &tm) == 0 ? std::to_wstring(t) : text;
}

// The start of the walk up to `now`: `last`, or the earliest start allowed when `last` lies
// further back (logged, since the due points in between are given up).
std::time_t walk_start(std::time_t last, std::time_t now) {
    const std::time_t earliest = now - longest_catch_up_seconds;
    if (last >= earliest) return last;
    ULVO_LOG(warn) << L"Update scheduler: the last check at " << utc_text(last) << L" lies more than a year back; "
                   << L"the schedule is checked from " << utc_text(earliest);
    return earliest;
}

std::uint32_t to_wait_ms(std::chrono::milliseconds period) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, period.count()));
}

}  // namespace

class update_task_scheduler::impl {
public:
    impl(callbacks calls, const std::wstring& cron, bool enabled, environment env)
        : calls_(check_callbacks(std::move(calls))), env_(std::move(env)),
          wake_event_(sync_helpers::create_basic_auto_reset_event()) {
        if (!env_.read_last_start_time) env_.read_last_start_time = details::read_last_scheduled_start;
        if (!env_.write_last_start_time) env_.write_last_start_time = details::write_last_scheduled_start;
        cron_utils::details::parse_expression(cron);
        cron_ = cron;
        enabled_ = enabled;
        thread_ = std::thread([this] { thread_func(); });
    }

    ~impl() {
        stop_ = true;
        sync_helpers::set_event(wake_event_);
        if (thread_.joinable()) thread_.join();
    }

    void enable() {
        ULVO_LOG(trace) << L"Enabling update task scheduler";
        enabled_ = true;
    }

    void set_schedule(const std::wstring& cron) {
        {
            const std::unique_lock lock(schedule_lock_);
            ULVO_LOG(trace) << L"Setting update scheduler cron string to " << cron;
            cron_ = cron;
        }
        sync_helpers::set_event(wake_event_);
    }

private:
    static callbacks check_callbacks(callbacks calls) {
        if (!calls.start_task || !calls.cancel_task || !calls.is_task_finished || !calls.get_current_time) {
            common::throw_application_error(app_error::invalid_scheduler_argument);
        }
        return calls;
    }

    std::wstring get_schedule() const {
        const std::shared_lock lock(schedule_lock_);
        return cron_;
    }

    // An unreadable power status counts as AC power: scheduled updates are never held back by a
    // machine whose supplies the kernel does not describe.
    bool is_system_power_offline() const {
        platform::power_source source = platform::power_source::ac;
        if (!platform::query_power_source(env_.power_supply_root, source)) {
            const common::application_exception error(common::make_error_code(app_error::power_status_failed));
            ULVO_LOG(error) << L"Update scheduler: " << error.what() << L" Working as on AC power.";
        }
        return source == platform::power_source::battery;
    }

    std::time_t get_last_start_time() const {
        const std::time_t now = calls_.get_current_time();
        std::time_t last = 0;
        try {
            last = env_.read_last_start_time();
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"Can't read last start time for update task scheduler. Error: "
                            << details::exception_text(e);
            return now;
        }
        if (last == 0) return now;
        if (last > now) {
            ULVO_LOG(warn) << L"Update scheduler: the stored last start time " << utc_text(last)
                           << L" lies in the future; the schedule is checked from now";
            return now;
        }
        return walk_start(last, now);
    }

    // Waits for the wake event; true when it was signalled rather than timed out.
    bool wait_for_wake(std::chrono::milliseconds period) {
        return sync_helpers::wait(wake_event_.get(), to_wait_ms(period));
    }

    // Starts the due task and waits for it. The due point counts as served even when the start
    // fails, so one bad configuration never makes every pass start again for the same minute.
    void run_due_task(std::time_t now, std::time_t& last, bool& woken) {
        ULVO_LOG(debug) << L"Run update task...";
        last = now + clock_tolerance_seconds;
        const std::int64_t id = calls_.start_task();
        try {
            env_.write_last_start_time(last);
        } catch (const std::exception& e) {
            ULVO_LOG(error) << L"Update scheduler: can't store the last start time. Error: "
                            << details::exception_text(e);
        }
        ULVO_LOG(debug) << L"Waiting for the completion of the update task...";
        for (;;) {
            woken = wait_for_wake(env_.poll_period) || woken;
            if (stop_) {
                ULVO_LOG(debug) << L"Cancel performed by the update task...";
                calls_.cancel_task(id);
                return;
            }
            if (calls_.is_task_finished(id)) return;
        }
    }

    void run_pass(std::time_t& last, bool& on_battery, bool& woken) {
        const bool battery = is_system_power_offline();
        if (battery != on_battery) {
            on_battery = battery;
            if (battery) {
                ULVO_LOG(info) << L"Scheduled updates tasks were skipped. Reason: computer is working on battery.";
            } else {
                ULVO_LOG(info) << L"Scheduled updates tasks are accepted for execution. Reason: computer is working from AC power.";
            }
        }
        if (on_battery) return;
        const std::time_t now = calls_.get_current_time();
        if (cron_utils::check_time_interval({last, now})) {
            const std::time_t from = walk_start(last, now);
            last = now;  // a pass that fails below still moves on
            if (cron_utils::check_event_has_occurred(get_schedule(), {from, now})) run_due_task(now, last, woken);
        } else if (std::difftime(last, now) > static_cast<double>(clock_tolerance_seconds)) {
            last = now;
        }
    }

    void thread_func() {
        const sync_helpers::scoped_thread_background_priority background;
        try {
            std::time_t last = get_last_start_time();
            bool on_battery = false;
            bool woken = false;
            for (;;) {
                if (!woken) wait_for_wake(env_.wake_period);
                woken = false;
                if (stop_) break;
                if (enabled_) {
                    try {
                        run_pass(last, on_battery, woken);
                    } catch (const std::exception& e) {
                        ULVO_LOG(error) << L"Update scheduler pass failed, the due point is skipped. Error: "
                                        << details::exception_text(e);
                    }
                }
                if (env_.pass_done) env_.pass_done();
            }
        } catch (const std::exception& e) {
            ULVO_LOG(fatal) << L"Update scheduler thread error: " << details::exception_text(e);
        } catch (...) {
            ULVO_LOG(fatal) << L"Unexpected exception was caught in the update scheduler thread.";
        }
    }

    callbacks calls_;
    environment env_;
    std::atomic<bool> stop_{false};
    handle_holder wake_event_;
    mutable std::shared_mutex schedule_lock_;
    std::wstring cron_;
    std::atomic<bool> enabled_{false};
    std::thread thread_;
};

update_task_scheduler::update_task_scheduler(callbacks calls, const std::wstring& cron, bool enabled)
    : update_task_scheduler(std::move(calls), cron, enabled, environment{}) {}

update_task_scheduler::update_task_scheduler(callbacks calls, const std::wstring& cron, bool enabled,
                                             environment env)
    : impl_(std::make_unique<impl>(std::move(calls), cron, enabled, std::move(env))) {
    ULVO_TRACE_SCOPE("management::updates::update_task_scheduler::update_task_scheduler");
}

update_task_scheduler::~update_task_scheduler() = default;

void update_task_scheduler::enable() { impl_->enable(); }

void update_task_scheduler::set_schedule(const std::wstring& cron) { impl_->set_schedule(cron); }

}  // namespace management::updates
