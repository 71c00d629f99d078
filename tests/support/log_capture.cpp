/*
 * Records logger messages and debug-output lines in process-wide buffers while a capture object
 * lives, by handing the logger and the debug output a callback and taking it back in the
 * destructor. Both kinds share one mutex because the callbacks run on whichever thread logs; every
 * accessor copies its buffer under that lock. Each constructor clears the old records before
 * installing its callback.
 */
#include "support/log_capture.h"

#include <mutex>
#include <thread>

#include "logger/backend_hooks.h"
#include "logger/debug_output.h"

namespace test_support {
namespace {

std::mutex capture_mutex;
std::vector<cpplogger::message> captured;
std::uint32_t capturing_thread = 0;
bool capturing_all_threads = false;
std::vector<std::string> debug_lines;

// Runs on the logging thread; keeps the message only when all threads are captured or it came from
// the thread that made the capture.
void observe(const cpplogger::message& m) {
    std::lock_guard lock(capture_mutex);
    if (capturing_all_threads || m.thread_id == capturing_thread) captured.push_back(m);
}

void observe_debug(std::string_view text) {
    std::lock_guard lock(capture_mutex);
    debug_lines.emplace_back(text);
}

}  // namespace

log_capture::log_capture(bool all_threads) {
    {
        std::lock_guard lock(capture_mutex);
        captured.clear();
        capturing_all_threads = all_threads;
        // Set under the lock before the observer goes in, so the first message is filtered against
        // this thread.
        capturing_thread = cpplogger::details::current_thread_id();
    }
    cpplogger::details::set_observer_for_tests(&observe);
}

// Captured messages stay until the next constructor clears them.
log_capture::~log_capture() { cpplogger::details::set_observer_for_tests(nullptr); }

std::vector<cpplogger::message> log_capture::messages() const {
    std::lock_guard lock(capture_mutex);
    return captured;
}

std::vector<std::wstring> log_capture::texts() const {
    std::vector<std::wstring> result;
    for (const auto& m : messages()) result.push_back(m.text);
    return result;
}

bool log_capture::contains(const std::wstring& part) const {
    for (const auto& m : messages()) {
        if (m.text.find(part) != std::wstring::npos) return true;
    }
    return false;
}

bool log_capture::wait_for(const std::wstring& part, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Each check copies the whole list; polls every 5 ms, and a zero timeout checks just once.
    while (!contains(part)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::wstring> log_capture::texts_starting_with(const std::wstring& prefix) const {
    std::vector<std::wstring> result;
    for (const auto& m : messages()) {
        // A text shorter than the prefix fails the compare; an empty prefix matches every text.
        if (m.text.compare(0, prefix.size(), prefix) == 0) result.push_back(m.text);
    }
    return result;
}

void log_capture::clear() {
    std::lock_guard lock(capture_mutex);
    captured.clear();
}

debug_output_capture::debug_output_capture() {
    {
        std::lock_guard lock(capture_mutex);
        debug_lines.clear();
    }
    debug_output::set_capture_for_tests(&observe_debug);
}

debug_output_capture::~debug_output_capture() { debug_output::set_capture_for_tests(nullptr); }

std::vector<std::string> debug_output_capture::lines() const {
    std::lock_guard lock(capture_mutex);
    return debug_lines;
}

}  // namespace test_support
