#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>

#include "diag_core/string_conversion.h"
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

// The entry line; false when a name is not ASCII (the line is then only good in wide form).
template <class Line>
bool format_entry(Line& text, bool unwinding, std::string_view function, std::string_view file, int line) {
    using p = pieces<typename Line::char_type>;
    text.append(unwinding ? p::entry_unwinding : p::entry);
    bool ascii = append_name(text, function);
    text.append(p::file);
    ascii = append_name(text, file) && ascii;
    text.append(p::line);
    append_decimal(text, line);
    return ascii;
}

template <class Line>
bool format_exit(Line& text, bool unwinding, std::string_view function, std::int64_t elapsed) {
    using p = pieces<typename Line::char_type>;
    text.append(unwinding ? p::exit_unwinding : p::exit);
    const bool ascii = append_name(text, function);
    text.append(p::elapsed);
    append_elapsed(text, elapsed);
    return ascii;
}

// Writes the line `format` makes, stamped `time`: built narrow, as nearly every traced name is
// ASCII, and built again wide only when a name is not.
template <class Format>
void write_line(std::int64_t time, Format&& format) {
    {
        narrow_line narrow;
        if (format(narrow)) {
            details::write_ascii_stamped(log_level::debug, narrow.view(), time);
            return;
        }
    }
    wide_line wide;
    format(wide);
    details::write_stamped(log_level::debug, wide.view(), time);
}

}  // namespace

namespace details {

std::wstring format_elapsed(std::int64_t elapsed_100ns) {
    wide_line text;
    append_elapsed(text, elapsed_100ns);
    return std::wstring(text.view());
}

}  // namespace details

// The call is timed with the stamps of its two lines: one clock read per line, and the elapsed
// time is the difference of the times the lines show (negative when the wall clock was set back
// meanwhile, which the elapsed text allows for).
scope_tracer::scope_tracer(std::string_view function, std::string_view file, int line)
    : function_(function), start_(details::now_100ns()) {
    const bool unwinding = std::uncaught_exceptions() > 0;
    write_line(start_, [&](auto& text) { return format_entry(text, unwinding, function, file, line); });
    ++details::call_depth();
}

scope_tracer::~scope_tracer() noexcept(false) {
    const std::int64_t now = details::now_100ns();
    const std::int64_t elapsed = now - start_;
    --details::call_depth();
    const bool unwinding = std::uncaught_exceptions() > 0;
    write_line(now, [&](auto& text) { return format_exit(text, unwinding, function_, elapsed); });
}

}  // namespace cpplogger
