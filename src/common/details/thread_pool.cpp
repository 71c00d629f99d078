#include "common/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "diag_core/on_exit.h"
#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"
#include "logger/message.h"
#include "platform/crash_signals.h"

using common::app_error;

namespace thread_pool {
namespace {

constexpr std::int64_t max_keep_alive_ms = 0xFFFFFFFF;

std::uint32_t this_thread_id() noexcept { return cpplogger::details::current_thread_id(); }

// Seconds to milliseconds, refusing what does not fit the 32-bit wait time (a negative value
// would wrap to weeks there).
std::uint32_t keep_alive_in_ms(std::int64_t seconds) {
    const bool representable = seconds >= 0 && seconds <= max_keep_alive_ms;
    if (representable) ULVO_LOG(trace) << L"Time to keep threads alive (in ms): " << seconds * 1000;
    if (!representable || seconds * 1000 > max_keep_alive_ms) {
        throw std::invalid_argument("An invalid argument thread_keep_alive was passed");
    }
    return static_cast<std::uint32_t>(seconds * 1000);
}

// What a waker needs of a pool. Shared, so that a wake-up held back past the pool's end finds
// nobody to wake instead of freed memory.
struct wake_point {
    std::mutex mutex;                  // the pool's work queue
    std::condition_variable new_item;  // an item was queued, or a stop or completion was asked for
    std::uint32_t waiting = 0;         // threads inside wait_for_new_item's wait; guarded by mutex

    // A thread that is not waiting looks at the queue before it waits again, so only a waiting
    // one needs waking, and one is enough for one item: waking every idle thread would have them
    // compete for the CPUs with the thread that takes the item.
    void wake_one() {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            wake = waiting != 0;
        }
        if (wake) new_item.notify_one();
    }
};

// The wake-ups this thread holds back while a deferred_wakeups lives on it.
struct held_wakeups {
    int scopes = 0;
    std::vector<std::shared_ptr<wake_point>> pools;  // one entry per queued item
};
thread_local held_wakeups held;

}  // namespace

deferred_wakeups::deferred_wakeups() noexcept { ++held.scopes; }

deferred_wakeups::~deferred_wakeups() {
    if (--held.scopes != 0) return;
    const std::vector<std::shared_ptr<wake_point>> pools = std::exchange(held.pools, {});
    for (const std::shared_ptr<wake_point>& pool : pools) {
        try {
            pool->wake_one();
        } catch (...) {
            // A mutex that cannot be locked leaves the item to the next wake-up or the keep-alive.
        }
    }
}

class thread_pool::impl {
public:
    impl(std::uint32_t max_num_of_threads, std::int64_t thread_keep_alive_seconds)
        : _max_num_of_threads(max_num_of_threads) {
        ULVO_LOG(trace) << L"Maximum number of threads: " << max_num_of_threads;
        _thread_keep_alive = keep_alive_in_ms(thread_keep_alive_seconds);
        if (_max_num_of_threads == 0)
            common::throw_application_error(app_error::thread_pool_invalid_argument,
                                            L"The passed max_num_of_threads is 0.");
        if (_thread_keep_alive == 0)
            common::throw_application_error(app_error::thread_pool_invalid_argument,
                                            L"The passed thread_keep_alive is 0.");
    }

    ~impl() { shutdown(); }

    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;

    void queue_work_item(std::function<void()> item) {
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::queue_work_item");
        if (_termination_requested.load()) {
            common::throw_application_error(app_error::thread_pool_queue_after_termination,
                                            L"Could not queue the item because termination was requested before.");
        }
        {
            std::lock_guard<std::mutex> lock(_work_items_mutex);
            _work_items.push_back(std::move(item));
        }
        if (static_cast<std::uint32_t>(_num_busy_threads.load()) < _max_num_of_threads) {
            std::lock_guard<std::mutex> lock(_threads_mutex);
            std::size_t n = _threads.size();
            ULVO_LOG(trace) << L"Number of threads in pool: " << n;
            if (n == _max_num_of_threads) {
                ULVO_LOG(trace) << L"Trying to clean stale threads.";
                std::erase_if(_threads, [](const std::thread& t) { return !t.joinable(); });
                n = _threads.size();
                ULVO_LOG(trace) << L"Number of threads in the pool after cleaning: " << n;
            }
            if (n < _max_num_of_threads && !enough_idle_threads(n)) {
                ULVO_LOG(trace) << L"Adding a new thread into the pool.";
                _threads.emplace_back(&impl::do_work, this);
            }
        }
        if (held.scopes != 0) {
            try {
                held.pools.push_back(_wake);
                return;
            } catch (const std::bad_alloc&) {
                // Woken now instead.
            }
        }
        _wake->wake_one();
    }

