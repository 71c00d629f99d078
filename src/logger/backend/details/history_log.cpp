#include "logger/backend/history_log.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#include "common/date_helpers.h"
#include "diag_core/string_conversion.h"
#include "logger/backend/archiving.h"
#include "logger/debug_output.h"
#include "logger/backend/details/file_system.h"
#include "logger/backend/file_queries.h"
#include "logger/log_level.h"

namespace cpplogger {
namespace details {
namespace {

constinit std::atomic<std::uint64_t> next_history_id{1};

// The calling thread's buffer in the history it logged to last (one entry: a thread logs to one
// history, tests aside).
struct buffer_cache {
    std::uint64_t history_id = 0;
    void* buffer = nullptr;
};
thread_local buffer_cache cached_buffer;

thread_local bool dumping = false;

class dumping_scope {
public:
    dumping_scope() noexcept { dumping = true; }
    ~dumping_scope() { dumping = false; }
    dumping_scope(const dumping_scope&) = delete;
    dumping_scope& operator=(const dumping_scope&) = delete;
};

std::uint32_t cost_of_units(std::size_t utf16_units) noexcept {
    return static_cast<std::uint32_t>(2 * utf16_units + 48);
}

std::uint32_t cost_of(std::wstring_view text) noexcept { return cost_of_units(string_conversion::utf16_length(text)); }

// One OR over the text, which the compiler vectorizes; log texts are mostly ASCII.
bool all_ascii(std::wstring_view text) noexcept {
    std::uint32_t bits = 0;
    for (const wchar_t w : text) bits |= static_cast<std::uint32_t>(w);
    return bits < 0x80;
}

// A message as a thread's history keeps it; its body follows: the UTF-8 text, or a trace's parts.
struct record_header {
    std::int64_t time;
    std::int32_t level;
    std::int32_t depth;
    std::uint32_t thread_id;
    std::uint32_t cost;
    std::uint32_t size;  // bytes of the body
    std::uint32_t form;
};
constexpr std::uint32_t text_form = 0;
constexpr std::uint32_t trace_form = 1;

// A scope trace's line as the history keeps it: a few words where the text takes a hundred bytes
// and its making. The names are literals of the program.
struct trace_body {
    const char* function;
    const char* file;
    std::int64_t number;
    std::uint32_t function_size;
    std::uint32_t file_size;
    bool exit;
    bool unwinding;

