/*
 * Drives update_task_scheduler's thread through scripted passes on a fake clock and checks which
 * due points start a task. scheduler_timeline builds the scheduler with callbacks that record
 * start times and cancellations and read a guarded fake time. It also supplies a fake store for
 * the last start time and a temporary power-supply tree whose battery status the test sets.
 * start() returns only once the thread has read its stored start point. pass_at() sets the time,
 * wakes the thread through set_schedule and waits for the pass_done counter to rise, so each pass
 * finishes before the next step. All callback state sits behind one mutex that the thread and the
 * test share.
 */
#include "updates_management/update_task_scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "error_lib/application_exception.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using management::updates::update_task_scheduler;

constexpr std::time_t hour = 3600;
constexpr std::time_t day = 24 * hour;
// 2024-05-06T00:00:00Z; the test main pins TZ to UTC0.
constexpr std::time_t midnight = 1714953600;

// A scheduler over a fake clock, store, power supply and update service. Each pass runs at a time
// the test gives; no pass waits for the real 30 seconds.
class scheduler_timeline {
public:
    // The first status set is "Charging", which the other tests treat as AC power, so only the
    // battery test defers a start.
    explicit scheduler_timeline(std::time_t stored_last, std::time_t start_time) : now_(start_time), stored_(stored_last) {
        set_power("Charging");
    }
    // Stops the scheduler thread first, before any member its callbacks use can be destroyed.
    ~scheduler_timeline() { scheduler_.reset(); }

    void start(const std::wstring& cron, bool enabled = true) {
        update_task_scheduler::callbacks calls;
        // Ids are the start count, 1 for the first start, which the cancel test expects; with
        // fail_start_ set it throws before recording.
        calls.start_task = [this] {
            const std::lock_guard lock(mutex_);
            if (fail_start_) {
                throw common::application_exception(common::make_application_error_code(5402));
            }
            started_.push_back(now_);
            return static_cast<std::int64_t>(started_.size());
        };
        calls.cancel_task = [this](std::int64_t id) {
            const std::lock_guard lock(mutex_);
            canceled_.push_back(id);
        };
        // Every id reports the same flag, so one switch keeps any running task unfinished.
        calls.is_task_finished = [this](std::int64_t) {
            const std::lock_guard lock(mutex_);
            return task_finished_;
        };
        calls.get_current_time = [this] {
            const std::lock_guard lock(mutex_);
            return now_;
        };
        update_task_scheduler::environment env;
        // With an hour between wake-ups, passes come only from pass_at waking the thread.
        env.wake_period = std::chrono::hours(1);  // passes come from pass_at only
        env.poll_period = std::chrono::milliseconds(1);
        env.power_supply_root = supplies_.path();
        // The thread calls this once at its start, so the flag tells start() the thread is
        // running.
        env.read_last_start_time = [this] {
            const std::lock_guard lock(mutex_);
            started_thread_ = true;
            changed_.notify_all();
            return stored_;
        };
        env.write_last_start_time = [this](std::time_t value) {
            const std::lock_guard lock(mutex_);
            stored_ = value;
        };
        // Counts finished passes; pass_at waits on this count.
        env.pass_done = [this] {
            const std::lock_guard lock(mutex_);
            ++passes_;
            changed_.notify_all();
        };
        cron_ = cron;
        scheduler_ = std::make_unique<update_task_scheduler>(calls, cron, enabled, env);
        // Waits at most 30 seconds so a thread that never starts fails the test instead of hanging
        // it.
        std::unique_lock lock(mutex_);  // the thread reads its start point at the start time
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_thread_; }));
    }

    // One pass of the thread at `time`, woken as a settings change wakes it.
    void pass_at(std::time_t time) {
        std::unique_lock lock(mutex_);
        now_ = time;
        // The target is taken before the wake-up, so a pass that ends before the wait begins still
        // satisfies it.
        const int target = passes_ + 1;
        // Released before set_schedule because the woken thread's callbacks take the same mutex.
        lock.unlock();
        scheduler_->set_schedule(cron_);
        lock.lock();
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return passes_ >= target; }));
    }

    void set_power(const std::string& battery_status) {
        // Lays out a single battery in sysfs form, with type and status files ending in a newline.
        std::filesystem::create_directories(supplies_ / "BAT0");
        test_support::write_bytes(supplies_ / "BAT0/type", "Battery\n");
        test_support::write_bytes(supplies_ / "BAT0/status", battery_status + "\n");
    }

    void set_failing_start(bool fail) {
        const std::lock_guard lock(mutex_);
        fail_start_ = fail;
    }

    std::vector<std::time_t> started() {
        const std::lock_guard lock(mutex_);
        return started_;
    }

    // Public so tests can set task_finished_ and now_ under the lock and read stored_ and
    // canceled_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::time_t now_;
    std::time_t stored_;
    int passes_ = 0;
    bool started_thread_ = false;
    bool task_finished_ = true;
    bool fail_start_ = false;
    std::vector<std::time_t> started_;
    std::vector<std::int64_t> canceled_;
    std::wstring cron_;
    test_support::temp_dir supplies_;
    std::unique_ptr<update_task_scheduler> scheduler_;
};

