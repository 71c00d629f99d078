/*
 * Runs queued tasks in the background on a thread_pool owned through a pimpl. enqueue_task hands
 * each task to the pool, and wait_for_completion waits on the pool. stop shuts the pool down
 * early, and the impl's destructor calls shutdown again in any case.
 */
#include "common/background_task_runner.h"

#include "common/thread_pool.h"
#include "logger/cpplogger.h"

namespace common {

class background_task_runner::impl {
public:
    impl() : pool_(1, 120) { ULVO_TRACE_SCOPE("common::background_task_runner::impl::impl"); }

    ~impl() {
        ULVO_TRACE_SCOPE("common::background_task_runner::impl::~impl");
        pool_.shutdown();
    }

    void enqueue_task(std::function<void()> task) {
        ULVO_TRACE_SCOPE("common::background_task_runner::impl::enqueue_task");
        pool_.queue_work_item(std::move(task));
    }

    thread_pool::thread_pool pool_;
};

background_task_runner::background_task_runner() : impl_(std::make_unique<impl>()) {}

// Defaulted here, where impl is a complete type, because unique_ptr<impl> needs the full type to
// delete it.
background_task_runner::~background_task_runner() = default;

void background_task_runner::enqueue_task(std::function<void()> task) {
    ULVO_TRACE_SCOPE("common::background_task_runner::enqueue_task");
    impl_->enqueue_task(std::move(task));
}

void background_task_runner::wait_for_completion() {
    ULVO_TRACE_SCOPE("common::background_task_runner::wait_for_completion");
    impl_->pool_.wait_for_completion();
}

void background_task_runner::stop() {
    ULVO_TRACE_SCOPE("common::background_task_runner::stop");
    impl_->pool_.shutdown();
}

}  // namespace common
