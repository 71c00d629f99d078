// Captures what the calling test logs, through the front end's observer seam.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "logger/message.h"

namespace test_support {

// While alive, records every message written by the thread that made it (other threads' messages
// are ignored, so parallel work in the same process does not disturb a test). One at a time.
class log_capture {
public:
    // Messages of the constructing thread only, unless `all_threads`.
    explicit log_capture(bool all_threads = false);
    ~log_capture();
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    std::vector<cpplogger::message> messages() const;
    std::vector<std::wstring> texts() const;
    // Whether any captured text contains `part`.
    bool contains(const std::wstring& part) const;
    // Waits until a captured text contains `part` (another thread may still be about to log it);
    // false after `timeout`.
    bool wait_for(const std::wstring& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Texts of the messages whose text begins with `prefix`.
    std::vector<std::wstring> texts_starting_with(const std::wstring& prefix) const;
    void clear();
};

// Captures the debug output for its lifetime.
class debug_output_capture {
public:
    debug_output_capture();
    ~debug_output_capture();
    debug_output_capture(const debug_output_capture&) = delete;
    debug_output_capture& operator=(const debug_output_capture&) = delete;
    std::vector<std::string> lines() const;
};

}  // namespace test_support
