// The pieces of the channel that both ends share (the socket path of a name, the frame and its
// transfers under a deadline) and the server's and client's implementations, for the channel's own
// sources and its tests.
//
// A pipe handle here is a handle_holder owning a connected socket's descriptor. Transfers fail
// with win32 exceptions named as the Win32 calls they stand for ("ReadFile for NamedPipe",
// "WriteFile for NamedPipe"; code 258 on time-out) or with the frame's application errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/handle_holder.h"
#include "common/security.h"
#include "platform/local_socket.h"
#include "rpc_light/client_channel.h"
#include "rpc_light/server_channel.h"

namespace thread_pool {
class thread_pool;
}

namespace platform {
class socket_listener;
class event;
}

namespace pipe_channel::details {

// The largest reply payload a client takes, and the largest request it sends (the frame then
// stays within 0x40000004 + 4 bytes).
inline constexpr std::uint32_t max_reply_payload_accepted = 0x40000000;
inline constexpr std::size_t max_request_payload_sent = 0x40000004;

// "<RuntimeDir>/<name>.sock". 5146 for an empty name; win32 123 (ERROR_INVALID_NAME) for a name
// with '/' or NUL, which would not name one file in the runtime directory; win32 206 when the path
// is longer than a socket path can be. Both for "CreateNamedPipe".
std::wstring get_full_pipe_name(const std::wstring& pipe_name);
// The same in `directory` (a path, only joined, never looked up).
std::wstring get_full_pipe_name(const std::wstring& directory, const std::wstring& pipe_name);
// The UTF-8 path of get_full_pipe_name.
std::string get_socket_path(const std::wstring& pipe_name);

// The frame of [data, data + size): the 4-byte length and the bytes. 5138 for null data with a
// size; 5139 for a size that does not fit the length field.
std::vector<std::uint8_t> get_message_buffer(const std::uint8_t* data, std::size_t size);

// Appends exactly `n` bytes read from `pipe` to `buffer`, growing it only as bytes arrive (never
// by more than 64 KiB ahead), within `timeout_ms` for the whole read. On failure the bytes that
// came stay appended. win32 "ReadFile for NamedPipe" (258 on time-out, the mapped error when the
// peer reset the connection); 5140 when the stream ends before `n` bytes.
void read_file(const handle_holder& pipe, std::vector<std::uint8_t>& buffer, std::size_t n, std::uint32_t timeout_ms);
// Writes all `n` bytes within `timeout_ms`. 5138 for null data with a size; win32 "WriteFile for
// NamedPipe" (258 on time-out, 232 when the peer has gone).
void write_file(const handle_holder& pipe, const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms);
// The zero-byte reply: the end of the stream with nothing in it. win32 "WriteFile for NamedPipe".
void write_empty_response(const handle_holder& pipe);

// --- server ---

// A connected client's socket. The active set holds these shared pointers while a pool thread
// serves the connection, so a stop shuts down the socket of a live connection, never a descriptor
// number that may have been closed and reused.
using shared_pipe = std::shared_ptr<handle_holder>;

// Who may connect: the copied entries of the attributes; none means this process's user and root.
using peer_policy = std::shared_ptr<const security::security_descriptor>;

// The open connections of one socket, in total and per account, under the bounds of the
// settings. Any thread.
class connection_slots {
public:
    explicit connection_slots(const server_settings& settings) : settings_(settings) {}

    enum class verdict { admitted, socket_full, account_full };
    // Takes a slot for a connection of `uid` unless a bound is reached.
    verdict take(std::uint32_t uid);
    // Takes a slot that another connection gave up at the same moment (an eviction).
    void take_in_place_of(std::uint32_t leaving_uid, std::uint32_t uid);
    void release(std::uint32_t uid) noexcept;
    // The account holding most slots, and how many it holds (0 when none are held).
    std::pair<std::uint32_t, std::uint32_t> largest_holder() const;
    std::uint32_t held_by(std::uint32_t uid) const;
    std::uint32_t total() const;

private:
    const server_settings& settings_;
    mutable std::mutex mutex_;
    std::uint32_t total_ = 0;
    std::map<std::uint32_t, std::uint32_t> per_uid_;
};

// Counts occurrences of one event for a rate-limited log line: a line is due at the first, then at
// most once per interval, and stands for every occurrence since the previous line. Occurrences a
// peer caused are counted for its account too, so that the line names the account with the most of
// them since the previous line: thousands from one account are never shown as the one another
// account sent last. Any thread.
class report_limiter {
public:
    using time_point = std::chrono::steady_clock::time_point;
    // One occurrence caused by a peer; `what` is a text that outlives the limiter (a literal).
    struct peer_event {
        std::uint32_t uid = 0;
        std::uint32_t pid = 0;
        const wchar_t* what = L"";
    };
    // The account with the most occurrences a line stands for; count 0 when no peer was counted.
    struct busiest_account {
        std::uint32_t uid = 0;
        std::uint64_t count = 0;
        std::uint32_t last_pid = 0;     // the process of its last occurrence
        const wchar_t* last_what = L"";  // and what that occurrence was
    };