    void do_work() noexcept {
        // A stack overflow in a work item can only be reported from an alternate signal stack.
        // Without one (no memory) the thread still works; only such a crash goes unreported.
        platform::install_alternate_stack();
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::do_work");
        std::unique_lock<std::mutex> threads_lock(_threads_mutex, std::defer_lock);
        try {
            for (;;) {
                if (!_termination_requested.load()) {
                    std::unique_lock<std::mutex> lock(_work_items_mutex);
                    if (wait_for_new_item(lock)) {
                        std::function<void()> item = std::move(_work_items.front());
                        _work_items.pop_front();
                        ++_num_busy_threads;
                        lock.unlock();
                        run_item(item);
                        continue;
                    }
                }
                if (_before_leaving_hook) _before_leaving_hook();
                threads_lock.lock();
                std::size_t items = 0;
                {
                    std::lock_guard<std::mutex> lock(_work_items_mutex);
                    items = _work_items.size();
                }
                // A producer decides under _threads_mutex whether a new thread is needed, and
                // counts this one as idle while it is listed. So it never leaves queued work
                // behind, however many threads the pool has: an item queued after this check
                // finds the thread gone and starts another.
                if (!_termination_requested.load() && items != 0) {
                    threads_lock.unlock();
                    continue;
                }
                break;
            }
        } catch (...) {
            log_stopped_thread(std::current_exception());
            if (!threads_lock.owns_lock()) threads_lock.lock();
        }
        remove_current_thread();
    }

    void wait_for_completion() {
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::wait_for_completion");
        if (_termination_requested.load()) {
            common::throw_application_error(app_error::thread_pool_wait_after_termination,
                                            L"Skip waiting for completion because termination was requested before.");
        }
        _completion_requested.store(true);
        // A refused wait (from a pool thread) must not leave the pool completing for good.
        common::on_exit clear_on_failure([this] { _completion_requested.store(false); });
        wait_for_threads_stopping();
        clear_on_failure.dismiss();
        if (!_termination_requested.load()) {
            _completion_requested.store(false);
            bool items_left = false;
            {
                std::lock_guard<std::mutex> lock(_work_items_mutex);
                items_left = !_work_items.empty();
            }
            if (items_left)
                common::throw_application_error(app_error::thread_pool_work_items_left, L"_work_items are not empty.");
            if (_num_busy_threads.load() != 0)
                common::throw_application_error(app_error::thread_pool_threads_busy,
                                                L"_num_busy_threads is not equal to zero.");
        }
    }

    void shutdown() {
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::shutdown");
        _termination_requested.store(true);
        wait_for_threads_stopping();
    }

    std::size_t thread_count() const {
        std::lock_guard<std::mutex> lock(_threads_mutex);
        return _threads.size();
    }

    void set_before_leaving_hook(std::function<void()> hook) { _before_leaving_hook = std::move(hook); }

private:
    // With `n` threads, whether the idle ones can take every queued item. Counting the queue, not
    // only the busy threads, matters when items arrive faster than idle threads wake up: each
    // idle thread takes one item, so a burst would otherwise wait behind running items although
    // the pool is below its bound. REQUIRES: _threads_mutex held.
    bool enough_idle_threads(std::size_t n) {
        std::lock_guard<std::mutex> lock(_work_items_mutex);
        const auto busy = static_cast<std::size_t>(_num_busy_threads.load());
        const std::size_t idle = n > busy ? n - busy : 0;
        return idle >= _work_items.size();
    }

    // Returns with the lock held. True when an item is at the front of the queue.
    bool wait_for_new_item(std::unique_lock<std::mutex>& lock) {
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::wait_for_new_item");
        if (!_work_items.empty()) return true;
        while (!_termination_requested.load() && !_completion_requested.load()) {
            ++_waiting_threads;
            const std::cv_status woken = _new_item.wait_for(lock, std::chrono::milliseconds(_thread_keep_alive));
            --_waiting_threads;
            if (!_work_items.empty()) return true;
            if (woken == std::cv_status::no_timeout) continue;
            ULVO_LOG(trace) << L"Waiting was interrupted due inactivity of the thread: " << this_thread_id();
            return false;
        }
        ULVO_LOG(trace) << L"Waiting was interrupted by request for termination or completion.";
        return false;
    }

