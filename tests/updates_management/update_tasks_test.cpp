/*
 * Tests the update service's task queue: which state changes it accepts and the times it stamps,
 * how cancel acts on queued, running and ended tasks, that tasks from many threads run one at a
 * time, that ended tasks leave no descriptor or cancel event, what stopping the service does, the
 * bound on waiting tasks and how users join a waiting update, and the source and rollback cases.
 * The fixture pins the service clock to fixed_now so expected rows can name exact times. enqueue
 * wraps each body so that the body writes the task's final state. Cancel events are found as
 * entries of events_directory().
 */
#include "updates_management/update_tasks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag_core/on_exit.h"
#include "common/sync_helpers.h"
#include "persistence_lib/query_filter.h"
#include "persistence_lib/storage_exception.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "task_fixture.h"

namespace {

using namespace management::updates;
using clock_type = std::chrono::system_clock;

// Every start or finish time the service stamps equals this value, so rows can be compared field
// by field.
constexpr std::int64_t fixed_now = 1'700'000'000;

class update_tasks : public service_test::task_fixture {
protected:
    void SetUp() override {
        task_fixture::SetUp();
        // Set after the base SetUp, so every service call from here on reads the pinned instant.
        clock = [] { return clock_type::from_time_t(fixed_now); };
    }

    // A task whose body runs `work` and then ends in `final_state`.
    std::int64_t enqueue(std::function<void(std::int64_t)> work, task_state_t final_state = task_state_t::completed) {
        // Only the body, not the runner, writes the final state here. The table test shows that
        // update_task_info refuses a row that is already final, so `work` must not end the task
        // itself.
        return service->enqueue_task(task_type_t::update, [this, work, final_state](std::int64_t id) {
            work(id);
            service->update_task_info(id, final_state);
        });
    }

    // The cancel event of the only task that has one, opened by its name as the worker does.
    handle_holder open_only_cancel_event() {
        // Each entry of events_directory() names one open cancel event, so the filename is the
        // event's name.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(events_directory())) {
            names.push_back(entry.path().filename());
        }
        EXPECT_EQ(names.size(), 1u);
        // After a failed expectation, an empty holder is returned, so the body goes on and the
        // test reports the count.
        if (names.size() != 1) return {};
        return sync_helpers::open_event_for_sync(L"Local\\" + std::wstring(names[0].begin(), names[0].end()));
    }

    int event_count() const {
        // An absent events directory counts as zero events.
        return std::filesystem::exists(events_directory()) ? test_support::entry_count(events_directory()) : 0;
    }

