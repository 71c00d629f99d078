#include <time.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "logger/cpplogger.h"
#include "logger/details/thread_cache.h"
#include "logger/message.h"

namespace cpplogger {
namespace {

// Literals go in as views: their lengths are known at compile time, not measured per trace.
using namespace std::string_view_literals;

std::int64_t monotonic_100ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
}

// Widened in one block, not one checked append per character: every traced call writes the
// function and file names twice over.
void append_ascii(std::wstring& out, const char* text) {
    if (text == nullptr) return;
    const std::size_t length = std::strlen(text);
    const std::size_t from = out.size();
    out.resize(from + length);
    wchar_t* const to = out.data() + from;
    for (std::size_t i = 0; i < length; ++i) to[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
}

// One buffer per thread for the tracer's lines; write() copies the text into the message.
struct line_buffer {
    std::wstring text;
};

// The thread's buffer, emptied; `fallback` once the thread's buffer is gone (exit-time code).
std::wstring& empty_line_buffer(std::wstring& fallback) {
    line_buffer* const buffer = details::thread_cached<line_buffer>();
    std::wstring& text = buffer != nullptr ? buffer->text : fallback;
    text.clear();
    return text;
}

// Decimal digits appended in place: a traced call should not allocate for its numbers.
void append_decimal(std::wstring& out, std::int64_t value) {
    wchar_t digits[24];
    std::size_t n = 0;
    const bool negative = value < 0;
    auto magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) out += L'-';
    while (n > 0) out += digits[--n];
}

void append_elapsed(std::wstring& out, std::int64_t elapsed_100ns) {
    const std::int64_t us = elapsed_100ns / 10;
    if (us < 1000) {
        append_decimal(out, us);
        out += L" microsec"sv;
        return;
    }
    const std::int64_t ms = us / 1000;
    if (ms < 1000) {
        append_decimal(out, ms);
        out += L" ms"sv;
        return;
    }
    const std::int64_t s = ms / 1000;
    if (s < 60) {
        append_decimal(out, s);
        out += L" sec"sv;
        return;
    }
    const std::int64_t m = s / 60;
    append_decimal(out, m);
    out += L" min, "sv;
    append_decimal(out, s - 60 * m);
    out += L" sec"sv;
}

}  // namespace

namespace details {

std::wstring format_elapsed(std::int64_t elapsed_100ns) {
    std::wstring text;
    append_elapsed(text, elapsed_100ns);
    return text;
}

}  // namespace details

scope_tracer::scope_tracer(const char* function, const char* file, int line) : function_(function), start_(0) {
    std::wstring fallback;
    std::wstring& text = empty_line_buffer(fallback);
    text += std::uncaught_exceptions() > 0 ? L"exc>"sv : L"--->"sv;
    text += L' ';
    append_ascii(text, function);
    text += L", file: "sv;
    append_ascii(text, file);
    text += L", line: "sv;
    append_decimal(text, line);
    write(log_level::debug, std::wstring_view(text));
    ++details::call_depth();
    start_ = monotonic_100ns();
}

scope_tracer::~scope_tracer() noexcept(false) {
    const std::int64_t elapsed = monotonic_100ns() - start_;
    --details::call_depth();
    std::wstring fallback;
    std::wstring& text = empty_line_buffer(fallback);
    text += std::uncaught_exceptions() > 0 ? L"<exc"sv : L"<---"sv;
    text += L' ';
    append_ascii(text, function_);
    text += L", elapsed: "sv;
    append_elapsed(text, elapsed);
    write(log_level::debug, std::wstring_view(text));
}

}  // namespace cpplogger
