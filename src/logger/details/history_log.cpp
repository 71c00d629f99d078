#include "logger/history_log.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/date_helpers.h"
#include "common/string_conversion.h"
#include "logger/archiving.h"
#include "logger/debug_output.h"
#include "logger/details/file_system.h"
#include "logger/file_queries.h"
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

std::uint32_t cost_of(const std::wstring& text) noexcept {
    return static_cast<std::uint32_t>(2 * string_conversion::utf16_length(text) + 48);
}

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

bool dumping_on_this_thread() noexcept { return dumping; }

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

message_history::~message_history() = default;

message_history::thread_buffer& message_history::own_buffer() {
    if (cached_buffer.history_id == id_) return *static_cast<thread_buffer*>(cached_buffer.buffer);
    const std::uint32_t tid = current_thread_id();
    std::lock_guard lock(map_mutex_);
    auto& slot = buffers_[tid];
    if (!slot) slot = std::make_unique<thread_buffer>();
    cached_buffer = {id_, slot.get()};
    return *slot;
}

void message_history::add(thread_buffer& buffer, message&& m) {
    const auto limit = static_cast<std::uint32_t>(env_.max_buffer_size->load(std::memory_order_relaxed));
    std::uint32_t cost = cost_of(m.text);
    if (cost > limit) {
        m.text.assign(skipped_text);
        cost = cost_of(m.text);
    }
    std::lock_guard lock(buffer.mutex);
    while (!buffer.messages.empty() && static_cast<std::uint64_t>(buffer.total) + cost > limit) {
        buffer.total -= buffer.messages.front().cost;
        buffer.messages.pop_front();
    }
    // The message was stamped when it was made: no second clock read per statement.
    buffer.last_update = m.time;
    buffer.messages.push_back(entry{std::move(m), cost});
    buffer.total += cost;
}

void message_history::push(message&& m) {
    // A statement made by the dumping thread itself (a trace in the archiver) would wait for the
    // locks this thread holds; it is left out instead.
    if (dumping) return;
    const int level = m.level;
    if (level != log_level::error && level != log_level::fatal) {
        const std::int64_t now = m.time;
        add(own_buffer(), std::move(m));
        if (now >= last_prune_.load(std::memory_order_relaxed) + prune_interval) remove_finished_threads(now);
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
    std::vector<std::unique_lock<std::mutex>> locks;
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
        std::wstring line;
        for (auto& [tid, buffer] : buffers_) {
            if (buffer->messages.empty()) continue;
            try {
                std::string content;
                for (const entry& e : buffer->messages) {
                    line.clear();
                    e.m.format_to(line, false, true);
                    line += L'\n';
                    content += string_conversion::wide_to_utf8(line);
                }
                const std::wstring name = dump_file_name(destination.log_name, now, pid, caller, level, tid);
                write_dump_file(concatenate_paths(destination.logs_dir, name), content);
            } catch (...) {
                // A dump that cannot be built is skipped like one that cannot be opened.
            }
        }
    }
    for (auto& [tid, buffer] : buffers_) {
        buffer->messages.clear();
        buffer->total = 0;
    }
    locks.clear();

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
        if (now >= last_update + prune_interval && !env_.thread_alive(it->first)) it = buffers_.erase(it);
        else ++it;
    }
}

void message_history::clear() {
    std::lock_guard map_lock(map_mutex_);
    for (auto& [tid, buffer] : buffers_) {
        std::lock_guard lock(buffer->mutex);
        buffer->messages.clear();
        buffer->total = 0;
    }
}

std::vector<message> message_history::messages_of(std::uint32_t thread_id) const {
    std::lock_guard map_lock(map_mutex_);
    std::vector<message> result;
    const auto it = buffers_.find(thread_id);
    if (it == buffers_.end()) return result;
    std::lock_guard lock(it->second->mutex);
    for (const entry& e : it->second->messages) result.push_back(e.m);
    return result;
}

std::size_t message_history::thread_count() const {
    std::lock_guard map_lock(map_mutex_);
    return buffers_.size();
}

}  // namespace details
}  // namespace cpplogger
