// Cancellation of the worker's long steps: the token over the task's cancel event, the time limit
// of one download, and the watcher thread through which a download blocked in the network is
// ended from outside.
//
// Only the service signals the cancel event; the worker tests it and waits on it, from the
// download thread and the watcher thread at once, and nothing here changes it (its handle is
// wait-only). So one token is shared by reference, never copied. Failures are thrown through the
// exception thrower: application error 5391 "The operation was canceled." whenever a wait finds
// the task canceled, 5373 for a duration that does not fit 32-bit milliseconds, and the wait
// errors of sync_helpers as they come.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "common/handle_holder.h"

namespace updater {

namespace details {
class download_deadline;
}  // namespace details

class cancellation_token {
public:
    // Takes over the holder of the cancel event (sync_helpers::open_event_for_sync) and closes it
    // when the token ends.
    explicit cancellation_token(handle_holder stop_event) noexcept;
    cancellation_token(const cancellation_token&) = delete;
    cancellation_token& operator=(const cancellation_token&) = delete;

    // Whether the task is canceled, tested without waiting; once true it stays true.
    bool canceled() const;
    // Pauses for `duration` (0: only tests), 5391 as soon as the task is canceled. 5373 for a
    // negative duration or one of 4294968 s or more, before any wait.
    void wait(std::chrono::seconds duration) const;
    // Returns when `other` is signalled, 5391 when the task is canceled; when both are, the
    // cancellation wins. `duration` is checked as above but does not limit the wait.
    void wait(const handle_holder& other, std::chrono::seconds duration) const;
    // The same wait, also ended by `deadline`: true when `other` was signalled, false once the
    // deadline has expired. A cancellation still wins over both.
    bool wait(const handle_holder& other, const details::download_deadline& deadline) const;

private:
    handle_holder stop_event_;
};

namespace details {

// The time limit of one download: expired once the monotonic clock reads later than the start
// plus the limit (a reading equal to the end is not expired), so a change of the wall clock can
// neither end a download early nor let it run forever. Read-only after construction: any thread
// may ask.
class download_deadline {
public:
    using clock = std::chrono::steady_clock;
    // The clock's reading; tests give their own.
    using time_source = std::function<clock::time_point()>;

    explicit download_deadline(std::chrono::seconds limit, time_source now = clock::now);

    bool expired() const;
    // What is left until the end; zero from the end on.
    clock::duration remaining() const;

private:
    time_source now_;
    clock::time_point end_;
};

// A thread that runs `callback` once with an event of its own, which stop() signals; the download
// waits there on the token (and its deadline) and aborts the session when the wait ends for any
// reason but stop(). A std::exception from the callback is logged at DEBUG and ends the thread.
// stop() and the destructor belong to the thread that made the watcher, never to the callback.
class cancellation_watcher_thread {
public:
    using callback = std::function<void(const handle_holder& stop_event)>;

    explicit cancellation_watcher_thread(callback work);
    // stop(), then the event is closed: the thread has always ended before that.
    ~cancellation_watcher_thread();
    cancellation_watcher_thread(const cancellation_watcher_thread&) = delete;
    cancellation_watcher_thread& operator=(const cancellation_watcher_thread&) = delete;

    // Signals the event and joins the thread; does nothing once the thread is joined.
    void stop();

private:
    handle_holder stop_event_;
    std::thread thread_;
};

}  // namespace details
}  // namespace updater
