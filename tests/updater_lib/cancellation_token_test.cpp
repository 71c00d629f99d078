// The token over a real named cancel event (opened wait-only, as the worker opens it), the
// deadline under an injected clock, and the watcher thread.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "logger/backend_hooks.h"
#include "logger/message.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "updater_lib/cancellation_token.h"

namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using updater::cancellation_token;
using updater::details::cancellation_watcher_thread;
using updater::details::download_deadline;

class cancellation_test : public testing::Test {
protected:
    void SetUp() override {
        const std::wstring runtime = dir.wide();
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
        service_event = sync_helpers::create_random_name_event(name, nullptr);
        token = std::make_unique<cancellation_token>(sync_helpers::open_event_for_sync(name));
    }
    void TearDown() override {
        token.reset();
        service_event.reset();
        sync_helpers::set_runtime_directory_provider(nullptr);
    }
    void cancel() { sync_helpers::set_event(service_event); }

    test_support::temp_dir dir;
    std::wstring name;
    handle_holder service_event;  // the service's side of the cancel event
    std::unique_ptr<cancellation_token> token;
    handle_holder other = sync_helpers::create_basic_manual_reset_event();
};

TEST_F(cancellation_test, waits_before_and_after_the_cancel) {
    // Before: pauses end normally, the other event ends its wait.
    EXPECT_FALSE(token->canceled());
    // With nothing set, a zero pause returns without throwing, which code_of reports as -1. A
    // pause of 4294968 s or a negative one is refused with 5373. 4294968 s is 4294968000 ms, just
    // over 2^32 - 1, while 4294967 s (4294967000 ms) is accepted further down.
    EXPECT_EQ(code_of([&] { token->wait(0s); }), -1);
    EXPECT_EQ(code_of([&] { token->wait(4294968s); }), 5373);
    EXPECT_EQ(code_of([&] { token->wait(-1s); }), 5373);
    EXPECT_EQ(code_of([&] { token->wait(other, 4294968s); }), 5373);
    // Once `other` is set, waits on it return at once. The log calls it event 1, the cancel event
    // being event 0, and the deadline form returns true.
    sync_helpers::set_event(other);
    {
        test_support::log_capture capture;
        token->wait(other, 4294967s);
        EXPECT_TRUE(capture.contains(L"Event # 1 was raised"));
    }
    EXPECT_TRUE(token->wait(other, download_deadline(60s)));

    cancel();
    // Checking twice gives true both times, so reading the state does not consume the cancel.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(token->canceled());
    // After the cancel, every accepted pause throws 5391 without waiting. An out-of-range pause
    // still gives 5373, so the range check comes before any look at the events.
    EXPECT_EQ(code_of([&] { token->wait(0s); }), 5391);
    EXPECT_EQ(code_of([&] { token->wait(4294967s); }), 5391);  // the longest pause is accepted
    EXPECT_EQ(code_of([&] { token->wait(4294968s); }), 5373);  // checked before any wait
    {
        // Both set: the cancellation wins.
        test_support::log_capture capture;
        // With both events set, the cancel event (index 0) is the one logged and thrown. The same
        // holds for an already expired deadline.
        EXPECT_EQ(code_of([&] { token->wait(other, 10s); }), 5391);
        EXPECT_EQ(capture.texts_starting_with(L"Event # ").at(0), L"Event # 0 was raised");
    }
    EXPECT_EQ(code_of([&] { token->wait(other, download_deadline(0s)); }), 5391);
    EXPECT_TRUE(token->canceled());
}