    // The runner releases a task's event just after the task's final state is written.
    bool events_released() const {
        // Polls up to 3000 times at 10 ms, which is about 30 s, and stops as soon as the count
        // reaches zero.
        for (int i = 0; i < 3000 && event_count() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return event_count() == 0;
    }
};

// A type value outside the two named ones throws with a code. A fresh row is queued, with zero id
// and zero times.
TEST(task_types, names_and_the_new_row) {
    EXPECT_EQ(details::get_task_name_by_type(task_type_t::update), L"Update");
    EXPECT_EQ(details::get_task_name_by_type(task_type_t::rollback), L"Rollback update");
    EXPECT_EQ(test_support::code_of([] { details::get_task_name_by_type(static_cast<task_type_t>(2)); }), 5427);
    EXPECT_EQ(details::create_new_task_info(task_type_t::rollback),
              (task_info_t{0, task_state_t::queued, 0, 0, task_type_t::rollback}));
}

TEST_F(update_tasks, state_changes_set_their_times_and_final_states_never_change) {
    struct row {
        task_state_t from;
        task_state_t to;
        int error;
        std::int64_t start, finish;  // expected after the call
    };
    // An error of -1 means the call must succeed. Going to running stamps the start, going to a
    // final state stamps the finish, and any move out of a final state is refused with the row
    // left as seeded.
    const row rows[] = {
        {task_state_t::queued, task_state_t::running, -1, fixed_now, 0},
        {task_state_t::running, task_state_t::completed, -1, 5, fixed_now},
        {task_state_t::running, task_state_t::canceled, -1, 5, fixed_now},
        {task_state_t::running, task_state_t::failed, -1, 5, fixed_now},
        {task_state_t::completed, task_state_t::running, 5422, 5, 6},
        {task_state_t::canceled, task_state_t::completed, 5422, 5, 6},
        {task_state_t::failed, task_state_t::failed, 5422, 5, 6},
    };
    for (const row& r : rows) {
        // Joins both states into one number, so a failing row can be identified in the output.
        SCOPED_TRACE(static_cast<int>(r.from) * 10 + static_cast<int>(r.to));
        // Seeded times: queued rows have start 0 and finish 0, running rows have start 5 and
        // finish 0, and final rows have start 5 and finish 6. For example, running→completed keeps
        // start 5 and gets finish fixed_now.
        const std::int64_t start = r.from == task_state_t::queued ? 0 : 5;
        const std::int64_t finish = r.from == task_state_t::queued || r.from == task_state_t::running ? 0 : 6;
        const std::int64_t id = storage->create(task_info_t{0, r.from, start, finish, task_type_t::update});
        EXPECT_EQ(test_support::code_of([&] { service->update_task_info(id, r.to); }), r.error);
        EXPECT_EQ(service->get_task_info(id),
                  (task_info_t{id, r.error == -1 ? r.to : r.from, r.start, r.finish, task_type_t::update}));
    }
    // An unknown id surfaces the persistence layer's exception instead of an error code.
    EXPECT_THROW(service->update_task_info(9999, task_state_t::running), persistence::not_exist_value_exception);
}

TEST_F(update_tasks, cancel_acts_by_the_state_the_task_is_in) {
    std::promise<void> release_blocker;
    std::promise<void> body_started;
    std::shared_future<void> released = release_blocker.get_future().share();
    // The blocker holds the single runner, so the next task stays queued until released.
    const std::int64_t blocker = enqueue([&](std::int64_t) {
        body_started.set_value();
        released.wait();
    });
    std::atomic<bool> queued_ran{false};
    const std::int64_t queued = enqueue([&](std::int64_t) { queued_ran = true; });
    // Waiting here makes sure the blocker is running, so `queued` really is waiting when it is
    // canceled.
    body_started.get_future().wait();

    // Queued: canceled at once, and never run.
    service->cancel_task(queued);
    // A queued task canceled this way gets a finish time but no start time, since it never
    // started.
    EXPECT_EQ(service->get_task_info(queued), (task_info_t{queued, task_state_t::canceled, 0, fixed_now, task_type_t::update}));
    release_blocker.set_value();
    EXPECT_EQ(wait_until_final(blocker), task_state_t::completed);
    EXPECT_EQ(wait_until_final(queued), task_state_t::canceled);

    // Running: its event is set, the row is left to the body.
    std::promise<void> running_started;
    std::atomic<bool> saw_cancel{false};
    // The body waits up to 20000 ms on its own event and writes canceled only if the event was
    // set, so a final state of canceled proves that cancel_task set the event.
    const std::int64_t running = service->enqueue_task(task_type_t::update, [&](std::int64_t id) {
        const handle_holder event = open_only_cancel_event();
        running_started.set_value();
        saw_cancel = sync_helpers::wait(event.get(), 20000);
        service->update_task_info(id, saw_cancel ? task_state_t::canceled : task_state_t::failed);
    });
    running_started.get_future().wait();
    // cancel_task is called only once the row is running, so this exercises the running branch
    // rather than the queued one.
    EXPECT_EQ(service->get_task_state(running), task_state_t::running);
    service->cancel_task(running);
    EXPECT_EQ(wait_until_final(running), task_state_t::canceled);
    EXPECT_TRUE(saw_cancel);
    EXPECT_FALSE(queued_ran);

    // Ended: only a log line.
    test_support::log_capture capture;
    // Cancelling an ended task logs and leaves the row untouched.
    service->cancel_task(blocker);
    EXPECT_TRUE(capture.contains(L"Task " + std::to_wstring(blocker) + L" is not running"));
    EXPECT_EQ(service->get_task_state(blocker), task_state_t::completed);

    // Both calls look up the row first, so an unknown id throws.
    EXPECT_THROW(service->cancel_task(9999), persistence::not_exist_value_exception);
    EXPECT_THROW(service->get_task_state(9999), persistence::not_exist_value_exception);
}

TEST_F(update_tasks, tasks_from_many_threads_run_one_at_a_time_in_disjoint_intervals) {
    using steady = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<std::pair<steady::time_point, steady::time_point>> intervals;
    std::vector<std::int64_t> ids;
    std::vector<std::thread> threads;
    // Eight threads take every eighth index of 0..19. Threads 0–3 enqueue three tasks each and
    // threads 4–7 enqueue two, which gives 20 in all.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < 20; i += 8) {
                const std::int64_t id = enqueue([&](std::int64_t) {
                    const steady::time_point start = steady::now();
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    // Bodies and enqueuing threads share `intervals` and `ids`, so every push is
                    // made under the same mutex.
                    std::lock_guard lock(mutex);
                    intervals.emplace_back(start, steady::now());
                });
                std::lock_guard lock(mutex);
                ids.push_back(id);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::int64_t id : ids) EXPECT_EQ(wait_until_final(id), task_state_t::completed);
    // Ids given out concurrently must all be distinct.
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 20u);
    ASSERT_EQ(intervals.size(), 20u);
    std::sort(intervals.begin(), intervals.end());
    // After sorting by start time, each interval must end no later than the next one starts, so no
    // two bodies overlapped.
    for (std::size_t i = 1; i < intervals.size(); ++i) EXPECT_LE(intervals[i - 1].second, intervals[i].first);
}