TEST(update_task_scheduler, daily_schedule_starts_once_per_due_point) {
    scheduler_timeline timeline(0, midnight + 2 * hour);
    timeline.start(L"0 3 * * *");
    timeline.pass_at(midnight + 3 * hour - 20);
    timeline.pass_at(midnight + 3 * hour + 10);
    timeline.pass_at(midnight + 3 * hour + 40);
    timeline.pass_at(midnight + day + 3 * hour + 5);
    // 02:59:40 is before the due point, 03:00:10 starts it, 03:00:40 does not start it again, and
    // the next day's point starts once.
    EXPECT_EQ(timeline.started(), (std::vector<std::time_t>{midnight + 3 * hour + 10, midnight + day + 3 * hour + 5}));
    // The stored value ends 60 seconds after the last start time.
    EXPECT_EQ(timeline.stored_, midnight + day + 3 * hour + 5 + 60);
}

TEST(update_task_scheduler, stored_start_time_decides_what_a_restart_catches_up) {
    {  // stopped for a week: one start at the first pass
        // Seven missed daily points are caught up by a single start, not seven.
        scheduler_timeline timeline(midnight - 7 * day, midnight + 12 * hour);
        timeline.start(L"0 3 * * *");
        timeline.pass_at(midnight + 12 * hour);
        timeline.pass_at(midnight + 12 * hour + 30);
        EXPECT_EQ(timeline.started().size(), 1u);
    }
    {  // a value in the future becomes now
        // A stored start time in the future is taken as now, so that day's 03:00 still starts.
        scheduler_timeline timeline(midnight + 10 * day, midnight + 2 * hour);
        timeline.start(L"0 3 * * *");
        timeline.pass_at(midnight + 3 * hour + 10);
        EXPECT_EQ(timeline.started().size(), 1u);
    }
    {  // a date that never comes, over five years
        scheduler_timeline timeline(midnight - 5 * 365 * day, midnight);
        // The 30th of February never comes, so walking back five years finds nothing to start.
        timeline.start(L"0 0 30 2 *");
        timeline.pass_at(midnight);
        EXPECT_TRUE(timeline.started().empty());
    }
}

TEST(update_task_scheduler, the_walk_starts_at_most_a_year_back_whatever_the_stored_value) {
    // Year 1: walking from there would keep the thread busy for hours.
    constexpr std::time_t year_one = -62135596800;
    {
        test_support::log_capture log(true);
        scheduler_timeline timeline(year_one, midnight);
        // The walk is cut to one year back and logged, so the old stored value costs no long
        // search.
        timeline.start(L"0 0 30 2 *");
        timeline.pass_at(midnight + 60);
        EXPECT_TRUE(timeline.started().empty());
        EXPECT_TRUE(log.contains(L"lies more than a year back; the schedule is checked from 2023-05-06T00:00:00Z"));
    }
    {  // a due point within the year is still caught up
        scheduler_timeline timeline(year_one, midnight);
        timeline.start(L"0 3 * * *");
        timeline.pass_at(midnight + 60);
        EXPECT_EQ(timeline.started().size(), 1u);
    }
    {  // so is a clock that jumps centuries ahead while the service runs
        test_support::log_capture log(true);
        scheduler_timeline timeline(midnight, midnight);
        timeline.start(L"0 0 30 2 *");
        // A jump of about 300 years is logged once, on the first pass after it, and starts
        // nothing.
        timeline.pass_at(midnight + 300 * 365 * day);
        timeline.pass_at(midnight + 300 * 365 * day + 60);
        EXPECT_TRUE(timeline.started().empty());
        EXPECT_EQ(log.texts_starting_with(L"Update scheduler: the last check at").size(), 1u);
    }
    {
        test_support::log_capture log(true);
        scheduler_timeline timeline(midnight + 10 * day, midnight);
        timeline.start(L"0 3 * * *");
        timeline.pass_at(midnight + 60);  // the start point is logged once it is read
        EXPECT_TRUE(log.contains(L"the stored last start time 2024-05-16T00:00:00Z lies in the future"));
    }
}

TEST(update_task_scheduler, battery_defers_the_due_point_to_the_first_pass_on_ac_power) {
    test_support::log_capture log(true);
    // Stored time and start time are both 02:50, so the only due point is 03:00.
    scheduler_timeline timeline(midnight + 2 * hour + 50 * 60, midnight + 2 * hour + 50 * 60);
    timeline.set_power("Discharging");
    timeline.start(L"0 3 * * *");
    timeline.pass_at(midnight + 2 * hour + 55 * 60);
    timeline.pass_at(midnight + 3 * hour + 5 * 60);
    EXPECT_TRUE(timeline.started().empty());
    EXPECT_TRUE(log.contains(L"Reason: computer is working on battery."));
    timeline.set_power("Full");
    // The deferred 03:00 point starts at the first pass after the status turns "Full".
    timeline.pass_at(midnight + 3 * hour + 10 * 60 + 10);
    EXPECT_EQ(timeline.started().size(), 1u);
    EXPECT_TRUE(log.contains(L"Reason: computer is working from AC power."));
}

