/*
 * Front end of the logger: text from write, write_ascii or a log_record is masked, stamped into a
 * message and handed to whichever hooks are installed, or dropped once writing is disabled for
 * exit. Hooks, flags and the mask list are atomics loaded on each call, so they can be swapped
 * while other threads write, without a lock. A log_record borrows a wide stream from a per-thread
 * pool, collects its pieces, and on destruction writes the text and returns the stream. ASCII and
 * trace text skip building a message when no observer or developer log needs one (for ASCII, no
 * masks either).
 */
#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "diag_core/string_conversion.h"
#include "logger/backend_hooks.h"
#include "logger/cpplogger.h"
#include "logger/debug_output.h"
#include "logger/details/thread_cache.h"
#include "logger/message.h"

namespace cpplogger {
namespace details {
namespace {

// Constant-initialized, so they hold before any static constructor logs and after every static
// destructor ran.
constinit std::atomic<message_taker> history_hook{nullptr};
constinit std::atomic<ascii_taker> ascii_history_hook{nullptr};
constinit std::atomic<trace_taker> trace_history_hook{nullptr};
constinit std::atomic<message_sink> developer_log_hook{nullptr};
constinit std::atomic<message_sink> observer_hook{nullptr};
constinit std::atomic<bool> developer_log_on{false};
constinit std::atomic<bool> exit_flag{false};

using text_masks = std::vector<std::pair<std::wstring, std::wstring>>;
// Points into a list owned by mask_in_messages; null means no masking.
constinit std::atomic<const text_masks*> masks_in_use{nullptr};

// Streams lent to log records. A thread keeps the ones it used; nested records (a statement whose
// pieces log themselves) each take another one.
struct stream_pool {
    // Borrowing takes from the back and returning pushes there, so the stream returned last is
    // reused first.
    std::vector<std::unique_ptr<std::wostringstream>> free;
};

// A previous record may have left hex flags, a width, a fill, a precision or a failbit; str()
// alone clears only the text, so every piece of state is reset.
void reset(std::wostringstream& stream) {
    stream.str(std::wstring());
    stream.clear();
    stream.flags(std::ios_base::dec | std::ios_base::skipws);
    stream.precision(6);
    stream.width(0);
    stream.fill(L' ');
}

// `text` with every mask applied, made in `storage` when any applies; `text` itself otherwise.
std::wstring_view apply_masks(std::wstring_view text, std::wstring& storage) {
    // The acquire pairs with the release in mask_in_messages, so the list's contents are visible
    // here.
    const text_masks* const masks = masks_in_use.load(std::memory_order_acquire);
    if (masks == nullptr) return text;
    bool changed = false;
    for (const auto& [secret, shown] : *masks) {
        // Masks apply in order, each to the previous result: masks ab→X then X→Y turn "ab" into
        // "Y".
        const std::wstring_view current = changed ? std::wstring_view(storage) : text;
        // An empty secret would match at every position without advancing, so it is skipped.
        std::size_t at = secret.empty() ? std::wstring_view::npos : current.find(secret);
        if (at == std::wstring_view::npos) continue;
        std::wstring result;
        std::size_t from = 0;
        // Matches do not overlap: "aaa" with secret "aa" gives shown followed by "a".
        for (; at != std::wstring_view::npos; at = current.find(secret, from)) {
            result.append(current.substr(from, at - from));
            result += shown;
            from = at + secret.size();
        }
        result.append(current.substr(from));
        // The result is built apart from storage because current may be a view into storage
        // itself.
        storage = std::move(result);
        changed = true;
    }
    return changed ? std::wstring_view(storage) : text;
}

}  // namespace

void set_history_hook(message_taker sink, ascii_taker ascii_sink, trace_taker trace_sink) noexcept {
    // The narrow hooks go first and come back last, so no line reaches a history that was replaced.
    trace_history_hook.store(nullptr, std::memory_order_release);
    ascii_history_hook.store(nullptr, std::memory_order_release);
    // The full hook is switched while both narrow hooks are null, so narrow lines in between take
    // the message path.
    history_hook.store(sink, std::memory_order_release);
    ascii_history_hook.store(ascii_sink, std::memory_order_release);
    trace_history_hook.store(trace_sink, std::memory_order_release);
}
void set_developer_log_hook(message_sink sink) noexcept { developer_log_hook.store(sink, std::memory_order_release); }
void set_developer_log_enabled(bool enabled) noexcept { developer_log_on.store(enabled, std::memory_order_release); }
bool developer_log_enabled() noexcept { return developer_log_on.load(std::memory_order_acquire); }
void disable_writing_for_exit() noexcept { exit_flag.store(true, std::memory_order_release); }
bool writing_disabled() noexcept { return exit_flag.load(std::memory_order_acquire); }
void reenable_writing_for_tests() noexcept { exit_flag.store(false, std::memory_order_release); }
void set_observer_for_tests(message_sink sink) noexcept { observer_hook.store(sink, std::memory_order_release); }

// The caller owns the stream until return_stream. With no pool from thread_cached, a fresh stream
// is allocated.
std::wostringstream& borrow_stream() {
    stream_pool* const pool = thread_cached<stream_pool>();
    if (pool == nullptr || pool->free.empty()) return *new std::wostringstream;
    std::wostringstream* stream = pool->free.back().release();
    pool->free.pop_back();
    return *stream;
}

// The stream is deleted rather than pooled when there is no pool or pooling throws; noexcept so
// the record's destructor can call it.
void return_stream(std::wostringstream& stream) noexcept {
    try {
        stream_pool* const pool = thread_cached<stream_pool>();
        if (pool == nullptr) {
            delete &stream;
            return;
        }
        reset(stream);
        pool->free.emplace_back(&stream);
    } catch (...) {
        delete &stream;
    }
}

void append_utf8(std::wostringstream& stream, std::string_view text) {
    if (string_conversion::is_ascii(text)) {
        // Widened in chunks and written whole: a put per character pays for a sentry each.
        wchar_t chunk[256];
        // For example, 600 ASCII bytes are written as 256, 256 and 88 characters.
        for (std::size_t start = 0; start < text.size(); start += std::size(chunk)) {
            const std::size_t count = std::min(std::size(chunk), text.size() - start);
            for (std::size_t i = 0; i < count; ++i) chunk[i] = static_cast<wchar_t>(text[start + i]);
            stream.write(chunk, static_cast<std::streamsize>(count));
        }
    } else {
        // Any non-ASCII byte sends the whole text through UTF-8 decoding.
        stream << string_conversion::utf8_to_wide(text);
    }
}

}  // namespace details

namespace {

void deliver(message& m) {
    // The observer runs first, before the history may take the text over.
    if (const auto observer = details::observer_hook.load(std::memory_order_acquire)) observer(m);
    const bool developer_log = details::developer_log_on.load(std::memory_order_acquire);
    if (const auto history = details::history_hook.load(std::memory_order_acquire)) {
        // With the developer log off (the normal case) the history takes the text over; otherwise
        // it gets a copy, since the developer log still needs the message after it.
        if (developer_log) history(message(m));
        else history(std::move(m));
    }
    if (developer_log) {
        if (const auto sink = details::developer_log_hook.load(std::memory_order_acquire)) sink(m);
    }
}

}  // namespace

void write(int level, std::wstring_view text) {
    // Once disable_writing_for_exit has run, every write entry returns here without building a
    // message.
    if (details::exit_flag.load(std::memory_order_acquire)) return;
    std::wstring masked;
    // masked is filled only when a mask applies; the view passed on points into it or into text.
    message m(level, details::call_depth(), details::apply_masks(text, masked));
    deliver(m);
}

void write(int level, const std::wstring& text) { write(level, std::wstring_view(text)); }

void write_ascii(int level, std::string_view text) {
    if (details::exit_flag.load(std::memory_order_acquire)) return;
    details::write_ascii_stamped(level, text, details::now_100ns());
}

namespace details {

void write_stamped(int level, std::wstring_view text, std::int64_t time) {
    if (exit_flag.load(std::memory_order_acquire)) return;
    std::wstring masked;
    message m(level, call_depth(), apply_masks(text, masked), current_thread_id(), time);
    deliver(m);
}

bool trace_to_history(const trace_parts& parts, std::int64_t time) {
    // While writing is disabled, true reports the trace as handled so it is dropped; false means
    // it was not taken.
    if (exit_flag.load(std::memory_order_acquire)) return true;
    const auto trace_history = trace_history_hook.load(std::memory_order_acquire);
    // An observer or the developer log needs a full message, which only the other path builds.
    if (trace_history == nullptr || observer_hook.load(std::memory_order_acquire) != nullptr ||
        developer_log_on.load(std::memory_order_acquire)) {
        return false;
    }
    trace_history(message_stamp{log_level::debug, call_depth(), current_thread_id(), time}, parts);
    return true;
}

void write_ascii_stamped(int level, std::string_view text, std::int64_t time) {
    if (exit_flag.load(std::memory_order_acquire)) return;
    // The usual case, the developer log off: the history copies the bytes as they are, where a
    // message would widen them only for the history to narrow them again.
    const auto ascii_history = ascii_history_hook.load(std::memory_order_acquire);
    if (ascii_history != nullptr && observer_hook.load(std::memory_order_acquire) == nullptr &&
        !developer_log_on.load(std::memory_order_acquire) && masks_in_use.load(std::memory_order_acquire) == nullptr) {
        ascii_history(message_stamp{level, call_depth(), current_thread_id(), time}, text);
        return;
    }
    wchar_t line[512];
    // Up to 512 characters are widened on the stack; longer text allocates a string.
    if (text.size() <= std::size(line)) {
        for (std::size_t i = 0; i < text.size(); ++i) line[i] = static_cast<wchar_t>(text[i]);
        write_stamped(level, std::wstring_view(line, text.size()), time);
    } else {
        write_stamped(level, std::wstring(text.begin(), text.end()), time);
    }
}

}  // namespace details

void mask_in_messages(std::vector<std::pair<std::wstring, std::wstring>> masks) {
    // Every list stays for the life of the process: a thread may still be reading one that was
    // replaced. A process sets its masks once or twice, so they cost next to nothing.
    static std::mutex kept_mutex;
    // Allocated and never freed, so the kept lists outlive static destruction.
    static auto* const kept = new std::vector<std::unique_ptr<const details::text_masks>>;
    const details::text_masks* in_use = nullptr;
    // An empty list stores null, turning masking off, and nothing is kept.
    if (!masks.empty()) {
        const std::lock_guard lock(kept_mutex);
        kept->push_back(std::make_unique<const details::text_masks>(std::move(masks)));
        in_use = kept->back().get();
    }
    details::masks_in_use.store(in_use, std::memory_order_release);
}

log_record::~log_record() {
    try {
        const std::wstring_view text = stream_.view();
        // Skips the write when more exceptions are in flight than uncaught_ holds: with uncaught_
        // 1, one exception in flight still writes, two do not.
        if (!text.empty() && std::uncaught_exceptions() <= uncaught_) write(level_, text);
    } catch (const std::exception& e) {
        debug_output::write(std::string_view(e.what()));
        // A failure to log ends the process instead of letting an exception leave a destructor.
        std::terminate();
    } catch (...) {
        debug_output::write(std::string_view("An unknown exception was caught"));
        std::terminate();
    }
    details::return_stream(stream_);
}

log_record& log_record::operator<<(const char* text) {
    // A null pointer appends nothing instead of being dereferenced.
    details::append_utf8(stream_, text == nullptr ? std::string_view() : std::string_view(text));
    return *this;
}

log_record& log_record::operator<<(std::string_view text) {
    details::append_utf8(stream_, text);
    return *this;
}

log_record& log_record::operator<<(char c) {
    details::append_utf8(stream_, std::string_view(&c, 1));
    return *this;
}

// std::system_error is caught first because it is also a std::exception, and this case adds the
// category name.
void log_exception(std::exception_ptr exception, int level, const std::wstring& prefix) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::system_error& e) {
        log_record(level) << prefix << L" [error: " << string_conversion::utf8_to_wide_lenient(e.what()) << L"]"
                          << L" [category: " << e.code().category().name() << L"]";
    } catch (const std::exception& e) {
        log_record(level) << prefix << L" [error: " << string_conversion::utf8_to_wide_lenient(e.what()) << L"]";
    } catch (...) {
        log_record(level) << prefix << L" [error: <unknown>]";
    }
}

void log_current_exception(int level, const std::wstring& prefix) {
    log_exception(std::current_exception(), level, prefix);
}

}  // namespace cpplogger