TEST_F(update_tasks, ended_tasks_leave_no_descriptor_and_no_event_behind) {
    // Counted inside a task's body: the runner has released every earlier task by then, and only
    // this task's own event is open.
    std::size_t descriptors = 0;
    int events = 0;
    const auto count = [&](std::int64_t) {
        descriptors = test_support::open_descriptors().size();
        events = event_count();
    };
    // A first task runs before the baseline is taken, so the baseline is counted after the runner
    // has already run a task.
    EXPECT_EQ(wait_until_final(enqueue([](std::int64_t) {})), task_state_t::completed);  // warm-up
    EXPECT_EQ(wait_until_final(enqueue(count)), task_state_t::completed);
    const std::size_t before = descriptors;
    // Inside the body, the running task's own event is the only one open.
    EXPECT_EQ(events, 1);
    std::vector<std::int64_t> ids;
    // Every task would leak alike; a hundred show a leak of one descriptor or one FIFO per task.
    for (int i = 0; i < 100; ++i) {
        // Final states alternate between completed and failed. Tasks 0, 10, …, 90 are canceled
        // right after enqueueing, whichever state they are in by then.
        ids.push_back(enqueue([](std::int64_t) {}, i % 2 == 0 ? task_state_t::completed : task_state_t::failed));
        if (i % 10 == 0) service->cancel_task(ids.back());
    }
    for (const std::int64_t id : ids) wait_until_final(id);
    EXPECT_EQ(wait_until_final(enqueue(count)), task_state_t::completed);
    // After 100 more tasks, the descriptor count must match the baseline taken inside a body.
    EXPECT_EQ(descriptors, before);
    EXPECT_EQ(events, 1);
}