    // Counts one. True when a line is due now; `count` is then how many it stands for.
    bool note(time_point now, std::chrono::milliseconds interval, std::uint64_t& count);
    // The same for an occurrence a peer caused; `busiest` is then set as well.
    bool note(time_point now, std::chrono::milliseconds interval, const peer_event& event, std::uint64_t& count,
              busiest_account& busiest);
    // True when occurrences wait for a line and the interval is over; `count` and `busiest` as above.
    bool due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count);
    bool due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count, busiest_account& busiest);

private:
    // REQUIRES: mutex_ held. Whether the occurrence just counted makes a line due.
    bool noted_line_due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count);
    bool waiting_line_due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count);
    busiest_account take_busiest();

    struct account_tally {
        std::uint64_t count = 0;
        std::uint32_t last_pid = 0;
        const wchar_t* last_what = L"";
    };

    std::mutex mutex_;
    std::uint64_t pending_ = 0;
    bool reported_ = false;
    time_point last_{};
    std::map<std::uint32_t, account_tally> accounts_;  // of the pending occurrences
};

// A connection from accept to close: owned by the loop while its request arrives, then by the
// pool task that serves it. Its slot is given back when the reply is complete, before the client
// can see the end of the stream.
struct pipe_connection {
    shared_pipe pipe;
    handle_holder token;  // the peer's credentials, taken once at accept
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    std::uint64_t key = 0;  // its entry in the loop's poller
    std::chrono::steady_clock::time_point accepted;
    platform::socket_deadline deadline;  // for the whole request
    std::uint8_t header[4] = {};
    std::size_t header_read = 0;
    std::uint32_t size = 0;
    std::vector<std::uint8_t> request;
    bool slot_held = false;
};

class server_channel_impl {
public:
    // 5146 for an empty name, win32 123 for a name that is not one file's, 206 for a socket path
    // too long (all "CreateNamedPipe"), win32 6 for a directory that is not open.
    server_channel_impl(std::wstring pipe_name, std::uint32_t max_threads, socket_directory directory,
                        const server_settings& settings);
    ~server_channel_impl();
    server_channel_impl(const server_channel_impl&) = delete;
    server_channel_impl& operator=(const server_channel_impl&) = delete;

    void run_server_loop(const security::access_list_attributes* attributes, const message_handler& handler);
    void stop_server_loop();
    bool wait_until_listening(std::uint32_t timeout_ms);
    std::string loop_failure();

    // The loop's exit: back to idle, and the stopped event set.
    void set_stopped();
    // Under the server mutex: a stop was asked for (flag or event).
    bool is_stop_requested();

    // False when a stop has been asked for: the connection must not be served. std::logic_error
    // for a pipe already in the set.
    bool add_active_pipe(const shared_pipe& pipe);
    void remove_active_pipe(const shared_pipe& pipe);

    // Gives the connection's slot back (once).
    void release_slot(pipe_connection& connection) noexcept;
    // Counts a connection closed by a bound; one WARN line per report interval says how many.
    void note_refusal(const wchar_t* reason);
    // Counts a request refused for announcing more than max_request_size bytes: the peer's doing,
    // so one WARN line per report interval (never an ERROR, whose history dump would leave an
    // archive in the log directory per request) says how many and which account sent the most.
    void note_oversized_request(const pipe_connection& connection);
    // A request that ended before it was whole (`status`: how) or a reply whose client had gone: one
    // WARN line each, or, with count_unfinished_exchanges, counted into one line per report
    // interval naming the account with the most. The EXCEPTION line of a failure is written only
    // when it is not counted. Any thread.
    void note_unfinished_request(const pipe_connection& connection, platform::io_status status);
    void note_unfinished_reply(const pipe_connection& connection, platform::io_status status, std::size_t done,
                               std::size_t n);

