// The logging front end: log statements, scope traces and exception reports.
//
// Every message ends in cpplogger::write (or write_ascii), which always hands it to the calling
// thread's message history and, while the developer log is on, to the logger instance. There is
// no lock here and no writer thread: the thread that logs writes. Any thread may log at any time.
//
//   ULVO_LOG(info) << L"Starting up " << count;      // written when the statement ends
//   ULVO_TRACE_SCOPE("fs_utils::delete_file");        // entry and exit lines at DEBUG
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/log_level.h"

namespace cpplogger {

// Builds a message at `level` with the thread's call depth, id and the current time, and hands it
// on. Callers never pass an empty text.
void write(int level, const std::wstring& text);
void write(int level, std::wstring_view text);
// The same for a text of ASCII characters only (every byte below 0x80): the message is the one
// its widened text would make, but the history takes it without a wide copy.
void write_ascii(int level, std::string_view text);

// From now on every message shows each `secret` text of `masks` as its `shown` text, in the
// history (and so its dumps), the developer log and every other taker alike: for a name that must
// reach no log file, since other processes of the account may read them. Each pair replaces the
// text the pairs before it left, in their order; an empty list ends the masking. A message being
// written meanwhile on another thread may still show the masks it found when it started.
void mask_in_messages(std::vector<std::pair<std::wstring, std::wstring>> masks);

namespace details {
// A wide stream lent to a record by the calling thread (reused, so a statement allocates nothing
// once the thread has logged before). Nested records borrow distinct streams.
std::wostringstream& borrow_stream();
void return_stream(std::wostringstream& stream) noexcept;
void append_utf8(std::wostringstream& stream, std::string_view text);
// write and write_ascii with the time stamp given (in the units of message::time), for a scope
// trace, which times its call with its own lines' stamps.
void write_stamped(int level, std::wstring_view text, std::int64_t time);
void write_ascii_stamped(int level, std::string_view text, std::int64_t time);
struct trace_parts;
// Hands a scope trace's parts, stamped `time`, to the history when it is the line's only taker;
// false when the line must be made and written as text instead.
bool trace_to_history(const trace_parts& parts, std::int64_t time);
}  // namespace details

// One log statement; written when the full expression ends, not at all when nothing was streamed.
class log_record {
public:
    explicit log_record(int level)
        : level_(level), uncaught_(std::uncaught_exceptions()), stream_(details::borrow_stream()) {}
    ~log_record();

    log_record(const log_record&) = delete;
    log_record& operator=(const log_record&) = delete;

    template <class T>
    log_record& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }
    // Narrow text is UTF-8; invalid bytes throw std::range_error here and nothing is written.
    log_record& operator<<(const char* text);
    log_record& operator<<(const std::string& text) { return *this << std::string_view(text); }
    log_record& operator<<(std::string_view text);
    log_record& operator<<(char c);
    log_record& operator<<(std::wostream& (*manipulator)(std::wostream&)) {
        stream_ << manipulator;
        return *this;
    }

private:
    int level_;
    int uncaught_;  // a statement abandoned by an exception of its own pieces is not written
    std::wostringstream& stream_;
};

// A name written as a string literal. It lives as long as the program, so a trace may hand the
// history a view of it and leave the line to be made when someone reads it.
class trace_literal {
public:
    template <std::size_t N>
    consteval trace_literal(const char (&text)[N]) : text_(text, N - 1) {
        for (const char c : text_) ascii_ = ascii_ && static_cast<unsigned char>(c) < 0x80;
    }
    constexpr std::string_view view() const { return text_; }
    constexpr bool ascii() const { return ascii_; }

private:
    std::string_view text_;
    bool ascii_ = true;
};

// Logs the entry of a function, raises the call depth while it runs, and logs its exit with the
// elapsed time, all at DEBUG. A failure to write leaves the constructor or destructor as an
// exception. The names are views, so a literal's length is known where it is written; a name made
// at run time must outlive the tracer.
class scope_tracer {
public:
    scope_tracer(std::string_view function, std::string_view file, int line);
    scope_tracer(trace_literal function, trace_literal file, int line);
    ~scope_tracer() noexcept(false);

    scope_tracer(const scope_tracer&) = delete;
    scope_tracer& operator=(const scope_tracer&) = delete;

private:
    std::string_view function_;
    std::int64_t start_;  // the entry line's time stamp
    // The function's name is an ASCII literal: the exit line may go to the history as parts.
    bool literal_ = false;
};

// One line describing the exception at `level`: prefix + " [error: " + what() + "]" (+ " [category:
// " + name + "]" for a std::system_error), or prefix + " [error: <unknown>]". Never throws for the
// exception it describes.
void log_exception(std::exception_ptr exception, int level, const std::wstring& prefix);
void log_current_exception(int level, const std::wstring& prefix);

namespace details {
// "N microsec", "N ms", "N sec" or "M min, S sec" for an elapsed time in 100-ns units.
std::wstring format_elapsed(std::int64_t elapsed_100ns);
}  // namespace details

}  // namespace cpplogger

#define ULVO_LOG(level) ::cpplogger::log_record(::cpplogger::log_level::level)

#define ULVO_DETAIL_CONCAT_INNER(a, b) a##b
#define ULVO_DETAIL_CONCAT(a, b) ULVO_DETAIL_CONCAT_INNER(a, b)
// The name is a string literal.
#define ULVO_TRACE_SCOPE(function_name)                                         \
    ::cpplogger::scope_tracer ULVO_DETAIL_CONCAT(ulvo_scope_tracer_, __LINE__)( \
        ::cpplogger::trace_literal(function_name), ::cpplogger::trace_literal(__FILE__), __LINE__)