    trace_parts parts() const noexcept {
        return {{function, function_size}, {file, file_size}, number, exit, unwinding};
    }
};

std::size_t record_size(std::size_t text_bytes) noexcept {
    constexpr std::size_t align = alignof(record_header);
    return (sizeof(record_header) + text_bytes + align - 1) / align * align;
}

// A chunk takes a page pair with its allocation header; a longer record gets a chunk of its own.
constexpr std::uint32_t chunk_bytes = 8192 - 32;
// A thread that logs for the first time takes a spare chunk, or else starts small: many threads
// log a few lines only, and a fresh page costs that statement a page fault.
constexpr std::uint32_t first_chunk_bytes = 512 - 32;
// Spare chunks kept of each size: enough to refill a full default history.
constexpr std::size_t max_spare_chunks = 1048576 / chunk_bytes + 1;

void write_dump_file(const std::wstring& path, const std::string& content) noexcept {
    try {
        // An archiving run of another ERROR may be packing this directory right now.
        const std::lock_guard files_guard(archiving::dump_files_mutex());
        const platform::unique_fd file =
            file_system::open_regular_for_appending(string_conversion::wide_to_utf8(path), 0640);
        if (!file.valid()) return;  // skipped silently; the histories are emptied all the same
        file_system::write_whole(file.get(), content.data(), content.size());
    } catch (...) {
    }
}

}  // namespace

struct message_history::chunk {
    chunk* next = nullptr;
    std::uint32_t capacity = 0;  // bytes of records after this header
    std::uint32_t read = 0;      // where the oldest record starts
    std::uint32_t write = 0;     // where the next record goes
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

bool dumping_on_this_thread() noexcept { return dumping; }

void message_history::buffer_lock::wait_until_free() noexcept {
    // A statement's append ends within a few hundred cycles; a dump takes milliseconds, so a
    // thread that waits out one looks less and less often.
    long pause_ns = 20'000;
    for (int attempt = 0;; ++attempt) {
        if (!held_.load(std::memory_order_relaxed) && try_lock()) return;
        if (attempt < 100) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        const timespec pause{0, pause_ns};
        ::nanosleep(&pause, nullptr);
        pause_ns = std::min(2 * pause_ns, 1'000'000L);
    }
}

std::wstring dump_file_name(const std::wstring& log_name, std::int64_t now_100ns, std::uint32_t process_id,
                            std::uint32_t caller_thread, int level, std::uint32_t buffer_thread) {
    const std::string when =
        date_helpers::format_time(static_cast<std::time_t>(now_100ns / 10'000'000), "%Y-%m-%d_%H-%M-%S");
    std::wstring name = log_name;
    name.append(when.begin(), when.end());
    name += L'_' + std::to_wstring(process_id) + L'_' + std::to_wstring(caller_thread) + L'_';
    if (buffer_thread == caller_thread) name += level_name(level);
    else name += std::to_wstring(buffer_thread);
    return name + L".log";
}

message_history::message_history(environment env)
    : env_(std::move(env)), id_(next_history_id.fetch_add(1)), last_prune_(env_.now()) {}

message_history::~message_history() {
    for (auto& [tid, buffer] : buffers_) {
        std::lock_guard lock(buffer->mutex);
        empty(*buffer);
    }
    for (spare_list& list : spare_) {
        while (chunk* const c = list.first) {
            list.first = c->next;
            c->~chunk();
            ::operator delete(c);
        }
    }
}

message_history::chunk* message_history::take_chunk(std::size_t bytes, bool first) {
    static_assert(sizeof(chunk) % alignof(record_header) == 0, "records start aligned");
    std::size_t capacity = bytes;
    if (bytes <= chunk_bytes) {
        const bool small = first && bytes <= first_chunk_bytes;
        {
            std::lock_guard lock(spare_mutex_);
            // A small history takes a small chunk; when none is spare, a standard one does too.
            for (std::size_t kind = small ? 0 : 1; kind < std::size(spare_); ++kind) {
                if (chunk* const c = spare_[kind].first) {
                    spare_[kind].first = c->next;
                    --spare_[kind].count;
                    c->next = nullptr;
                    c->read = c->write = 0;
                    return c;
                }
            }
        }
        capacity = small ? first_chunk_bytes : chunk_bytes;
    }
    void* const memory = ::operator new(sizeof(chunk) + capacity);
    return new (memory) chunk{nullptr, static_cast<std::uint32_t>(capacity), 0, 0};
}

void message_history::give_back(chunk* c) noexcept {
    const std::size_t kind = c->capacity == first_chunk_bytes ? 0 : c->capacity == chunk_bytes ? 1 : 2;
    if (kind < std::size(spare_)) {
        std::lock_guard lock(spare_mutex_);
        if (spare_[kind].count < max_spare_chunks) {
            c->next = spare_[kind].first;
            spare_[kind].first = c;
            ++spare_[kind].count;
            return;
        }
    }
    c->~chunk();
    ::operator delete(c);
}

void message_history::drop_oldest(thread_buffer& buffer) {
    chunk* const c = buffer.first;
    record_header header;
    std::memcpy(&header, c->data() + c->read, sizeof header);
    c->read += static_cast<std::uint32_t>(record_size(header.size));
    buffer.total -= header.cost;
    // A full history drops about one record per statement, and the oldest ones were written a
    // whole history ago: the next header and the memory a few records on are fetched now, so that
    // they are in cache when later statements need them (the chunk is written again once dropped).
    if (c->read < c->write) {
        __builtin_prefetch(c->data() + c->read);
        __builtin_prefetch(c->data() + c->read + 512);
        __builtin_prefetch(c->data() + c->read + 576);
        __builtin_prefetch(c->data() + c->read + 640);
        return;
    }
    buffer.first = c->next;
    if (buffer.first == nullptr) buffer.last = nullptr;
    else __builtin_prefetch(buffer.first->data() + buffer.first->read);
    give_back(c);
}

void message_history::empty(thread_buffer& buffer) {
    for (chunk* c = buffer.first; c != nullptr;) {
        chunk* const next = c->next;
        give_back(c);
        c = next;
    }
    buffer.first = buffer.last = nullptr;
    buffer.total = 0;
}

template <class Visit>
void message_history::for_each_record(const thread_buffer& buffer, Visit&& visit) {
    std::string line;  // a trace's line, made now that it is read
    for (const chunk* c = buffer.first; c != nullptr; c = c->next) {
        for (std::uint32_t at = c->read; at < c->write;) {
            record_header header;
            std::memcpy(&header, c->data() + at, sizeof header);
            const char* const body = c->data() + at + sizeof header;
            if (header.form == trace_form) {
                trace_body trace;
                std::memcpy(&trace, body, sizeof trace);
                line.clear();
                append_trace_line(trace.parts(), line);
                visit(header, std::string_view(line));
            } else {
                visit(header, std::string_view(body, header.size));
            }
            at += static_cast<std::uint32_t>(record_size(header.size));
        }
    }
}

// Every statement passes here: the cached case is kept apart from the search, which would
// otherwise make each call save and restore the registers only the search needs.
inline message_history::thread_buffer& message_history::own_buffer() {
    if (cached_buffer.history_id == id_) [[likely]]
        return *static_cast<thread_buffer*>(cached_buffer.buffer);
    return find_own_buffer();
}

[[gnu::noinline]] message_history::thread_buffer& message_history::find_own_buffer() {
    const std::uint32_t tid = current_thread_id();
    std::lock_guard lock(map_mutex_);
    auto it = buffers_.find(tid);
    if (it == buffers_.end()) {
        if (!ready_buffers_.empty()) {
            buffer_map::node_type node = std::move(ready_buffers_.back());
            ready_buffers_.pop_back();
            node.key() = tid;
            it = buffers_.insert(std::move(node)).position;
        } else {
            it = buffers_.emplace(tid, std::make_unique<thread_buffer>()).first;
        }
    }
    cached_buffer = {id_, it->second.get()};
    return *it->second;
}

void message_history::prepare_buffers() noexcept {
    try {
        while (ready_buffers_.size() < ready_buffer_count) {
            buffer_map staging;
            staging.emplace(0, std::make_unique<thread_buffer>());
            ready_buffers_.push_back(staging.extract(staging.begin()));
        }
    } catch (...) {
        // Without a ready buffer a new thread makes its own.
    }
}

template <class WriteBody>
void message_history::append(thread_buffer& buffer, const message_stamp& stamp, std::uint32_t limit, std::uint32_t cost,
                             std::uint32_t form, std::size_t bytes, WriteBody&& write_body) {
    const std::size_t size = record_size(bytes);
    std::lock_guard lock(buffer.mutex);
    while (buffer.first != nullptr && static_cast<std::uint64_t>(buffer.total) + cost > limit) drop_oldest(buffer);
    chunk* target = buffer.last;
    if (target == nullptr || target->capacity - target->write < size) {
        chunk* const fresh = take_chunk(size, target == nullptr);
        if (target != nullptr) target->next = fresh;
        else buffer.first = fresh;
        buffer.last = target = fresh;
    }
    // The message was stamped when it was made: no second clock read per statement. Records start
    // aligned, so the header is stored in place, field by field: one built on the stack and copied
    // whole would wait for its own stores to land.
    char* const at = target->data() + target->write;
    ::new (at) record_header{
        stamp.time, stamp.level, stamp.depth, stamp.thread_id, cost, static_cast<std::uint32_t>(bytes), form};
    write_body(at + sizeof(record_header));
    target->write += static_cast<std::uint32_t>(size);
    // The next record goes right behind this one, in memory the history last touched a whole
    // history ago.
    __builtin_prefetch(at + size + 64, 1);
    buffer.last_update = stamp.time;
    buffer.total += cost;
}

void message_history::add(thread_buffer& buffer, message&& m) {
    const auto limit = static_cast<std::uint32_t>(env_.max_buffer_size->load(std::memory_order_relaxed));
    const message_stamp stamp{m.level, m.depth, m.thread_id, m.time};
    const std::wstring_view text = m.text;
    const bool ascii = all_ascii(text);
    // An ASCII text is its own UTF-16 and UTF-8 length: no further pass over it.
    const std::uint32_t cost = ascii ? cost_of_units(text.size()) : cost_of(text);
    if (cost > limit) {
        add_ascii(buffer, stamp, skipped_text);
    } else if (ascii) {
        append(buffer, stamp, limit, cost, text_form, text.size(), [text](char* to) {
            for (std::size_t i = 0; i < text.size(); ++i) to[i] = static_cast<char>(text[i]);
        });
    } else {
        append(buffer, stamp, limit, cost, text_form, string_conversion::utf8_length(text),
               [text](char* to) { string_conversion::write_utf8(text, to); });
    }
}

void message_history::add_ascii(thread_buffer& buffer, const message_stamp& stamp, std::string_view text) {
    const auto limit = static_cast<std::uint32_t>(env_.max_buffer_size->load(std::memory_order_relaxed));
    if (const std::uint32_t cost = cost_of_units(text.size()); cost <= limit) {
        append(buffer, stamp, limit, cost, text_form, text.size(),
               [text](char* to) { std::memcpy(to, text.data(), text.size()); });
    } else {
        append(buffer, stamp, limit, cost_of_units(skipped_text.size()), text_form, skipped_text.size(),
               [](char* to) { std::memcpy(to, skipped_text.data(), skipped_text.size()); });
    }
}

void message_history::push(message&& m) {
    // A statement made by the dumping thread itself (a trace in the archiver) would wait for the
    // locks this thread holds; it is left out instead.
    if (dumping) return;
    const int level = m.level;
    if (level != log_level::error && level != log_level::fatal) {
        const std::int64_t now = m.time;
        add(own_buffer(), std::move(m));
        maybe_prune(now);
        return;
    }
    thread_buffer& own = own_buffer();
    // Covers the archiving too: a statement made there is left out, not waited for.
    dumping_scope scope;
    std::optional<dump_destination> to_archive;
    {
        std::lock_guard map_lock(map_mutex_);
        add(own, std::move(m));
        to_archive = dump_all(current_thread_id(), level);
    }
    // Compression takes long; a new thread's first statement, another ERROR and the prune need
    // only the histories, so they do not wait for it.
    if (to_archive) archive(*to_archive);
}

void message_history::push_ascii(const message_stamp& stamp, std::string_view ascii_text) {
    if (dumping) return;
    if (stamp.level == log_level::error || stamp.level == log_level::fatal) {
        // Rare, and the dump follows: the message's own way.
        push(message(stamp.level, stamp.depth, std::wstring(ascii_text.begin(), ascii_text.end()), stamp.thread_id,
                     stamp.time));
        return;
    }
    add_ascii(own_buffer(), stamp, ascii_text);
    maybe_prune(stamp.time);
}

void message_history::push_trace(const message_stamp& stamp, const trace_parts& parts) {
    if (dumping) return;
    if (stamp.level == log_level::error || stamp.level == log_level::fatal) {
        std::string text;
        append_trace_line(parts, text);
        push(message(stamp.level, stamp.depth, std::wstring(text.begin(), text.end()), stamp.thread_id, stamp.time));
        return;
    }
    thread_buffer& buffer = own_buffer();
    const auto limit = static_cast<std::uint32_t>(env_.max_buffer_size->load(std::memory_order_relaxed));
    // The cost is the one of the line's text, so the history holds the same lines either way.
    if (const std::uint32_t cost = cost_of_units(trace_line_length(parts)); cost <= limit) {
        append(buffer, stamp, limit, cost, trace_form, sizeof(trace_body), [&parts](char* to) {
            ::new (to) trace_body{parts.function.data(),
                                  parts.file.data(),
                                  parts.number,
                                  static_cast<std::uint32_t>(parts.function.size()),
                                  static_cast<std::uint32_t>(parts.file.size()),
                                  parts.exit,
                                  parts.unwinding};
        });
    } else {
        add_ascii(buffer, stamp, skipped_text);
    }
    maybe_prune(stamp.time);
}

void message_history::maybe_prune(std::int64_t now) {
    if (now >= last_prune_.load(std::memory_order_relaxed) + prune_interval) [[unlikely]]
        remove_finished_threads(now);
}

void message_history::archive(const dump_destination& destination) const {
    try {
        env_.archive(destination);
    } catch (const std::exception& e) {
        debug_output::write(string_conversion::utf8_to_wide_lenient(e.what()) + L"\n");
    } catch (...) {
        debug_output::write(std::string_view("An unknown exception was caught.\n"));
    }
}

std::optional<dump_destination> message_history::dump_all(std::uint32_t caller, int level) {
    // Every buffer stays locked from its dump until all are emptied, so a message that arrives
    // meanwhile waits and lands in the next history instead of being lost between the two.
    std::vector<std::unique_lock<buffer_lock>> locks;
    locks.reserve(buffers_.size());
    for (auto& [tid, buffer] : buffers_) locks.emplace_back(buffer->mutex);

    dump_destination destination;
    bool have_destination = false;
    try {
        if (env_.destination) {
            destination = env_.destination();
            have_destination = true;
        }
    } catch (const std::exception& e) {
        debug_output::write(std::string_view(e.what()));
    }
    if (have_destination && !destination.logs_dir.empty()) {
        const std::int64_t now = env_.now();
        const auto pid = static_cast<std::uint32_t>(::getpid());
        std::wstring prefix;
        for (auto& [tid, buffer] : buffers_) {
            if (buffer->first == nullptr) continue;
            try {
                std::string content;
                for_each_record(*buffer, [&](const record_header& header, std::string_view text) {
                    prefix.clear();
                    message(header.level, header.depth, std::wstring_view(), header.thread_id, header.time)
                        .format_to(prefix, false, true);
                    content += string_conversion::wide_to_utf8(prefix);
                    // Escaped as the log file's lines are: no text starts a line of its own.
                    string_conversion::append_escaped_controls(content, text, false);
                    content += '\n';
                });
                const std::wstring name = dump_file_name(destination.log_name, now, pid, caller, level, tid);
                write_dump_file(concatenate_paths(destination.logs_dir, name), content);
            } catch (...) {
                // A dump that cannot be built is skipped like one that cannot be opened.
            }
        }
    }
    for (auto& [tid, buffer] : buffers_) empty(*buffer);
    locks.clear();
    // Threads that start now find their buffer made, so their first statement touches no fresh
    // memory while this thread archives.
    prepare_buffers();

    if (!have_destination || destination.logs_dir.empty() || !env_.archive) return std::nullopt;
    return destination;
}

void message_history::remove_finished_threads(std::int64_t now) {
    std::int64_t last = last_prune_.load(std::memory_order_relaxed);
    // One thread prunes per interval; the others go on logging.
    if (now < last + prune_interval || !last_prune_.compare_exchange_strong(last, now)) return;
    std::lock_guard map_lock(map_mutex_);
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        std::int64_t last_update = 0;
        {
            std::lock_guard lock(it->second->mutex);
            last_update = it->second->last_update;
        }
        // Released even when empty: every ERROR empties all buffers, and ended pool threads would
        // otherwise pile up.
        if (now >= last_update + prune_interval && !env_.thread_alive(it->first)) {
            {
                std::lock_guard lock(it->second->mutex);
                empty(*it->second);
            }
            const auto next = std::next(it);
            buffer_map::node_type node = buffers_.extract(it);
            if (ready_buffers_.size() < ready_buffer_count) {
                node.mapped()->last_update = 0;
                ready_buffers_.push_back(std::move(node));
            }
            it = next;
        } else {
            ++it;
        }
    }
}

void message_history::clear() {
    std::lock_guard map_lock(map_mutex_);
    for (auto& [tid, buffer] : buffers_) {
        std::lock_guard lock(buffer->mutex);
        empty(*buffer);
    }
}

std::vector<message> message_history::messages_of(std::uint32_t thread_id) const {
    std::lock_guard map_lock(map_mutex_);
    std::vector<message> result;
    const auto it = buffers_.find(thread_id);
    if (it == buffers_.end()) return result;
    std::lock_guard lock(it->second->mutex);
    for_each_record(*it->second, [&](const record_header& header, std::string_view text) {
        result.emplace_back(header.level, header.depth, string_conversion::utf8_to_wide_lenient(text),
                            header.thread_id, header.time);
    });
    return result;
}

std::size_t message_history::thread_count() const {
    std::lock_guard map_lock(map_mutex_);
    return buffers_.size();
}

}  // namespace details
}  // namespace cpplogger