TEST_F(update_tasks, stopping_sets_the_running_tasks_event_and_leaves_queued_tasks_queued) {
    std::promise<void> started;
    std::atomic<bool> saw_cancel{false};
    details::update_service_impl* const impl = service.get();  // `service` reads null while it stops
    const std::int64_t running = service->enqueue_task(task_type_t::update, [&, impl](std::int64_t id) {
        const handle_holder event = open_only_cancel_event();
        started.set_value();
        saw_cancel = sync_helpers::wait(event.get(), 20000);
        // Written through `impl`, since `service` reads null at this point.
        impl->update_task_info(id, task_state_t::canceled);
    });
    started.get_future().wait();
    const std::int64_t queued = enqueue([](std::int64_t) {});
    // reset stops the service. The checks below expect that it returned only after the running
    // body saw its event and wrote its row.
    service.reset();
    EXPECT_TRUE(saw_cancel);
    EXPECT_EQ(event_count(), 0);
    // The service is gone, so the rows are read straight from storage.
    EXPECT_EQ(field::task_state(storage->get_item<task_info_t>(running)), task_state_t::canceled);
    EXPECT_EQ(field::task_state(storage->get_item<task_info_t>(queued)), task_state_t::queued);
}

TEST_F(update_tasks, waiting_tasks_are_bounded_hold_no_event_and_users_join_the_waiting_update) {
    // The service is restarted with room for five waiting tasks.
    max_queued_tasks = 5;
    start(config());
    std::promise<void> started;
    std::promise<void> finish;
    std::shared_future<void> finishing = finish.get_future().share();
    const std::int64_t running = enqueue([&](std::int64_t) {
        started.set_value();
        finishing.wait();
    });
    // The running task ends however the test does.
    common::on_exit release([&finish] { finish.set_value(); });
    started.get_future().wait();
    // Baseline taken while only the running task exists.
    const std::size_t descriptors = test_support::open_descriptors().size();

    // Only the running task has a cancel event; waiting ones hold none.
    std::vector<std::int64_t> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(enqueue([](std::int64_t) {}));
    // This makes five waiting tasks: four plain ones and this update, which fills the bound.
    const std::int64_t users_update = service->start_update_task_for_users();
    // Waiting tasks add neither an event nor a descriptor.
    EXPECT_EQ(event_count(), 1);
    EXPECT_EQ(test_support::open_descriptors().size(), descriptors);

    // Beyond the bound: refused for everyone but a user, who joins the update already waiting.
    EXPECT_EQ(test_support::code_of([this] { enqueue([](std::int64_t) {}); }), 5483);
    EXPECT_EQ(test_support::code_of([this] { service->start_update_task(); }), 5483);
    // Each repeated user request returns the waiting update's id. The list stays at six rows: one
    // running and five waiting.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(service->start_update_task_for_users(), users_update);
    EXPECT_EQ(service->list_tasks().size(), 6u);

    // A canceled waiting update is never joined; it still waits for the runner to pass it.
    service->cancel_task(users_update);
    // The canceled update still fills a slot and cannot be joined, so a user request is refused as
    // well.
    EXPECT_EQ(test_support::code_of([this] { service->start_update_task_for_users(); }), 5483);

    // Unblocks the running body now instead of at scope exit.
    release.run();
    EXPECT_EQ(wait_until_final(running), task_state_t::completed);
    for (const std::int64_t id : waiting) wait_until_final(id);
    EXPECT_EQ(wait_until_final(users_update), task_state_t::canceled);
    EXPECT_TRUE(events_released());
    // Once everything has ended, a user request creates a new task.
    EXPECT_NE(service->start_update_task_for_users(), users_update);
}

TEST_F(update_tasks, an_update_without_exactly_one_source_makes_no_task) {
    // Removing every source row leaves zero sources.
    storage->remove(persistence::query_filter<update_source_parameters_t>());
    // The request is refused before any task row or event is made.
    EXPECT_EQ(test_support::code_of([this] { service->start_update_task(); }), 5402);
    EXPECT_TRUE(service->list_tasks().empty());
    EXPECT_EQ(event_count(), 0);
}

TEST_F(update_tasks, a_rollback_is_queued_unchecked_and_ends_failed) {
    // The rollback is queued with no check on the version it is given, and the runner then ends it
    // as failed.
    const std::int64_t id = service->start_update_version_change_task(4242);
    EXPECT_EQ(field::task_type(service->get_task_info(id)), task_type_t::rollback);
    EXPECT_EQ(wait_until_final(id), task_state_t::failed);
    EXPECT_THAT(service->list_tasks(), testing::ElementsAre(id));
}

}  // namespace