// The service sets the event from its own process while the worker's wait blocks.
TEST_F(cancellation_test, a_cancel_from_another_process_ends_a_blocked_wait) {
    // The child sends the event's name over to_parent, and a 'g' over to_child starts its set.
    // Closing to_child lets the child leave its drain loop. O_CLOEXEC keeps the descriptors out of
    // any program executed meanwhile.
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        // The exit code stays 10 unless the child read the go byte and set the event, so any
        // failed step in the child shows in WEXITSTATUS.
        int code = 10;
        try {
            std::wstring child_name;
            const handle_holder event = sync_helpers::create_random_name_event(child_name, nullptr);
            const std::string text = string_conversion::wide_to_utf8(child_name) + "\n";
            (void)!::write(to_parent[1], text.data(), text.size());
            char go = 0;
            if (::read(to_child[0], &go, 1) == 1) {
                std::this_thread::sleep_for(100ms);  // let the parent block first
                sync_helpers::set_event(event);
                code = 0;
            }
            // Keep the event (and its name) until the parent is done.
            while (::read(to_child[0], &go, 1) > 0) {
            }
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    std::string text;
    char c = 0;
    while (::read(to_parent[0], &c, 1) == 1 && c != '\n') text.push_back(c);
    ::close(to_parent[0]);

    // -2 remains if opening the event throws, so the final check fails instead of passing.
    int result = -2;
    try {
        // The parent opens the child's event by the name it read, as the worker opens the
        // service's event. The token lives across the whole wait.
        const cancellation_token worker_token(sync_helpers::open_event_for_sync(string_conversion::utf8_to_wide(text)));
        ASSERT_EQ(::write(to_child[1], "g", 1), 1);
        // The child sets the event about 100 ms after the 'g', so this wait is already blocked and
        // must end with 5391 long before its 60 s pause.
        result = code_of([&] { worker_token.wait(other, 60s); });
    } catch (...) {
    }
    ::close(to_child[1]);
    // The wait comes only after to_child is closed, because the child keeps reading until end of
    // file; in the other order both processes would block.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(result, 5391);
}

TEST(download_deadline_test, expires_strictly_after_its_end) {
    // The clock is a lambda over `reading`, so changing `reading` moves time. With start 1000 s
    // and a 5 s limit, 1005 s is not yet expired with 0 s remaining, and 1005 s plus one clock
    // tick is expired. A 0 s limit behaves the same at 1000 s.
    const download_deadline::clock::time_point start{1000s};
    for (const auto limit : {0s, 5s}) {
        auto reading = start;
        const download_deadline deadline(limit, [&] { return reading; });
        EXPECT_FALSE(deadline.expired());
        EXPECT_EQ(deadline.remaining(), limit);
        reading = start + limit;
        EXPECT_FALSE(deadline.expired());
        EXPECT_EQ(deadline.remaining(), 0s);
        reading += download_deadline::clock::duration(1);
        EXPECT_TRUE(deadline.expired());
        EXPECT_EQ(deadline.remaining(), 0s);
    }
    // A limit beyond the clock's range never expires.
    auto reading = start;
    // Start plus seconds::max cannot be represented on the clock, yet a reading one second before
    // the clock's maximum still counts as not expired.
    const download_deadline endless(std::chrono::seconds::max(), [&] { return reading; });
    reading = download_deadline::clock::time_point::max() - 1s;
    EXPECT_FALSE(endless.expired());
}

// Every message of every thread while alive (log_capture keeps to its own thread).
class all_threads_capture {
public:
    // The observer is a plain function pointer, so the texts and their mutex are static. The mutex
    // guards against messages arriving from the watcher thread. Texts accumulate for the whole
    // process.
    all_threads_capture() { cpplogger::details::set_observer_for_tests(&observe); }
    ~all_threads_capture() { cpplogger::details::set_observer_for_tests(nullptr); }
    static std::vector<std::wstring> texts() {
        std::lock_guard lock(mutex);
        return captured;
    }

private:
    static void observe(const cpplogger::message& m) {
        std::lock_guard lock(mutex);
        captured.push_back(m.text);
    }
    static inline std::mutex mutex;
    static inline std::vector<std::wstring> captured;
};

// Counts exact matches only, so a test can require that a message appears exactly once.
int count_of(const std::vector<std::wstring>& texts, const std::wstring& text) {
    int count = 0;
    for (const auto& t : texts) count += t == text ? 1 : 0;
    return count;
}

TEST_F(cancellation_test, the_watcher_runs_once_and_stops_once) {
    std::atomic<int> runs{0};
    std::atomic<bool> released{false};
    test_support::log_capture capture;
    {
        // The callback receives the watcher's stop event, and the token's wait on it returns once
        // stop() sets that event.
        cancellation_watcher_thread watcher([&](const handle_holder& stop) {
            ++runs;
            token->wait(stop, 60s);
            released = true;
        });
        // stop() returns only after the callback has finished, so `released` is already true. The
        // second stop() adds no second "Waiting stopping work thread..." line.
        watcher.stop();
        EXPECT_TRUE(released);
        watcher.stop();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count_of(capture.texts(), L"Waiting stopping work thread..."), 1);

    // The destructor alone stops and joins it.
    released = false;
    {
        cancellation_watcher_thread watcher([&](const handle_holder& stop) {
            token->wait(stop, 60s);
            released = true;
        });
    }
    EXPECT_TRUE(released);
}

TEST_F(cancellation_test, a_throwing_callback_ends_the_thread_and_stop_still_joins) {
    all_threads_capture capture;
    std::promise<void> thrown;
    // The promise guarantees the callback has thrown before stop() runs, so stop() joins a thread
    // that has already ended. The exception is logged on that thread, which is why
    // all_threads_capture is used rather than log_capture.
    cancellation_watcher_thread watcher([&](const handle_holder&) {
        thrown.set_value();
        throw std::runtime_error("boom");
    });
    thrown.get_future().wait();
    watcher.stop();
    const auto texts = all_threads_capture::texts();
    EXPECT_EQ(count_of(texts, L"An exception was caught inside cancellation_watcher_thread: boom"), 1);
    EXPECT_EQ(count_of(texts, L"Waiting stopping work thread..."), 1);
}

// The download's callback: wait on the token until the deadline, then abort the session.
TEST_F(cancellation_test, the_watcher_wakes_at_the_deadline_and_at_a_cancel) {
    for (const bool canceled : {false, true}) {
        SCOPED_TRACE(canceled ? "cancel" : "deadline");
        const download_deadline deadline(canceled ? 60s : 1s);
        std::promise<int> woke;
        cancellation_watcher_thread watcher([&](const handle_holder& stop) {
            try {
                // Encodes the outcome as 0 when the stop event ended the wait, 1 when the wait
                // returned false with the deadline past, 2 otherwise, or the thrown code. The 1 s
                // deadline must give 1 and a cancel must give 5391.
                woke.set_value(token->wait(stop, deadline) ? 0 : deadline.expired() ? 1 : 2);
            } catch (const std::system_error& e) {
                woke.set_value(e.code().value());
            }
        });
        if (canceled) cancel();
        auto result = woke.get_future();
        // The 30 s bound keeps a missed wake-up from hanging the test. The watcher goes out of
        // scope at the end of each pass, which stops and joins it.
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(result.get(), canceled ? 5391 : 1);
    }
}

}  // namespace