    // Runs one item. An item that throws is logged and costs neither the thread nor the busy
    // count, so a runner with one thread keeps running later items.
    void run_item(std::function<void()>& item) noexcept {
        try {
            item();
        } catch (...) {
            log_stopped_thread(std::current_exception());
        }
        --_num_busy_threads;
        item = nullptr;
    }

    static void log_stopped_thread(std::exception_ptr error) noexcept {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            try {
                ULVO_LOG(fatal) << L"This thread has stopped its work due to an STL-exception: "
                                << string_conversion::utf8_to_wide_lenient(e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                ULVO_LOG(fatal) << L"This thread has stopped its work due to an unknown exception.";
            } catch (...) {
            }
        }
    }

    // REQUIRES: _threads_mutex held.
    void remove_current_thread() noexcept {
        try {
            const std::uint32_t id = this_thread_id();
            ULVO_LOG(trace) << L"Removing thread with id " << id << L" from the thread pool.";
            const auto self = std::this_thread::get_id();
            auto entry = std::find_if(_threads.begin(), _threads.end(),
                                      [self](const std::thread& t) { return t.get_id() == self; });
            if (entry == _threads.end()) {
                ULVO_LOG(trace) << L"Could not find thread with id: " << id;
            } else {
                entry->detach();
                _threads.erase(entry);
                ULVO_LOG(trace) << L"Number of threads in pool: " << _threads.size();
            }
        } catch (...) {
            log_stopped_thread(std::current_exception());
        }
    }

    void wait_for_threads_stopping() {
        ULVO_TRACE_SCOPE("thread_pool::thread_pool::impl::wait_for_threads_stopping");
        std::deque<std::thread> taken;
        {
            std::lock_guard<std::mutex> lock(_threads_mutex);
            const auto self = std::this_thread::get_id();
            for (const std::thread& t : _threads) {
                if (t.get_id() == self) {
                    common::throw_application_error(
                        app_error::thread_pool_wait_from_own_thread,
                        L"wait_for_threads_stopping was called from a thread pool's thread.");
                }
            }
            taken.swap(_threads);
        }
        if (taken.empty()) {
            ULVO_LOG(trace) << L"No running threads.";
            return;
        }
        {
            // Under the lock: a thread between its look at the flags and its wait cannot miss it.
            std::lock_guard<std::mutex> lock(_work_items_mutex);
            _new_item.notify_all();
        }
        ULVO_LOG(trace) << L"Joining the threads.";
        for (std::thread& t : taken) {
            if (t.joinable()) t.join();
        }
        ULVO_LOG(trace) << L"All threads are completed.";
    }

    std::uint32_t _max_num_of_threads;
    std::uint32_t _thread_keep_alive = 0;
    mutable std::mutex _threads_mutex;
    std::deque<std::thread> _threads;
    const std::shared_ptr<wake_point> _wake = std::make_shared<wake_point>();
    std::mutex& _work_items_mutex = _wake->mutex;
    std::condition_variable& _new_item = _wake->new_item;
    std::uint32_t& _waiting_threads = _wake->waiting;
    std::deque<std::function<void()>> _work_items;
    std::atomic<bool> _termination_requested{false};
    std::atomic<bool> _completion_requested{false};
    std::atomic<std::int32_t> _num_busy_threads{0};
    std::function<void()> _before_leaving_hook;  // tests only; set before any thread starts
};

thread_pool::thread_pool(std::uint32_t max_num_of_threads, std::int64_t thread_keep_alive_seconds)
    : impl_(std::make_unique<impl>(max_num_of_threads, thread_keep_alive_seconds)) {}

thread_pool::~thread_pool() = default;

void thread_pool::queue_work_item(std::function<void()> item) { impl_->queue_work_item(std::move(item)); }

void thread_pool::wait_for_completion() { impl_->wait_for_completion(); }

void thread_pool::shutdown() { impl_->shutdown(); }

std::size_t thread_pool::thread_count_for_tests() const { return impl_->thread_count(); }

void thread_pool::set_before_leaving_hook_for_tests(std::function<void()> hook) {
    impl_->set_before_leaving_hook(std::move(hook));
}

}  // namespace thread_pool
