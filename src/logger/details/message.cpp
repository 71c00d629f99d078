/*
 * Turns a logged record into its line text: local date and time, an optional thread id, the level
 * name and blanks set by call depth, then the text, with continuation lines optionally indented or
 * control characters escaped. The date text is cached per thread and per second through
 * thread_cached, so records stamped within the same second reuse one formatted string. Level names
 * are mapped to and from their numbers here. The per-thread id, the call depth and the 100-ns wall
 * clock that the stamping constructor reads also live here.
 */
#include "logger/message.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "common/date_helpers.h"
#include "diag_core/string_conversion.h"
#include "logger/details/thread_cache.h"
#include "logger/log_level.h"

namespace cpplogger {
namespace {

// Indexed by level + 1: index 0 is UNKNOWN (-1) and index 6 is FATAL (5). level_name and
// level_value both rely on that offset.
constexpr std::array<std::wstring_view, 7> level_names = {L"UNKNOWN", L"TRACE", L"DEBUG", L"INFO",
                                                           L"WARN",    L"ERROR", L"FATAL"};

// Seconds whose local-time text the calling thread formatted last; a busy log formats a date once
// per second instead of once per line.
struct date_cache {
    // Starts at -1 so that a fresh cache misses on its first lookup for any present-day second.
    std::int64_t second = -1;
    std::wstring text;
};

// When the thread's cache is already gone, as in exit-time code, the date is formatted on every
// call and nothing is stored. The narrow text is widened one byte per character, which fits the
// digits and separators of this format.
void append_date_text(std::wstring& out, std::int64_t second) {
    date_cache* const cache = details::thread_cached<date_cache>();
    if (cache != nullptr && cache->second == second) {
        out += cache->text;
        return;
    }
    const std::string narrow = date_helpers::format_time(static_cast<std::time_t>(second), "%Y/%m/%d %H:%M:%S");
    out.append(narrow.begin(), narrow.end());
    if (cache != nullptr) {
        cache->text.assign(narrow.begin(), narrow.end());
        cache->second = second;
    }
}

}  // namespace

// The range check comes before the +1 offset, which keeps the index within 0..6. For example, -2
// or 7 gives "UNKNOWN", and 3 gives index 4, "WARN".
std::wstring_view level_name(int level) noexcept {
    if (level < -1 || level > 5) return level_names[0];
    return level_names[static_cast<std::size_t>(level + 1)];
}

std::optional<int> level_value(std::wstring_view name) noexcept {
    for (std::size_t i = 0; i < level_names.size(); ++i) {
        // Index 0 yields -1, so "UNKNOWN" parses like any other name.
        if (level_names[i] == name) return static_cast<int>(i) - 1;
    }
    return std::nullopt;
}

namespace details {

std::uint32_t current_thread_id() noexcept {
    // The thread_local is initialised on each thread's first call, so the gettid syscall runs once
    // per thread.
    thread_local const auto id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

std::int64_t now_100ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // For example, tv_sec 2 and tv_nsec 350 give 20'000'003. Nanoseconds below 100 are dropped.
    return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

int& call_depth() noexcept {
    thread_local int depth = 0;
    return depth;
}

}  // namespace details

message::message(int level, int depth, std::wstring_view text)
    : level(level), depth(depth), text(text), thread_id(details::current_thread_id()), time(details::now_100ns()) {}

message::message(int level, int depth, std::wstring_view text, std::uint32_t thread_id, std::int64_t time)
    : level(level), depth(depth), text(text), thread_id(thread_id), time(time) {}

std::wstring message::format(bool show_thread_id, bool indent_continuation_lines) const {
    std::wstring out;
    format_to(out, show_thread_id, indent_continuation_lines);
    return out;
}

// prefix_length is the column where the text starts, and each continuation line is padded to it.
// With a 30-character prefix, "a\nb" becomes the prefix, "a\n", 30 blanks, then "b".
void message::format_to(std::wstring& out, bool show_thread_id, bool indent_continuation_lines) const {
    const std::size_t prefix_length = append_prefix(out, show_thread_id);
    if (!indent_continuation_lines || text.find(L'\n') == std::wstring::npos) {
        out += text;
        return;
    }
    std::size_t from = 0;
    for (;;) {
        const std::size_t feed = text.find(L'\n', from);
        if (feed == std::wstring::npos) {
            out.append(text, from, std::wstring::npos);
            return;
        }
        // The +1 keeps the newline itself before the padding.
        out.append(text, from, feed - from + 1);
        out.append(prefix_length, L' ');
        from = feed + 1;
    }
}

void message::format_escaped_to(std::wstring& out, bool show_thread_id) const {
    append_prefix(out, show_thread_id);
    // Text without escapable characters is appended as it is, skipping the escaping pass.
    if (string_conversion::holds_escaped_characters(text)) {
        string_conversion::append_escaped_controls(out, text, false);
    } else {
        out += text;
    }
}

std::size_t message::append_prefix(std::wstring& out, bool show_thread_id) const {
    // The count is taken relative to out's size on entry, so it covers only this prefix even when
    // out already holds earlier lines.
    const std::size_t line_start = out.size();
    // Whole seconds, which is also the key of the per-thread date cache.
    append_date_text(out, time / 10'000'000);
    if (show_thread_id) {
        out += L' ';
        out += std::to_wstring(thread_id);
    }
    out += L' ';
    out += level_name(level);
    // Depth 0 gives 1 blank and depth 2 gives 9. A negative depth yields a negative count and adds
    // nothing.
    const int blanks = depth * 4 + 1;
    if (blanks > 0) out.append(static_cast<std::size_t>(blanks), L' ');
    return out.size() - line_start;
}

}  // namespace cpplogger
