#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/background_task_runner.h"
#include "common/thread_pool.h"
#include "support/log_capture.h"
#include "support/error_code.h"

namespace {

using test_support::code_of;

using namespace std::chrono_literals;

// Polls `condition` until it holds; a generous bound only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate that items block on until the test opens it.
class gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts items running at once and remembers the most.
struct concurrency {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    void enter() {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() {
        --running;
        ++done;
    }
};

TEST(thread_pool_test, construction_errors) {
    EXPECT_EQ(code_of([] { thread_pool::thread_pool(0, 1); }), 5190);
    EXPECT_EQ(code_of([] { thread_pool::thread_pool(1, 0); }), 5190);
    for (const std::int64_t keep_alive : {std::int64_t{4294968}, std::int64_t{-1}, INT64_MAX, INT64_MIN}) {
        try {
            thread_pool::thread_pool pool(1, keep_alive);
            ADD_FAILURE() << keep_alive;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "An invalid argument thread_keep_alive was passed");
        }
    }
    thread_pool::thread_pool largest(1, 4294967);
}

TEST(thread_pool_test, one_thread_runs_items_in_order) {
    thread_pool::thread_pool pool(1, 120);
    EXPECT_EQ(pool.thread_count_for_tests(), 0u);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        pool.queue_work_item([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
        EXPECT_EQ(pool.thread_count_for_tests(), 1u);
    }
    pool.wait_for_completion();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    // The thread left for the completion; it was one and the same thread throughout.
    for (const auto& id : threads) EXPECT_EQ(id, threads.front());
    EXPECT_EQ(pool.thread_count_for_tests(), 0u);
}

// A burst of blocking items gets one thread each up to the bound, even though the items arrive
// faster than the new threads pick them up; the next item waits for a free thread.
TEST(thread_pool_test, blocking_items_get_threads_up_to_the_bound) {
    thread_pool::thread_pool pool(16, 120);
    gate release;
    concurrency seen;
    for (int i = 0; i < 16; ++i) {
        pool.queue_work_item([&] {
            seen.enter();
            release.pass();
            seen.leave();
        });
    }
    ASSERT_TRUE(eventually([&] { return seen.running.load() == 16; }));
    EXPECT_EQ(pool.thread_count_for_tests(), 16u);
    std::atomic<bool> seventeenth{false};
    pool.queue_work_item([&] { seventeenth = true; });
    EXPECT_EQ(pool.thread_count_for_tests(), 16u);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(seventeenth.load());
    release.open();
    ASSERT_TRUE(eventually([&] { return seventeenth.load(); }));
    pool.wait_for_completion();
    EXPECT_EQ(seen.most.load(), 16);
}

TEST(thread_pool_test, idle_threads_end_after_the_keep_alive) {
    thread_pool::thread_pool pool(4, 1);
    std::atomic<int> runs{0};
    pool.queue_work_item([&] { ++runs; });
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_EQ(pool.thread_count_for_tests(), 1u);
    ASSERT_TRUE(eventually([&] { return pool.thread_count_for_tests() == 0; }));
    pool.queue_work_item([&] { ++runs; });
    ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
}

TEST(thread_pool_test, an_item_queued_while_an_idle_thread_leaves_never_waits_behind_a_long_item) {
    thread_pool::thread_pool pool(2, 1);
    gate long_item;
    std::atomic<bool> late_item_ran{false};
    std::atomic<bool> queued{false};
    // The idle thread's keep-alive ends; just then, before it leaves, an item arrives. The
    // producer counts the leaving thread as idle and starts none.
    pool.set_before_leaving_hook_for_tests([&] {
        if (!queued.exchange(true)) pool.queue_work_item([&] { late_item_ran = true; });
    });
    std::atomic<bool> long_started{false};
    pool.queue_work_item([&] {
        long_started = true;
        long_item.pass();
    });
    ASSERT_TRUE(eventually([&] { return long_started.load(); }));
    pool.queue_work_item([] {});  // a second thread, which then idles out
    EXPECT_TRUE(eventually([&] { return late_item_ran.load(); }));
    long_item.open();
}

// A wake-up held back by nested scopes is made when the outer one ends, and one held past its
// pool's end wakes nobody.
TEST(thread_pool_test, wake_ups_held_back_by_scopes_are_made_when_the_outer_one_ends) {
    thread_pool::thread_pool pool(1, 3600);  // a keep-alive that no test waits out
    std::atomic<int> runs{0};
    pool.queue_work_item([&] { ++runs; });
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    std::this_thread::sleep_for(20ms);  // most likely waiting by now: the held wake-up is needed
    {
        const thread_pool::deferred_wakeups outer;
        {
            const thread_pool::deferred_wakeups inner;
            pool.queue_work_item([&] { ++runs; });
        }
    }
    EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));

    auto gone = std::make_unique<thread_pool::thread_pool>(1, 3600);
    {
        const thread_pool::deferred_wakeups scope;
        gone->queue_work_item([] {});
        gone.reset();
    }
}

