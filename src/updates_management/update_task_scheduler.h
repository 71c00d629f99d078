// The scheduler thread of the update service: it wakes every 30 seconds, skips its turn while the
// computer runs on battery, and starts one update task when the cron schedule came due since its
// last check; then it waits for that task, cancelling it if the scheduler stops.
//
// How far the schedule has been served is kept in the registry value OnTimeUpdateLastStartTime, so
// a service that was stopped for a while catches up once, for due points of the last year at most
// (an older value, or one in the future, is logged once and replaced). A failure inside one pass (a task that
// cannot start, an unreadable power status, a registry write, a bad cron string) is logged and
// that due point is skipped; the thread keeps running.
//
// Thread safety: `enable` and `set_schedule` may be called from any thread; the destructor stops
// and joins the thread (cancelling a task it waits for) and must not run on the callbacks' thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "platform/power_status.h"

namespace management::updates {

class update_task_scheduler {
public:
    struct callbacks {
        std::function<std::int64_t()> start_task;
        std::function<void(std::int64_t)> cancel_task;
        std::function<bool(std::int64_t)> is_task_finished;
        std::function<std::time_t()> get_current_time;
    };

    // Where the scheduler meets the machine; the defaults are the service's. Tests replace them.
    struct environment {
        std::chrono::milliseconds wake_period{30000};
        std::chrono::milliseconds poll_period{1000};
        std::string power_supply_root = platform::default_power_supply_root;
        std::function<std::time_t()> read_last_start_time;        // default: the registry value
        std::function<void(std::time_t)> write_last_start_time;   // default: the registry value
        std::function<void()> pass_done;                          // after each pass; default none
    };

    // 5446 for an empty callback; the cron string's parse errors reach the caller.
    update_task_scheduler(callbacks calls, const std::wstring& cron, bool enabled);
    update_task_scheduler(callbacks calls, const std::wstring& cron, bool enabled, environment env);
    ~update_task_scheduler();
    update_task_scheduler(const update_task_scheduler&) = delete;
    update_task_scheduler& operator=(const update_task_scheduler&) = delete;

    void enable();
    // Not validated here: a bad string is logged by each pass until it is replaced.
    void set_schedule(const std::wstring& cron);

    class impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace management::updates
