// Hand-offs between threads: a work item from queue_work_item to its start on an idle pool
// thread, and a set event waking a thread blocked in a wait (eventfd and FIFO events), each
// against a bare std::condition_variable hand-off in the same binary.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "common/thread_pool.h"
#include "support/ratio.h"

namespace {

// The caller waits for the result as a real caller would: it gives its CPU away while it waits,
// so the woken thread can run at once (a busy spin here would keep the CPU the wake-up placed the
// woken thread on, and measure the scheduler instead). The way back is the same in every case, so
// only the forward hand-off differs.
void wait_until(const std::atomic<int>& value, int expected) {
    while (value.load(std::memory_order_acquire) != expected) std::this_thread::yield();
}

void pool_hand_off(benchmark::State& state) {
    thread_pool::thread_pool pool(1, 120);
    std::atomic<int> done{0};
    int round = 0;
    pool.queue_work_item([] {});  // starts the thread, which then waits idle
    for (auto _ : state) {
        ++round;
        pool.queue_work_item([&done, round] { done.store(round, std::memory_order_release); });
        wait_until(done, round);
    }
}

// A waiter thread woken by a condition variable for each round. The caller signals only once the
// waiter is parked in the wait, so each round measures a real wake-up, as the events' rounds do.
void condition_variable_hand_off(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable cv;
    int requested = 0;
    std::atomic<int> parked{0};
    std::atomic<int> done{0};
    std::thread worker([&] {
        int seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(mutex);
            // Set under the mutex, which only the wait gives up: once the caller holds the mutex
            // after seeing this, the waiter is inside the wait.
            parked.store(seen + 1, std::memory_order_release);
            cv.wait(lock, [&] { return requested != seen; });
            seen = requested;
            lock.unlock();
            if (seen < 0) return;
            done.store(seen, std::memory_order_release);
        }
    });
    int round = 0;
    for (auto _ : state) {
        ++round;
        wait_until(parked, round);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requested = round;
        }
        cv.notify_one();
        wait_until(done, round);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        requested = -1;
    }
    cv.notify_one();
    worker.join();
}

// A waiter thread blocked in sync_helpers::wait on `event`, woken by set_event each round.
void event_hand_off(benchmark::State& state, const handle_holder& event, bool manual_reset) {
    std::atomic<int> requested{0};
    std::atomic<int> parked{0};
    std::atomic<int> done{0};
    std::thread worker([&] {
        for (int next = 1;; ++next) {
            // Announced just before the wait; the set may still come a moment before the waiter
            // sleeps, which can only favour the event.
            parked.store(next, std::memory_order_release);
            sync_helpers::wait(event.get(), sync_helpers::infinite);
            if (manual_reset) sync_helpers::reset_event(event);
            const int round = requested.load(std::memory_order_acquire);
            if (round < 0) return;
            done.store(round, std::memory_order_release);
        }
    });
    int round = 0;
    for (auto _ : state) {
        ++round;
        wait_until(parked, round);
        requested.store(round, std::memory_order_release);
        sync_helpers::set_event(event);
        wait_until(done, round);
    }
    requested.store(-1, std::memory_order_release);
    sync_helpers::set_event(event);
    worker.join();
}

void eventfd_hand_off(benchmark::State& state) {
    const handle_holder event = sync_helpers::create_basic_auto_reset_event();
    event_hand_off(state, event, false);
}

void fifo_hand_off(benchmark::State& state) {
    std::string directory = std::filesystem::temp_directory_path().string() + "/ulvo-bench-events-XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::wstring runtime = string_conversion::utf8_to_wide(directory);
    sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
    {
        std::wstring name;
        const handle_holder event = sync_helpers::create_random_name_event(name, nullptr);
        event_hand_off(state, event, true);
    }
    sync_helpers::set_runtime_directory_provider(nullptr);
    std::filesystem::remove_all(directory);
}

BENCHMARK(pool_hand_off)->UseRealTime();
BENCHMARK(condition_variable_hand_off)->UseRealTime();
BENCHMARK(eventfd_hand_off)->UseRealTime();
BENCHMARK(fifo_hand_off)->UseRealTime();

ULVO_BENCH_RATIO("Pool hand-off to an idle thread vs a condition variable", "pool_hand_off/real_time",
                 "condition_variable_hand_off/real_time", 4.0);
ULVO_BENCH_RATIO("Auto-reset event (eventfd) wake-up vs a condition variable", "eventfd_hand_off/real_time",
                 "condition_variable_hand_off/real_time", 3.0);
ULVO_BENCH_RATIO("Named event (FIFO) wake-up vs a condition variable", "fifo_hand_off/real_time",
                 "condition_variable_hand_off/real_time", 3.0);

}  // namespace