TEST(thread_pool_test, completion_runs_everything_and_the_pool_stays_usable) {
    thread_pool::thread_pool pool(3, 120);
    std::atomic<int> runs{0};
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < 200; ++i) {
            pool.queue_work_item([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++runs;
            });
        }
        pool.wait_for_completion();
        EXPECT_EQ(runs.load(), 200 * round);
        EXPECT_EQ(pool.thread_count_for_tests(), 0u);
    }
}

TEST(thread_pool_test, shutdown_lets_the_running_item_finish_and_drops_the_queue) {
    thread_pool::thread_pool pool(1, 120);
    gate release;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> later{0};
    pool.queue_work_item([&] {
        started = true;
        release.pass();
        finished = true;
    });
    for (int i = 0; i < 5; ++i) pool.queue_work_item([&] { ++later; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread opener([&] {
        std::this_thread::sleep_for(50ms);
        release.open();
    });
    pool.shutdown();
    EXPECT_TRUE(finished.load());
    opener.join();
    EXPECT_EQ(later.load(), 0);

    test_support::log_capture capture;
    pool.shutdown();
    EXPECT_TRUE(capture.contains(L"No running threads."));
    EXPECT_EQ(code_of([&] { pool.queue_work_item([] {}); }), 5191);
    EXPECT_EQ(code_of([&] { pool.wait_for_completion(); }), 5193);
}

TEST(thread_pool_test, waiting_from_inside_an_item_is_refused) {
    thread_pool::thread_pool pool(2, 120);
    std::atomic<int> completion_code{0};
    std::atomic<int> shutdown_code{0};
    pool.queue_work_item([&] {
        completion_code = code_of([&] { pool.wait_for_completion(); });
        shutdown_code = code_of([&] { pool.shutdown(); });
    });
    ASSERT_TRUE(eventually([&] { return shutdown_code.load() != 0; }));
    EXPECT_EQ(completion_code.load(), 5197);
    EXPECT_EQ(shutdown_code.load(), 5197);
    // The refused shutdown still stops new items, as a shutdown does.
    EXPECT_EQ(code_of([&] { pool.queue_work_item([] {}); }), 5191);
}

// An item that throws is logged and costs neither its thread nor the busy count.
TEST(thread_pool_test, a_throwing_item_does_not_cost_a_thread) {
    thread_pool::thread_pool pool(1, 120);
    std::atomic<int> runs{0};
    pool.queue_work_item([] { throw std::runtime_error("item failed"); });
    pool.queue_work_item([] { throw 42; });
    pool.queue_work_item(std::function<void()>());  // empty: std::bad_function_call
    pool.queue_work_item([&] { ++runs; });
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    EXPECT_EQ(pool.thread_count_for_tests(), 1u);
    pool.queue_work_item([&] { ++runs; });
    EXPECT_NO_THROW(pool.wait_for_completion());  // neither 5194 nor 5195
    EXPECT_EQ(runs.load(), 2);
}

// Many items over the pool's bound from several producers, some throwing: every other item
// runs, never more than the bound at once, and the pool still works afterwards.
TEST(thread_pool_test, stress_with_failing_items) {
    constexpr int producers = 4;
    constexpr int per_producer = 2500;
    thread_pool::thread_pool pool(16, 120);
    concurrency seen;
    std::atomic<int> thrown{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                const bool fail = (p * per_producer + i) % 100 == 0;
                pool.queue_work_item([&, fail] {
                    seen.enter();
                    seen.leave();
                    if (fail) {
                        ++thrown;
                        throw std::runtime_error("planned failure");
                    }
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    pool.wait_for_completion();
    EXPECT_EQ(seen.done.load(), producers * per_producer);
    EXPECT_EQ(thrown.load(), producers * per_producer / 100);
    EXPECT_LE(seen.most.load(), 16);
    std::atomic<bool> after{false};
    pool.queue_work_item([&] { after = true; });
    pool.wait_for_completion();
    EXPECT_TRUE(after.load());
}

TEST(background_task_runner_test, runs_tasks_in_order_one_at_a_time) {
    common::background_task_runner runner;
    concurrency seen;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        runner.enqueue_task([&, i] {
            seen.enter();
            order.push_back(i);
            seen.leave();
            if (i == 10) throw std::runtime_error("task failed");
        });
    }
    runner.wait_for_completion();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(seen.most.load(), 1);
}

TEST(background_task_runner_test, stop_finishes_the_running_task_and_drops_the_rest) {
    auto runner = std::make_unique<common::background_task_runner>();
    gate release;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<int> later{0};
    runner->enqueue_task([&] {
        started = true;
        release.pass();
        finished = true;
    });
    runner->enqueue_task([&] { ++later; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The running task ends only once stop has begun (the runner then refuses new tasks), however
    // late this thread gets to call it; the tasks queued meanwhile are dropped with the rest.
    std::thread opener([&] {
        EXPECT_TRUE(eventually([&] { return code_of([&] { runner->enqueue_task([] {}); }) == 5191; }));
        release.open();
    });
    runner->stop();
    opener.join();
    EXPECT_TRUE(finished.load());
    runner.reset();  // stops again and finds no thread
    EXPECT_EQ(later.load(), 0);
}

}  // namespace