TEST(update_task_scheduler, clock_set_back_by_ten_minutes_is_followed) {
    scheduler_timeline timeline(midnight + 10 * hour, midnight + 10 * hour);
    timeline.start(L"55 9 * * *");
    timeline.pass_at(midnight + 10 * hour + 30);
    // The clock goes back from 10:00:30 to 09:50:30, so 09:55 is due again and starts once at
    // 09:55:10.
    timeline.pass_at(midnight + 9 * hour + 50 * 60 + 30);
    timeline.pass_at(midnight + 9 * hour + 55 * 60 + 10);
    EXPECT_EQ(timeline.started().size(), 1u);
}

TEST(update_task_scheduler, a_running_task_is_waited_for_and_canceled_at_stop) {
    scheduler_timeline timeline(midnight + 2 * hour, midnight + 2 * hour);
    timeline.start(L"0 3 * * *");
    {
        const std::lock_guard lock(timeline.mutex_);
        timeline.task_finished_ = false;
        // now_ is set directly with the task left unfinished, so the scheduler keeps waiting on it
        // after starting it.
        timeline.now_ = midnight + 3 * hour + 10;
    }
    timeline.scheduler_->set_schedule(L"0 3 * * *");
    // Polls for up to about 30 seconds, since this wake-up has no pass_done wait.
    for (int i = 0; i < 3000 && timeline.started().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(timeline.started().size(), 1u);
    timeline.scheduler_.reset();  // stop while the scheduler waits for the task
    // Stopping during the wait cancels the task with id 1.
    EXPECT_EQ(timeline.canceled_, std::vector<std::int64_t>{1});
}

TEST(update_task_scheduler, failures_skip_one_due_point_and_the_thread_goes_on) {
    test_support::log_capture log(true);
    scheduler_timeline timeline(midnight + 2 * hour, midnight + 2 * hour);
    timeline.start(L"0 3 * * *");
    timeline.set_failing_start(true);
    timeline.pass_at(midnight + 3 * hour + 10);
    // The failed 03:00 point is skipped, and the pass at 03:00:40 does not retry it.
    timeline.pass_at(midnight + 3 * hour + 40);
    timeline.set_failing_start(false);
    EXPECT_TRUE(timeline.started().empty());
    EXPECT_TRUE(log.contains(L"Update scheduler pass failed"));

    // A six-field string is refused at every pass until a valid one comes; the next day's point
    // then starts normally.
    timeline.cron_ = L"0 3 * * * *";  // a bad string is logged at every pass until replaced
    timeline.pass_at(midnight + day + 3 * hour + 10);
    timeline.cron_ = L"0 3 * * *";
    timeline.pass_at(midnight + 2 * day + 3 * hour + 10);
    EXPECT_EQ(timeline.started(), std::vector<std::time_t>{midnight + 2 * day + 3 * hour + 10});
}

TEST(update_task_scheduler, unreadable_power_status_counts_as_ac_power) {
    test_support::log_capture log(true);
    scheduler_timeline timeline(midnight + 2 * hour, midnight + 2 * hour);
    timeline.start(L"0 3 * * *");
    std::filesystem::permissions(timeline.supplies_.path(), std::filesystem::perms::none);
    // Root ignores the permission bits, so the log line is checked only when the directory is
    // really unreadable.
    const bool unreadable = ::geteuid() != 0;
    timeline.pass_at(midnight + 3 * hour + 10);
    std::filesystem::permissions(timeline.supplies_.path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(timeline.started().size(), 1u);
    if (unreadable) {
        EXPECT_TRUE(log.contains(L"Working as on AC power."));
    }
}

TEST(update_task_scheduler, disabled_scheduler_starts_nothing_until_enabled) {
    scheduler_timeline timeline(midnight + 2 * hour, midnight + 2 * hour);
    timeline.start(L"0 3 * * *", false);
    timeline.pass_at(midnight + 3 * hour + 10);
    // While disabled, a due point starts nothing.
    EXPECT_TRUE(timeline.started().empty());
    timeline.scheduler_->enable();
    timeline.pass_at(midnight + 3 * hour + 20);
    // After enable() the 03:00 point is still due and starts at 03:00:20.
    EXPECT_EQ(timeline.started().size(), 1u);
}

TEST(update_task_scheduler, construction_checks_callbacks_then_the_cron_string) {
    update_task_scheduler::callbacks calls;
    // Empty callbacks are refused with their own code before the cron string is looked at.
    EXPECT_EQ(test_support::code_of([&] { update_task_scheduler(calls, L"0 3 * * *", true); }), 5446);
    calls.start_task = [] { return std::int64_t{1}; };
    calls.cancel_task = [](std::int64_t) {};
    calls.is_task_finished = [](std::int64_t) { return true; };
    calls.get_current_time = [] { return std::time_t{0}; };
    // With all four callbacks set, the six-field cron string is what fails.
    EXPECT_EQ(test_support::code_of([&] { update_task_scheduler(calls, L"0 3 * * * *", true); }), 5097);
}

}  // namespace
