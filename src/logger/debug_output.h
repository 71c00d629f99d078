// The stand-in for the debugger output channel, where the error and logging machinery reports its
// own failures (it never logs through the logger, which may be what failed).
//
// Discarded unless the environment variable ULVO_DEBUG_OUTPUT names "stderr" or a file, read once
// per process. Safe from any thread; never throws.
#pragma once

#include <string_view>

namespace debug_output {

void write(std::string_view text) noexcept;
void write(std::wstring_view text) noexcept;

// Tests only: receives every text in place of the configured destination; nullptr restores it.
using capture_fn = void (*)(std::string_view text);
void set_capture_for_tests(capture_fn capture) noexcept;

}  // namespace debug_output
