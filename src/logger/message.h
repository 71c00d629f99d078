// One logged record and its one-line text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cpplogger {

struct message {
    int level = 0;
    int depth = 0;
    std::wstring text;
    std::uint32_t thread_id = 0;
    // 100-ns units since 1970-01-01 00:00:00 UTC.
    std::int64_t time = 0;

    message() = default;
    // Takes the calling thread's id and the current time.
    message(int level, int depth, std::wstring_view text);
    // For tests and readers that rebuild a record.
    message(int level, int depth, std::wstring_view text, std::uint32_t thread_id, std::int64_t time);

    // The line form without a line end: local date and time, [thread id], level name, depth*4+1
    // blanks, the text; continuation lines indented to the text's column when asked.
    std::wstring format(bool show_thread_id, bool indent_continuation_lines) const;
    // Appends the same line form to `out` (lets writers reuse one buffer).
    void format_to(std::wstring& out, bool show_thread_id, bool indent_continuation_lines) const;
    // Appends the line form with every control character of the text escaped as
    // string_conversion::append_escaped_controls writes it ("\n", "\x1B", ...; a backslash stays
    // as it is, so a text escaped before reads the same): the form of the log files' lines, where
    // no text, whatever it carries from outside, may end its line early or start one of its own.
    void format_escaped_to(std::wstring& out, bool show_thread_id) const;

private:
    // The date, time, thread id, level and blanks; how many characters they took.
    std::size_t append_prefix(std::wstring& out, bool show_thread_id) const;
};

namespace details {
// The kernel's id of the calling thread, cached per thread.
std::uint32_t current_thread_id() noexcept;
// The wall clock in 100-ns units since 1970.
std::int64_t now_100ns() noexcept;
// Call depth of the calling thread; scope tracers raise it while a traced function runs.
int& call_depth() noexcept;
}  // namespace details

}  // namespace cpplogger