    const server_settings& settings() const noexcept { return settings_; }
    const std::wstring& pipe_name() const noexcept { return pipe_name_; }

private:
    class loop;
    friend class loop;

    std::unique_ptr<platform::socket_listener> create_listener(const security::access_list_attributes* attributes);
    void report_refusals(bool due_only);
    void note_loop_failure(const char* what) noexcept;

    std::wstring pipe_name_;
    socket_directory directory_;
    std::wstring full_name_;  // the socket's path, as texts and clients name it
    std::recursive_mutex server_mutex_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::string loop_failure_;  // under server_mutex_
    handle_holder stop_event_;
    handle_holder stopped_event_;
    handle_holder listening_event_;
    std::unique_ptr<platform::event> wake_;  // wakes the loop's poller on a stop
    std::unique_ptr<thread_pool::thread_pool> connection_pool_;
    std::recursive_mutex active_mutex_;
    std::set<shared_pipe> active_;
    server_settings settings_;
    connection_slots slots_{settings_};

    std::chrono::milliseconds report_interval() const {
        return std::chrono::milliseconds(settings_.refusal_report_interval_ms);
    }

    void note_unfinished(const pipe_connection& connection, const wchar_t* what);

    report_limiter refusals_;
    report_limiter oversized_requests_;
    report_limiter accept_failures_;
    report_limiter unfinished_;
};

// 5149 for null.
void check_server_channel_impl(const server_channel_impl* impl);

// The pool task of a connection whose request came whole: calls the handler as the client,
// writes the reply, closes; every failure is logged and ends only this connection.
void process_pipe_connection(server_channel_impl& server, const std::shared_ptr<pipe_connection>& connection,
                             const message_handler& handler);

// Ends a connection when it goes out of scope: the end of the reply is signalled to the client and
// both directions are shut down; failures are only logged. The descriptor itself is closed by its
// holder. 5137 for an invalid handle.
class pipe_connection_holder {
public:
    explicit pipe_connection_holder(const handle_holder& pipe);
    ~pipe_connection_holder();
    pipe_connection_holder(const pipe_connection_holder&) = delete;
    pipe_connection_holder& operator=(const pipe_connection_holder&) = delete;

private:
    const handle_holder& pipe_;
};

// The failure of a request read as the read functions report it ("ReadFile for NamedPipe", 5140
// when the stream ended), for the log line of a connection that failed.
[[noreturn]] void throw_read_failure(platform::io_status status, std::size_t done, std::size_t n);
// The same for a reply ("WriteFile for NamedPipe", 5141 when the peer took part of it).
[[noreturn]] void throw_write_failure(platform::io_status status, std::size_t done, std::size_t n);
// Sends the reply frame: its length field and `payload`, gathered, within `timeout_ms`. How it
// ended; `done` counts the bytes sent. 5139 for a payload the length field cannot hold.
platform::io_status send_reply(const handle_holder& pipe, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeout_ms, std::size_t& done);

// --- client ---

class client_channel_impl {
public:
    client_channel_impl(std::wstring pipe_name, interruption_predicate predicate, const client_settings& settings);
    void send(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& response);

private:
    std::wstring pipe_name_;
    interruption_predicate predicate_;
    client_settings settings_;
};

// 5151 for null.
void check_client_channel_impl(const client_channel_impl* impl);
// 5488 when the predicate is set and answers true.
void check_interruption(const interruption_predicate& predicate);

// A connection to the named socket whose server end is root or the service account.
handle_holder open_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                              const client_settings& settings = {});
std::vector<std::uint8_t> call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                                          const interruption_predicate& predicate, const client_settings& settings);
// The same, appending the reply payload to `payload`.
void call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                     const interruption_predicate& predicate, const client_settings& settings,
                     std::vector<std::uint8_t>& payload);
void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                         const client_settings& settings);

}  // namespace pipe_channel::details
