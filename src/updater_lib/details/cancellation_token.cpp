#include "updater_lib/cancellation_token.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace updater {
namespace {

// The longest pause whose milliseconds fit 32 bits.
constexpr std::chrono::seconds longest_wait{4294967};
// One wait's longest finite time-out; 0xFFFFFFFF would mean no limit.
constexpr std::chrono::milliseconds longest_wait_step{0xFFFFFFFE};

std::uint32_t checked_milliseconds(std::chrono::seconds duration) {
    if (duration.count() < 0 || duration > longest_wait) common::throw_application_error(app_error::invalid_timeout);
    return static_cast<std::uint32_t>(std::chrono::milliseconds(duration).count());
}

// Rounded up, so a wait never ends before the deadline it was meant to reach.
std::uint32_t wait_step(details::download_deadline::clock::duration remaining) {
    const auto step = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    if (step > longest_wait_step) return static_cast<std::uint32_t>(longest_wait_step.count());
    return static_cast<std::uint32_t>(step.count());
}

}  // namespace

cancellation_token::cancellation_token(handle_holder stop_event) noexcept : stop_event_(std::move(stop_event)) {}

bool cancellation_token::canceled() const { return sync_helpers::is_event_set(stop_event_); }

void cancellation_token::wait(std::chrono::seconds duration) const {
    ULVO_TRACE_SCOPE("updater::cancellation_token::wait");
    if (sync_helpers::wait(stop_event_.get(), checked_milliseconds(duration))) {
        common::throw_application_error(app_error::operation_canceled);
    }
}

void cancellation_token::wait(const handle_holder& other, std::chrono::seconds duration) const {
    ULVO_TRACE_SCOPE("updater::cancellation_token::wait");
    checked_milliseconds(duration);
    const handle_t handles[] = {stop_event_.get(), other.get()};
    // Without a time-out the wait only ends with one of the two signalled (or throws).
    const auto [signalled, index] = sync_helpers::wait_any(handles, 2, sync_helpers::infinite);
    if (!signalled) return;
    ULVO_LOG(trace) << L"Event # " << index << L" was raised";
    if (index == 0) common::throw_application_error(app_error::operation_canceled);
}

bool cancellation_token::wait(const handle_holder& other, const details::download_deadline& deadline) const {
    ULVO_TRACE_SCOPE("updater::cancellation_token::wait");
    const handle_t handles[] = {stop_event_.get(), other.get()};
    for (;;) {
        // Once expired, one more look at the events: a cancellation that came meanwhile still wins.
        const bool expired = deadline.expired();
        const std::uint32_t step = expired ? 0 : std::max<std::uint32_t>(wait_step(deadline.remaining()), 1);
        const auto [signalled, index] = sync_helpers::wait_any(handles, 2, step);
        if (signalled) {
            ULVO_LOG(trace) << L"Event # " << index << L" was raised";
            if (index == 0) common::throw_application_error(app_error::operation_canceled);
            return true;
        }
        // A step ends at most 49 days out, and the clock may read the end itself: go on until the
        // deadline has really passed.
        if (expired) return false;
    }
}

namespace details {

download_deadline::download_deadline(std::chrono::seconds limit, time_source now) : now_(std::move(now)) {
    const clock::time_point start = now_();
    // A limit beyond the clock's range never expires, rather than wrapping into the past.
    end_ = limit > std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - start)
               ? clock::time_point::max()
               : start + limit;
}

bool download_deadline::expired() const { return now_() > end_; }

download_deadline::clock::duration download_deadline::remaining() const {
    const clock::time_point now = now_();
    return now >= end_ ? clock::duration::zero() : end_ - now;
}

cancellation_watcher_thread::cancellation_watcher_thread(callback work)
    : stop_event_(sync_helpers::create_basic_manual_reset_event()) {
    thread_ = std::thread([this, work = std::move(work)] {
        try {
            work(stop_event_);
        } catch (const std::exception& e) {
            ULVO_LOG(debug) << L"An exception was caught inside cancellation_watcher_thread: "
                            << string_conversion::utf8_to_wide_lenient(e.what());
        }
    });
}

cancellation_watcher_thread::~cancellation_watcher_thread() {
    try {
        stop();
    } catch (const std::exception& e) {
        // The thread reads the event: it must end before the event goes, even if that means
        // waiting for the callback to return by itself.
        ULVO_LOG(error) << L"Failed to stop cancellation_watcher_thread: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
        if (thread_.joinable()) thread_.join();
    }
}

void cancellation_watcher_thread::stop() {
    if (!thread_.joinable()) return;
    ULVO_LOG(debug) << L"Waiting stopping work thread...";
    sync_helpers::set_event(stop_event_);
    thread_.join();
}

}  // namespace details
}  // namespace updater
