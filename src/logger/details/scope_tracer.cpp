#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "diag_core/string_conversion.h"
#include "logger/backend_hooks.h"
#include "logger/cpplogger.h"
#include "logger/message.h"

namespace cpplogger {
namespace {

// A line in the form the history takes without a conversion; built on the stack, since a traced
// call should neither allocate nor look up thread storage for it. A longer line moves to the heap.
class narrow_line {
public:
    using char_type = char;
    // Inlined, so the fixed pieces' copies are a few moves each.
    [[gnu::always_inline]] void append(std::string_view piece) {
        if (piece.size() <= sizeof fixed_ - size_) [[likely]] {
            std::memcpy(fixed_ + size_, piece.data(), piece.size());
            size_ += piece.size();
        } else {
            spill(piece);
        }
    }
    std::string_view view() const {
        return spill_.empty() ? std::string_view(fixed_, size_) : std::string_view(spill_);
    }

private:
    // From here on every piece goes to the heap: the free room is kept at zero.
    [[gnu::noinline]] void spill(std::string_view piece) {
        if (spill_.empty()) spill_.assign(fixed_, size_);
        spill_ += piece;
        size_ = sizeof fixed_;
    }

    char fixed_[512];
    std::size_t size_ = 0;
    std::string spill_;
};

// The line of a name that is not ASCII: each of its bytes becomes one character.
class wide_line {
public:
    using char_type = wchar_t;
    void append(std::wstring_view piece) { text_ += piece; }
    void append_bytes(std::string_view bytes) {
        const std::size_t from = text_.size();
        text_.resize(from + bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            text_[from + i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
        }
    }
    std::wstring_view view() const { return text_; }

private:
    std::wstring text_;
};

// Returns whether every byte of the name was ASCII.
bool append_name(narrow_line& out, std::string_view name) {
    out.append(name);
    return string_conversion::is_ascii(name);
}

bool append_name(wide_line& out, std::string_view name) {
    out.append_bytes(name);
    return string_conversion::is_ascii(name);
}

// Decimal digits made in place: a traced call should not allocate for its numbers.
template <class Line>
void append_decimal(Line& out, std::int64_t value) {
    using Char = typename Line::char_type;
    Char digits[24];
    Char* const end = std::end(digits);
    Char* first = end;
    const bool negative = value < 0;
    auto magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        *--first = static_cast<Char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--first = static_cast<Char>('-');
    out.append(std::basic_string_view<Char>(first, static_cast<std::size_t>(end - first)));
}

// The fixed pieces of the lines, in either width; views, so their lengths are not measured per trace.
template <class Char>
struct pieces;
template <>
struct pieces<char> {
    static constexpr std::string_view entry = "---> ", entry_unwinding = "exc> ";
    static constexpr std::string_view exit = "<--- ", exit_unwinding = "<exc ";
    static constexpr std::string_view file = ", file: ", line = ", line: ", elapsed = ", elapsed: ";
    static constexpr std::string_view microsec = " microsec", ms = " ms", sec = " sec", min = " min, ";
};
template <>
struct pieces<wchar_t> {
    static constexpr std::wstring_view entry = L"---> ", entry_unwinding = L"exc> ";
    static constexpr std::wstring_view exit = L"<--- ", exit_unwinding = L"<exc ";
    static constexpr std::wstring_view file = L", file: ", line = L", line: ", elapsed = L", elapsed: ";
    static constexpr std::wstring_view microsec = L" microsec", ms = L" ms", sec = L" sec", min = L" min, ";
};

template <class Line>
void append_elapsed(Line& out, std::int64_t elapsed_100ns) {
    using p = pieces<typename Line::char_type>;
    const std::int64_t us = elapsed_100ns / 10;
    if (us < 1000) {
        append_decimal(out, us);
        out.append(p::microsec);
        return;
    }
    const std::int64_t ms = us / 1000;
    if (ms < 1000) {
        append_decimal(out, ms);
        out.append(p::ms);
        return;
    }
    const std::int64_t s = ms / 1000;
    if (s < 60) {
        append_decimal(out, s);
        out.append(p::sec);
        return;
    }
    const std::int64_t m = s / 60;
    append_decimal(out, m);
    out.append(p::min);
    append_decimal(out, s - 60 * m);
    out.append(p::sec);
}

// The line of a trace; false when a name is not ASCII (the line is then only good in wide form).
template <class Line>
bool format_trace(Line& text, const details::trace_parts& parts) {
    using p = pieces<typename Line::char_type>;
    if (parts.exit) {
        text.append(parts.unwinding ? p::exit_unwinding : p::exit);
        const bool ascii = append_name(text, parts.function);
        text.append(p::elapsed);
        append_elapsed(text, parts.number);
        return ascii;
    }
    text.append(parts.unwinding ? p::entry_unwinding : p::entry);
    bool ascii = append_name(text, parts.function);
    text.append(p::file);
    ascii = append_name(text, parts.file) && ascii;
    text.append(p::line);
    append_decimal(text, parts.number);
    return ascii;
}

// Writes a trace's line, stamped `time`: built narrow, as nearly every traced name is ASCII, and
// built again wide only when a name is not.
void write_line(std::int64_t time, const details::trace_parts& parts) {
    {
        narrow_line narrow;
        if (format_trace(narrow, parts)) {
            details::write_ascii_stamped(log_level::debug, narrow.view(), time);
            return;
        }
    }
    wide_line wide;
    format_trace(wide, parts);
    details::write_stamped(log_level::debug, wide.view(), time);
}

// Appends to a string; for a line made when it is read.
class string_line {
public:
    using char_type = char;
    explicit string_line(std::string& out) : out_(out) {}
    void append(std::string_view piece) { out_ += piece; }

private:
    std::string& out_;
};

bool append_name(string_line& out, std::string_view name) {
    out.append(name);
    return true;
}

// Counts what a line would hold: a history charges a trace by the length of the text it stands
// for, without making the text.
class length_line {
public:
    using char_type = char;
    void append(std::string_view piece) noexcept { length_ += piece.size(); }
    std::size_t length() const noexcept { return length_; }

private:
    std::size_t length_ = 0;
};

bool append_name(length_line& out, std::string_view name) {
    out.append(name);
    return true;
}

}  // namespace

namespace details {

std::wstring format_elapsed(std::int64_t elapsed_100ns) {
    wide_line text;
    append_elapsed(text, elapsed_100ns);
    return std::wstring(text.view());
}

void append_trace_line(const trace_parts& parts, std::string& out) {
    string_line line(out);
    format_trace(line, parts);
}

std::size_t trace_line_length(const trace_parts& parts) noexcept {
    length_line line;
    format_trace(line, parts);
    return line.length();
}

}  // namespace details

// The call is timed with the stamps of its two lines: one clock read per line, and the elapsed
// time is the difference of the times the lines show (negative when the wall clock was set back
// meanwhile, which the elapsed text allows for).
scope_tracer::scope_tracer(std::string_view function, std::string_view file, int line)
    : function_(function), start_(details::now_100ns()) {
    write_line(start_, {function, file, line, false, std::uncaught_exceptions() > 0});
    ++details::call_depth();
}

scope_tracer::scope_tracer(trace_literal function, trace_literal file, int line)
    : function_(function.view()), start_(details::now_100ns()), literal_(function.ascii()) {
    const details::trace_parts parts{function.view(), file.view(), line, false, std::uncaught_exceptions() > 0};
    if (!literal_ || !file.ascii() || !details::trace_to_history(parts, start_)) write_line(start_, parts);
    ++details::call_depth();
}

scope_tracer::~scope_tracer() noexcept(false) {
    const std::int64_t now = details::now_100ns();
    --details::call_depth();
    const details::trace_parts parts{function_, {}, now - start_, true, std::uncaught_exceptions() > 0};
    if (!literal_ || !details::trace_to_history(parts, now)) write_line(now, parts);
}

}  // namespace cpplogger
