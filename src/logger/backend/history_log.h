// The per-thread message history: every message logged by a thread is kept in memory, bounded in
// bytes per thread, and on an ERROR or FATAL message the histories of all threads go to dump files
// in the log directory.
//
// The process-wide history receives every message from cpplogger::write, from the first statement
// on (before the logger is initialized too). Any thread may log; while a dump is written, every
// thread that logs waits for it to end. The archiving after a dump runs on the dumping thread once
// the histories are free again, so only that thread waits for the compression.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/backend/logger_settings.h"
#include "logger/backend_hooks.h"
#include "logger/message.h"

namespace cpplogger {

namespace history_log {
// Keeps `m` in the calling thread's history of the process-wide history; an ERROR or FATAL message
// also dumps and empties every thread's history and archives stale dump files.
void push(message&& m);
// Empties every thread's history of the process-wide history (the threads stay known).
void clear();
}  // namespace history_log

namespace details {

// What a dump needs to know of the logger when it runs.
struct dump_destination {
    std::wstring logs_dir;
    std::wstring log_name;
    logger_settings settings;
};

// The message history as a class that tests build with their own seams; the process-wide one is
// history_log above.
class message_history {
public:
    struct environment {
        // Byte limit of each thread's history, read for every message (its low 32 bits count).
        const std::atomic<std::uint64_t>* max_buffer_size = nullptr;
        // Where dumps go; an empty logs_dir writes no dump and archives nothing.
        std::function<dump_destination()> destination;
        // Runs after every dump, with the destination's values, on the dumping thread but outside
        // the history's locks (statements of that thread are left out meanwhile); its failures go
        // to the debug output.
        std::function<void(const dump_destination&)> archive;
        // The wall clock in 100-ns units since 1970.
        std::int64_t (*now)() noexcept = nullptr;
        // Whether a thread of this process with that id still runs.
        bool (*thread_alive)(std::uint32_t thread_id) noexcept = nullptr;
    };

    explicit message_history(environment env);
    ~message_history();
    message_history(const message_history&) = delete;
    message_history& operator=(const message_history&) = delete;

    void push(message&& m);
    // The same record as push of the message with `ascii_text` widened. REQUIRES: every byte of
    // `ascii_text` is below 0x80.
    void push_ascii(const message_stamp& stamp, std::string_view ascii_text);
    // The same record as push of the trace's line, kept as its parts until it is read.
    void push_trace(const message_stamp& stamp, const trace_parts& parts);
    void clear();

    // Tests: a copy of one thread's history, oldest first, and the number of threads known.
    std::vector<message> messages_of(std::uint32_t thread_id) const;
    std::size_t thread_count() const;

    static constexpr std::int64_t prune_interval = 600'000'000;  // 60 s in 100-ns units
    // What an oversized message leaves in the history.
    static constexpr std::string_view skipped_text = "Message was skipped";

private:
    // A thread's messages live as records (a fixed header and the text in UTF-8) packed into
    // chunks, oldest first: a statement allocates nothing once its thread holds a chunk with room,
    // and the memory a full history takes is about its byte limit, not a heap block per message.
    struct chunk;
    // Guards one thread's records. Nearly always free when taken: only its own thread writes
    // them, and other threads take it only to dump or prune. The holder lets go with a plain
    // store, which does not wait for the record it just wrote to reach memory (a locked exchange
    // would, and that wait was the larger part of a statement's cost). So no one can be woken at
    // the unlock: a thread that finds the lock taken looks again after a short pause. Waits are
    // rare and brief (a statement's append), or last a dump, which is slow anyway.
    class buffer_lock {
    public:
        void lock() noexcept {
            if (try_lock()) [[likely]]
                return;
            wait_until_free();
        }
        bool try_lock() noexcept {
            bool expected = false;
            return held_.compare_exchange_strong(expected, true, std::memory_order_acquire);
        }
        void unlock() noexcept { held_.store(false, std::memory_order_release); }

    private:
        void wait_until_free() noexcept;
        std::atomic<bool> held_{false};
    };
    struct thread_buffer {
        buffer_lock mutex;
        chunk* first = nullptr;  // the oldest record is at first's read position
        chunk* last = nullptr;   // records are appended here
        std::uint32_t total = 0;
        std::int64_t last_update = 0;
    };
    thread_buffer& own_buffer();
    // own_buffer's first call on a thread: finds or makes the thread's buffer and caches it.
    thread_buffer& find_own_buffer();
    void add(thread_buffer& buffer, message&& m);
    void add_ascii(thread_buffer& buffer, const message_stamp& stamp, std::string_view text);
    // After a statement: prunes the histories of ended threads when it is time.
    void maybe_prune(std::int64_t now);
    // Appends a record of `bytes` of its `form`, which `write_body` writes to the address it is
    // given, after dropping the oldest records the cost needs room from. REQUIRES: cost <= limit.
    template <class WriteBody>
    void append(thread_buffer& buffer, const message_stamp& stamp, std::uint32_t limit, std::uint32_t cost,
                std::uint32_t form, std::size_t bytes, WriteBody&& write_body);
    // Removes the oldest record. REQUIRES: buffer.mutex held, the buffer not empty.
    void drop_oldest(thread_buffer& buffer);
    // Returns every chunk of the buffer and zeroes its total. REQUIRES: buffer.mutex held.
    void empty(thread_buffer& buffer);
    template <class Visit>
    static void for_each_record(const thread_buffer& buffer, Visit&& visit);
    // A chunk with room for a record of `bytes`; `first`: the buffer holds none.
    chunk* take_chunk(std::size_t bytes, bool first);
    void give_back(chunk* c) noexcept;
    // Writes and empties every history; the destination to archive, if any.
    // REQUIRES: map_mutex_ held.
    std::optional<dump_destination> dump_all(std::uint32_t caller, int level);
    void archive(const dump_destination& destination) const;
    void remove_finished_threads(std::int64_t now);
    // Fills ready_buffers_. REQUIRES: map_mutex_ held.
    void prepare_buffers() noexcept;

    environment env_;
    const std::uint64_t id_;  // tells this history apart in the threads' buffer caches
    mutable std::mutex map_mutex_;
    using buffer_map = std::map<std::uint32_t, std::unique_ptr<thread_buffer>>;
    buffer_map buffers_;
    // Made ahead by an error's dump and kept from pruned threads, for threads yet to log.
    // Guarded by map_mutex_.
    static constexpr std::size_t ready_buffer_count = 4;
    std::vector<buffer_map::node_type> ready_buffers_;
    std::atomic<std::int64_t> last_prune_;
    // Emptied chunks, kept (bounded) for the next buffer that needs one, so histories emptied by
    // an error or a prune fill again without fresh memory: [0] a thread's small first chunks,
    // [1] the standard ones.
    struct spare_list {
        chunk* first = nullptr;
        std::size_t count = 0;
    };
    std::mutex spare_mutex_;
    spare_list spare_[2];
};

// Whether the calling thread is writing a dump right now (its own messages are not kept then).
bool dumping_on_this_thread() noexcept;

// The dump file name (without the directory) of one thread's history.
std::wstring dump_file_name(const std::wstring& log_name, std::int64_t now_100ns, std::uint32_t process_id,
                            std::uint32_t caller_thread, int level, std::uint32_t buffer_thread);

}  // namespace details
}  // namespace cpplogger
