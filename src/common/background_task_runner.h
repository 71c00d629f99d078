// common::background_task_runner: one thread with a keep-alive of 120 seconds; tasks run one at
// a time in the order they were enqueued. A task that throws is logged and the runner goes on
// with the next one.
//
// Any thread may enqueue. wait_for_completion, stop and destruction must come from a thread that
// is not the runner's own.
#pragma once

#include <functional>
#include <memory>

namespace common {

class background_task_runner {
public:
    background_task_runner();
    // Stops as stop() does, then releases the pool.
    ~background_task_runner();

    background_task_runner(const background_task_runner&) = delete;
    background_task_runner& operator=(const background_task_runner&) = delete;

    void enqueue_task(std::function<void()> task);
    void wait_for_completion();
    // The running task finishes; tasks still queued are not run.
    void stop();

    class impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace common
