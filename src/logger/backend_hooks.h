// The seams through which the logger's back ends plug into the front end.
//
// The front end (cpplogger::write) lives in the lowest layer; the message history and the
// developer log live above it and install themselves here at start-up. Every hook is an atomic
// function pointer, so installing one is safe while other threads log. Until a back end is
// installed its hook does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cpplogger {
struct message;

namespace details {

using message_sink = void (*)(const message&);
// Takes the message over (it may move the text out).
using message_taker = void (*)(message&&);

// A message apart from its text, stamped as cpplogger::message stamps one.
struct message_stamp {
    int level = 0;
    int depth = 0;
    std::uint32_t thread_id = 0;
    std::int64_t time = 0;
};
// Takes a message whose text is ASCII, so that it needs no wide copy on its way.
using ascii_taker = void (*)(const message_stamp& stamp, std::string_view ascii_text);

// A scope trace's DEBUG line as its parts. A history that keeps the parts makes the text only when
// it shows the line (a dump, a test's copy): most lines are never shown. The names are ASCII
// string literals, so they outlive every history.
struct trace_parts {
    std::string_view function;
    std::string_view file;  // the entry line's only
    // The entry's source line, or the exit's elapsed time in 100-ns units.
    std::int64_t number = 0;
    bool exit = false;
    bool unwinding = false;
};
using trace_taker = void (*)(const message_stamp& stamp, const trace_parts& parts);
// The line the parts stand for ("---> f, file: x.cpp, line: 7", "<--- f, elapsed: 3 microsec"),
// appended to `out`; and its length, counted without making it.
void append_trace_line(const trace_parts& parts, std::string& out);
std::size_t trace_line_length(const trace_parts& parts) noexcept;

// Receives every message (the per-thread message history). `ascii_sink` and `trace_sink`, when
// given, receive the ASCII texts of cpplogger::write_ascii and the scope traces' parts instead of
// `sink`, as long as no one else (the developer log, a test's observer) needs the message; all are
// replaced together.
void set_history_hook(message_taker sink, ascii_taker ascii_sink = nullptr, trace_taker trace_sink = nullptr) noexcept;

// Receives messages while the developer log is on.
void set_developer_log_hook(message_sink sink) noexcept;
// Whether cpplogger::write hands messages to the developer log; off at start.
void set_developer_log_enabled(bool enabled) noexcept;
bool developer_log_enabled() noexcept;

// Silences cpplogger::write for the rest of the process's life: every later statement, trace and
// exception report returns at once without a lock or an allocation. Called by the logger holder
// while the process exits, before the logger is released.
void disable_writing_for_exit() noexcept;
bool writing_disabled() noexcept;
// Tests only: turns writing back on after a test of the exit step.
void reenable_writing_for_tests() noexcept;

// Tests only: sees every message before the history does (a capture of what was logged).
void set_observer_for_tests(message_sink sink) noexcept;

}  // namespace details
}  // namespace cpplogger
