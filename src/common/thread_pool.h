// thread_pool::thread_pool runs work items on at most a given number of threads. A thread is
// started only when the idle threads are fewer than the queued items, and an idle thread ends by
// itself after the keep-alive time. Items are taken in queue order.
//
// Any thread may queue items. wait_for_completion, shutdown and destruction must come from a
// thread that is not one of the pool's own (application error 5197 otherwise; in the destructor
// that ends the process). Lock order inside: the thread list before the work queue; items run
// with no pool lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace thread_pool {

// While one lives on a thread, the wake-ups of waiting pool threads that the items this thread
// queues need are held back, and made when the outermost one ends. A server thread opens one
// around a call and its reply: a thread woken for work the call queued would otherwise compete
// with the reply for a CPU, or take the lock the call still holds. Items are queued at once, in
// order; a thread that is not waiting takes them as usual. Work that the holding thread then
// waits for must not be queued under it.
class deferred_wakeups {
public:
    deferred_wakeups() noexcept;
    ~deferred_wakeups();
    deferred_wakeups(const deferred_wakeups&) = delete;
    deferred_wakeups& operator=(const deferred_wakeups&) = delete;
};

class thread_pool {
public:
    // Starts no thread. Application error 5190 for 0 threads or a keep-alive of 0;
    // std::invalid_argument "An invalid argument thread_keep_alive was passed" for a negative
    // keep-alive or one above 0xFFFFFFFF milliseconds.
    thread_pool(std::uint32_t max_num_of_threads, std::int64_t thread_keep_alive_seconds);
    // Shuts down (running items finish), then drops the items still queued without running them.
    ~thread_pool();

    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Application error 5191 after shutdown.
    void queue_work_item(std::function<void()> item);
    // Returns when every queued item has run and every thread has ended; the pool stays usable.
    // Application error 5193 after shutdown; 5194 or 5195 if work was left behind.
    void wait_for_completion();
    // Refuses further items and returns when every thread has ended; items still queued never
    // run. May be called more than once.
    void shutdown();

    // For tests: the number of threads the pool holds at this moment.
    std::size_t thread_count_for_tests() const;
    // For tests: called on a pool thread whose wait for work ended without an item (keep-alive
    // over, completion or shutdown), just before it decides whether to leave the pool. Set it
    // before the first item is queued.
    void set_before_leaving_hook_for_tests(std::function<void()> hook);

    class impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace thread_pool
