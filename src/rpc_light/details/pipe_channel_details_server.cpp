/*
 * Runs the server end of the channel on a local socket. A listener is bound under a temporary
 * name, given its mode and published, and then one loop thread accepts connections. It counts each
 * connection against per-socket and per-account bounds, checks the peer against the policy and
 * reads each request as its bytes come. Whole requests go to a thread pool, where
 * `process_pipe_connection` impersonates the peer, calls the handler and writes the reply.
 * `stop_server_loop` sets the stop flag, wakes the loop, shuts the sockets being served and waits
 * for `set_stopped`, which the loop runs on every exit. Repeated refusals and failures are counted
 * by `report_limiter`s so that a flood writes one line per interval.
 */
#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include "diag_core/on_exit.h"
#include "common/details/native_path.h"
#include "diag_core/string_conversion.h"
#include "common/sync_helpers.h"
#include "common/thread_pool.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/event.h"
#include "platform/event_poller.h"
#include "platform/local_socket.h"
#include "diag_core/binary_stream.h"
#include "rpc_light/details/pipe_channel_details.h"
#include "rpc_light/details/pipe_channel_details_internal.h"

using common::app_error;

namespace pipe_channel {
namespace details {
namespace {

constexpr const wchar_t* local_system_sid = L"S-1-5-18";

std::wstring hex(handle_t value) {
    wchar_t text[24];
    // `%llX` writes the value in upper-case hex; 24 wide characters hold the 16 digits of any
    // 64-bit value and the terminator.
    std::swprintf(text, sizeof text / sizeof text[0], L"%llX", static_cast<unsigned long long>(value));
    return text;
}

// The error of the last failed platform call, for DEBUG lines.
std::wstring last_error_text() { return std::to_wstring(win32::get_last_error()); }

// Whether the peer of a connection may use the channel: the same entries that gave the socket file
// its mode. Without entries, this process's own user and root.
bool admits(const peer_policy& policy, const handle_holder& token) {
    // The policy's entries decide alone when there are any; the SID comparison below is used only
    // when no policy was given.
    if (policy) return security::is_allowed(*policy, token, security::generic_read | security::generic_write);
    const std::wstring peer = security::get_token_user_sid_string(token);
    return peer == local_system_sid || peer == security::get_current_process_sid();
}

// The leftover of an ended server is removed; a live server or another kind of file is not. Each
// refusal names the socket's path: it may be the reason the service does not start.
// `reach`: the socket's path as it is looked up; `path`: as it is named.
void clear_socket_path(const std::string& reach, const std::string& path) {
    switch (platform::probe_socket_file(reach)) {
        case platform::socket_file_state::absent: return;
        case platform::socket_file_state::stale:
            ULVO_LOG(debug) << L"Removing the stale socket " << string_conversion::utf8_to_wide_lenient(path);
            // A file already gone when it is removed counts as removed, since another process may
            // have cleared it first.
            if (!platform::remove_socket_file(reach) && win32::get_last_error() != win32::error_file_not_found) {
                ULVO_THROW(win32::exception_about("Could not remove the stale socket " + path));
            }
            return;
        case platform::socket_file_state::live:
            // A socket that still accepts connections belongs to a running server; it is left in
            // place, and this server refuses to start rather than take its name.
            ULVO_THROW(win32::refusal(win32::make_error_code(win32::error_already_exists),
                                      "Another server listens on the socket " + path));
        case platform::socket_file_state::not_socket:
            ULVO_THROW(win32::refusal(win32::make_error_code(win32::error_already_exists),
                                      "Something else than a socket is at " + path));
        case platform::socket_file_state::failed:
            ULVO_THROW(win32::exception_about("Could not inspect the socket " + path));
    }
}


// Poller keys: 0 is the wake event and 1 the listener; connections are keyed from 2 on, so no
// connection key can be taken for either of these.
constexpr std::uint64_t stop_key = 0;
constexpr std::uint64_t listener_key = 1;
// Bounds the accepts of one wake, so a flood of connections cannot keep the loop from reading
// requests that are already waiting.
constexpr std::size_t accepts_per_wake = 64;
// Requests grow by at most 64 KiB per receive, so room is made only for bytes that actually
// arrive.
constexpr std::size_t read_chunk = 0x10000;

using clock = std::chrono::steady_clock;

int milliseconds_until(clock::time_point when, clock::time_point now) {
    if (when <= now) return 0;
    // Rounded up so a wait never wakes before the deadline: 1.2 ms left gives 2, not 1. The result
    // is clamped to the largest positive int the poller takes.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 0x7FFFFFFF));
}

platform::io_status as_io_status(platform::receive_status status) {
    // Callers test for `data` and `would_block` first, so only the end states reach this; anything
    // else counts as a failure.
    switch (status) {
        case platform::receive_status::end_of_stream: return platform::io_status::end_of_stream;
        case platform::receive_status::reset: return platform::io_status::reset;
        default: return platform::io_status::failed;
    }
}

// "; most from uid U (N of them, the last from pid P)": whose the counted occurrences mostly were.
std::wstring most_from(const report_limiter::busiest_account& busiest) {
    return L"; most from uid " + std::to_wstring(busiest.uid) + L" (" + std::to_wstring(busiest.count) +
           L" of them, the last from pid " + std::to_wstring(busiest.last_pid) + L")";
}

constexpr const wchar_t* reading_size_failed = L"Reading size the request of Named Pipe is failed";
constexpr const wchar_t* reading_data_failed = L"Reading data the request of Named Pipe is failed";
constexpr const wchar_t* writing_reply_failed = L"Writing data the response in Named Pipe is failed";

}  // namespace

// The socket-wide bound is checked before the per-account one. A `max_connections_per_uid` of 0
// means no per-account bound. `operator[]` creates the account's entry at 0 when it has none.
connection_slots::verdict connection_slots::take(std::uint32_t uid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (total_ >= settings_.max_connections) return verdict::socket_full;
    std::uint32_t& held = per_uid_[uid];
    if (settings_.max_connections_per_uid != 0 && held >= settings_.max_connections_per_uid) {
        if (held == 0) per_uid_.erase(uid);
        return verdict::account_full;
    }
    ++held;
    ++total_;
    return verdict::admitted;
}

// Moves one held slot from the leaving account to the newcomer and leaves `total_` unchanged,
// since one connection replaces another.
void connection_slots::take_in_place_of(std::uint32_t leaving_uid, std::uint32_t uid) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto leaving = per_uid_.find(leaving_uid);
    if (leaving != per_uid_.end() && --leaving->second == 0) per_uid_.erase(leaving);
    ++per_uid_[uid];
}

void connection_slots::release(std::uint32_t uid) noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    // An account with no entry holds nothing, so `total_` is not lowered for it; this keeps the
    // total from dropping below what the accounts hold.
    const auto found = per_uid_.find(uid);
    if (found == per_uid_.end()) return;
    if (--found->second == 0) per_uid_.erase(found);
    --total_;
}

// Returns {uid, count} of the account holding the most slots, with the first one met winning a
// tie. It returns {0, 0} when no account holds any.
std::pair<std::uint32_t, std::uint32_t> connection_slots::largest_holder() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::pair<std::uint32_t, std::uint32_t> largest{0, 0};
    for (const auto& [uid, held] : per_uid_) {
        if (held > largest.second) largest = {uid, held};
    }
    return largest;
}

std::uint32_t connection_slots::held_by(std::uint32_t uid) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = per_uid_.find(uid);
    return found == per_uid_.end() ? 0 : found->second;
}

std::uint32_t connection_slots::total() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return total_;
}

// The loop of one run_server_loop: accepts, admits, reads every request as its bytes come and
// hands whole ones to the pool. Only the loop's thread touches it.
class server_channel_impl::loop {
public:
    // The poller watches the wake event under `stop_key` and the listener under `listener_key`; if
    // either cannot be watched, the loop throws before `listening_event_` is set.
    loop(server_channel_impl& server, platform::socket_listener& listener, peer_policy policy,
         const message_handler& handler)
        : server_(server), listener_(listener), policy_(std::move(policy)), handler_(handler) {
        if (!poller_.valid() || !poller_.add(server_.wake_->wait_descriptor(), stop_key) ||
            !poller_.add(listener_.descriptor(), listener_key)) {
            ULVO_THROW(win32::exception("ConnectNamedPipe"), L"Could not watch the pipe ", server_.pipe_name_);
        }
    }

    // Connections still arriving when the loop ends are closed unserved.
    ~loop() {
        // Only connections still being read are here; those handed to the pool give their slots
        // back in `process_pipe_connection`.
        for (auto& [key, connection] : reading_) server_.release_slot(*connection);
    }

    loop(const loop&) = delete;
    loop& operator=(const loop&) = delete;

    // Until a stop is asked for.
    void run() {
        std::uint64_t keys[64];
        for (;;) {
            // Checked before every wait, so a stop set between rounds ends the loop even if the
            // wake event was consumed earlier.
            if (server_.stop_requested_.load()) {
                ULVO_LOG(trace) << L"Stop was requested for pipe's cycle.";
                return;
            }
            const int ready = poller_.wait(keys, 64, timeout_ms(clock::now()));
            if (ready < 0) ULVO_THROW(win32::exception("ConnectNamedPipe"), L"Waiting on the pipe failed");
            for (int i = 0; i < ready; ++i) {
                // The stop key ends the loop at once, even if later keys of the same batch are not
                // served; the destructor releases the slots of those connections.
                if (keys[i] == stop_key) return;
                if (keys[i] == listener_key) {
                    accept_pending();
                } else {
                    read_request(keys[i]);
                }
            }
            // Expiry, resuming the listener and due reports run after every wake, because a wait
            // can end on a timeout alone with no key ready.
            const clock::time_point now = clock::now();
            expire(now);
            if (listener_paused_ && now >= listener_resume_) {
                listener_paused_ = false;
                poller_.resume(listener_.descriptor(), listener_key);
            }
            server_.report_refusals(true);
        }
    }

private:
    // Waits until the nearest read deadline, the listener's resume time or one report interval
    // from now, whichever comes first, so the report interval bounds every wait.
    int timeout_ms(clock::time_point now) const {
        clock::time_point next = clock::time_point::max();
        for (const auto& [key, connection] : reading_) next = std::min(next, connection->deadline);
        if (listener_paused_) next = std::min(next, listener_resume_);
        // A pending refusal report is written when its interval is over, flood or not.
        next = std::min(next, now + std::chrono::milliseconds(server_.settings_.refusal_report_interval_ms));
        return next == clock::time_point::max() ? -1 : milliseconds_until(next, now);
    }

    void accept_pending() {
        // Stops early when nothing more is pending; up to `accepts_per_wake` connections are taken
        // per wake.
        for (std::size_t i = 0; i < accepts_per_wake; ++i) {
            platform::unique_fd accepted;
            switch (accept_one(accepted)) {
                case platform::accept_status::accepted: break;
                case platform::accept_status::none_pending: return;
                case platform::accept_status::transient: {
                    // Out of descriptors or memory is a moment, not the end of the service. The
                    // backlog keeps the connections meanwhile.
                    const std::uint32_t error = win32::get_last_error();
                    std::uint64_t count = 0;
                    // The first failure is always logged and later ones at most once per report
                    // interval; `count` says how many there were since the last line.
                    if (server_.accept_failures_.note(clock::now(), server_.report_interval(), count)) {
                        ULVO_LOG(warn) << L"Could not accept a connection on " << server_.pipe_name_ << L", error "
                                       << error << L"; retrying in " << server_.settings_.accept_retry_pause_ms
                                       << L" ms (" << count << L" time(s) since the last report)";
                    }
                    // The listener stops being watched until `listener_resume_`; `run` watches it
                    // again once that time has passed, and `timeout_ms` wakes the loop for it.
                    listener_paused_ = true;
                    listener_resume_ = clock::now() + std::chrono::milliseconds(server_.settings_.accept_retry_pause_ms);
                    poller_.pause(listener_.descriptor(), listener_key);
                    return;
                }
                case platform::accept_status::failed: ULVO_THROW(win32::exception("ConnectNamedPipe"));
            }
            try {
                // A failure while admitting one connection is logged and the loop goes on to the
                // next; only `accept_status::failed` ends the loop.
                admit(std::move(accepted));
            } catch (...) {
                cpplogger::log_current_exception(cpplogger::log_level::error,
                                                 L"An exception was caught inside pipe server's");
            }
        }
    }

    platform::accept_status accept_one(platform::unique_fd& accepted) {
        // `accept_fault` lets the settings return an error number in place of a real accept; 0
        // means accept normally.
        if (server_.settings_.accept_fault) {
            if (const int error_number = server_.settings_.accept_fault(); error_number != 0) {
                return platform::accept_failure(error_number);
            }
        }
        return listener_.accept(accepted);
    }

    void admit(platform::unique_fd accepted) {
        ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::loop::admit");
        auto connection = std::make_shared<pipe_connection>();
        connection->pipe = std::make_shared<handle_holder>(static_cast<handle_t>(accepted.release()));
        connection->accepted = clock::now();
        // One deadline covers the whole request, from accept to the last byte; `expire` closes
        // connections that pass it.
        connection->deadline = connection->accepted + std::chrono::milliseconds(server_.settings_.io_timeout_ms);
        connection->token = security::get_socket_peer_token(connection->pipe->fd(), connection->uid, connection->pid);
        // The slot is taken before the peer is checked, so a refused peer holds a slot only until
        // the `release_slot` below.
        if (!take_slot(*connection)) return;
        connection->slot_held = true;

        if (!admits(policy_, connection->token)) {
            ULVO_LOG(warn) << L"Refused a connection to the pipe " << server_.pipe_name_ << L" from "
                           << security::get_token_user_sid_string(connection->token) << L" (uid " << connection->uid
                           << L", pid " << connection->pid << L")";
            server_.release_slot(*connection);
            return;
        }
        // Keys are assigned only to admitted connections and never reused, so a stale key in a
        // later batch finds nothing in `reading_`.
        connection->key = next_key_++;
        // A client sends its request as soon as it is connected: most requests are here already.
        switch (read_available(*connection)) {
            case progress::whole:
                hand_over(std::move(connection));
                return;
            // On `ended` the connection has already given its slot back inside `read_available`.
            case progress::ended:
                return;
            case progress::waiting:
                break;
        }
        // If the connection cannot be watched, its slot is given back before the throw;
        // `accept_pending` logs the throw and keeps accepting.
        if (!poller_.add(connection->pipe->fd(), connection->key)) {
            server_.release_slot(*connection);
            ULVO_THROW(win32::exception("ConnectNamedPipe"), L"Could not watch a connection on ", server_.pipe_name_);
        }
        reading_.emplace(connection->key, std::move(connection));
    }

    // Within the bounds, or in place of a connection of the account that holds the most of the
    // socket while it is still sending, when the newcomer's account holds clearly less.
    bool take_slot(const pipe_connection& connection) {
        // Refusals for one account's bound are final. When only the socket-wide bound is hit, the
        // newcomer may still take the place of a connection that is being read.
        switch (server_.slots_.take(connection.uid)) {
            case connection_slots::verdict::admitted: return true;
            case connection_slots::verdict::account_full:
                server_.note_refusal(L"too many connections of one account");
                return false;
            case connection_slots::verdict::socket_full: break;
        }
        const auto [largest_uid, largest] = server_.slots_.largest_holder();
        // "Clearly less" means by at least two. With 10 slots and account A holding 8, a newcomer
        // whose account holds 1 gives 1 + 1 < 8, so A's oldest connection still being read is
        // closed. If the newcomer's account held 7, 8 < 8 fails and the newcomer is refused.
        if (server_.slots_.held_by(connection.uid) + 1 < largest) {
            auto oldest = reading_.end();
            for (auto it = reading_.begin(); it != reading_.end(); ++it) {
                if (it->second->uid == largest_uid && (oldest == reading_.end() || it->second->accepted < oldest->second->accepted)) {
                    oldest = it;
                }
            }
            if (oldest != reading_.end()) {
                poller_.remove(oldest->second->pipe->fd());
                // The slot moves to the newcomer through `take_in_place_of`, so the evicted
                // connection must no longer count as holding one. This keeps it from being
                // released a second time.
                oldest->second->slot_held = false;
                reading_.erase(oldest);
                server_.slots_.take_in_place_of(largest_uid, connection.uid);
                server_.note_refusal(L"an account holding most of the socket's connections gave one up");
                return true;
            }
        }
        server_.note_refusal(L"too many open connections");
        return false;
    }

    void read_request(std::uint64_t key) {
        const auto found = reading_.find(key);
        // The key may already be gone, for example when an earlier key of the same batch evicted
        // that connection.
        if (found == reading_.end()) return;
        const progress read = read_available(*found->second);
        if (read == progress::waiting) return;
        // Both `whole` and `ended` stop the watch before the loop's reference is dropped or handed
        // to the pool.
        poller_.remove(found->second->pipe->fd());
        std::shared_ptr<pipe_connection> connection = std::move(found->second);
        reading_.erase(found);
        if (read == progress::whole) hand_over(std::move(connection));
    }

    enum class progress {
        waiting,  // more bytes are to come
        ended,    // answered with nothing, or closed after a failure
        whole,    // the request is complete: the pool serves it
    };

    // Takes what the peer has sent.
    progress read_available(pipe_connection& connection) {
        try {
            // `header_read` persists across wakes, so a header that arrives a byte at a time is
            // assembled over several calls.
            while (connection.header_read < 4) {
                std::size_t got = 0;
                const platform::receive_status status = platform::receive_available(
                    connection.pipe->fd(), connection.header + connection.header_read, 4 - connection.header_read, got);
                if (status == platform::receive_status::would_block) return progress::waiting;
                if (status != platform::receive_status::data) return fail(connection, as_io_status(status));
                connection.header_read += got;
                if (connection.header_read == 4) {
                    connection.size = read_uint32_le(connection.header);
                    // Refused before a byte of payload is read or any room is made for it.
                    if (connection.size > server_.settings_.max_request_size) {
                        common::throw_application_error(app_error::message_too_large, L"Announced size: ",
                                                        connection.size);
                    }
                    if (connection.size == 0) {
                        ULVO_LOG(trace) << L"Empty message.";
                        // A request announcing 0 bytes gets an empty response right away and never
                        // reaches the handler or the pool.
                        write_empty_response(*connection.pipe);
                        server_.release_slot(connection);
                        return progress::ended;
                    }
                    // The reservation is capped at one chunk, so an announced size alone never
                    // makes room beyond 64 KiB.
                    connection.request.reserve(std::min<std::size_t>(connection.size, read_chunk));
                }
            }
            while (connection.request.size() < connection.size) {
                const std::size_t start = connection.request.size();
                // The request grows by at most one chunk and is then cut back to what arrived. For
                // an announced 200000 bytes, it grows in steps of 65536 until 200000 bytes are in,
                // which may take several wakes.
                connection.request.resize(start + std::min<std::size_t>(read_chunk, connection.size - start));
                std::size_t got = 0;
                const platform::receive_status status = platform::receive_available(
                    connection.pipe->fd(), connection.request.data() + start, connection.request.size() - start, got);
                // Trimming before the status checks keeps `request.size()` equal to the bytes
                // received, which `note_unfinished_request` reports.
                connection.request.resize(start + got);
                if (status == platform::receive_status::would_block) return progress::waiting;
                if (status != platform::receive_status::data) return fail(connection, as_io_status(status));
            }
        } catch (const common::application_exception& e) {
            // Oversized announcements are counted by account in a limited report rather than
            // logged one by one.
            if (e.code() == app_error::message_too_large) {
                server_.note_oversized_request(connection);
            } else {
                cpplogger::log_current_exception(cpplogger::log_level::error, L"An exception was caught inside pipe server's");
            }
            server_.release_slot(connection);
            return progress::ended;
        } catch (...) {
            cpplogger::log_current_exception(cpplogger::log_level::error, L"An exception was caught inside pipe server's");
            server_.release_slot(connection);
            return progress::ended;
        }
        return progress::whole;
    }

    // Each failed or timed-out read is recorded, and the connection's slot is given back.
    progress fail(pipe_connection& connection, platform::io_status status) {
        server_.note_unfinished_request(connection, status);
        server_.release_slot(connection);
        return progress::ended;
    }

    // The pool's task takes the only reference: the socket is closed by the thread that served
    // it, not by this loop, which every connection waits for.
    void hand_over(std::shared_ptr<pipe_connection> connection) {
        // The uid is kept aside because `connection` is moved into the task; if the pool refuses
        // the task, the slot is released by uid alone.
        const std::uint32_t uid = connection->uid;
        try {
            server_.connection_pool_->queue_work_item(
                [server = &server_, connection = std::move(connection), handler = handler_] {
                    process_pipe_connection(*server, connection, handler);
                });
        } catch (const common::application_exception& e) {
            if (e.code() != app_error::thread_pool_queue_after_termination) throw;
            // Arrived while the pool was being shut down: closed unserved, gone with the refused task.
            ULVO_LOG(debug) << L"The connection pool is stopped; closing a connection on " << server_.pipe_name_;
            server_.slots_.release(uid);
        }
    }

    void expire(clock::time_point now) {
        for (auto it = reading_.begin(); it != reading_.end();) {
            // Deadlines exactly at `now` count as passed.
            if (it->second->deadline > now) {
                ++it;
                continue;
            }
            poller_.remove(it->second->pipe->fd());
            // The key is removed from the poller before the entry is erased, so the poller is left
            // with no key whose connection is gone.
            fail(*it->second, platform::io_status::timed_out);
            it = reading_.erase(it);
        }
    }

    server_channel_impl& server_;
    platform::socket_listener& listener_;
    peer_policy policy_;
    const message_handler& handler_;
    platform::event_poller poller_;
    // The connections whose requests are still being read, keyed by their poller key; entries
    // leave when they are whole, ended, expired or evicted.
    std::map<std::uint64_t, std::shared_ptr<pipe_connection>> reading_;
    std::uint64_t next_key_ = 2;
    bool listener_paused_ = false;
    clock::time_point listener_resume_{};
};

// Counts one occurrence and says whether a line is due now. When it is, `count` gets every
// occurrence since the last line, this one included.
bool report_limiter::note(time_point now, std::chrono::milliseconds interval, std::uint64_t& count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    return noted_line_due(now, interval, count);
}

bool report_limiter::note(time_point now, std::chrono::milliseconds interval, const peer_event& event,
                          std::uint64_t& count, busiest_account& busiest) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    // Each account's tally is kept until the next line, so that line can name the account behind
    // most of the occurrences.
    account_tally& tally = accounts_[event.uid];
    ++tally.count;
    tally.last_pid = event.pid;
    tally.last_what = event.what;
    if (!noted_line_due(now, interval, count)) return false;
    busiest = take_busiest();
    return true;
}

// Reports occurrences that were counted but not yet written, once the interval since the last line
// has passed; it never counts an occurrence itself.
bool report_limiter::due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return waiting_line_due(now, interval, count);
}

bool report_limiter::due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count,
                         busiest_account& busiest) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_line_due(now, interval, count)) return false;
    busiest = take_busiest();
    return true;
}

// The first occurrence ever is reported at once; after that, at most one line per interval. With
// an interval of 1000 ms, notes at 0, 100 and 200 ms report 1 at 0 and keep 2 pending.
bool report_limiter::noted_line_due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count) {
    if (reported_ && now - last_ < interval) return false;
    reported_ = true;
    last_ = now;
    count = std::exchange(pending_, 0);
    return true;
}

bool report_limiter::waiting_line_due(time_point now, std::chrono::milliseconds interval, std::uint64_t& count) {
    // Continuing the example: a `due` at 1100 ms reports the 2 that were pending. An interval of 0
    // writes whatever is pending at once.
    if (pending_ == 0 || now - last_ < interval) return false;
    last_ = now;
    count = std::exchange(pending_, 0);
    return true;
}

// Picks the account with the highest count, the first met winning a tie, and clears every tally so
// the next line covers only its own period.
report_limiter::busiest_account report_limiter::take_busiest() {
    busiest_account busiest;
    for (const auto& [uid, tally] : accounts_) {
        if (tally.count > busiest.count) busiest = {uid, tally.count, tally.last_pid, tally.last_what};
    }
    accounts_.clear();
    return busiest;
}

server_channel_impl::server_channel_impl(std::wstring pipe_name, std::uint32_t max_threads,
                                         socket_directory directory, const server_settings& settings)
    : pipe_name_(std::move(pipe_name)),
      directory_(std::move(directory)),
      full_name_(get_full_pipe_name(directory_.path, pipe_name_)),
      stop_event_(sync_helpers::create_basic_manual_reset_event()),
      stopped_event_(sync_helpers::create_basic_manual_reset_event()),
      listening_event_(sync_helpers::create_basic_manual_reset_event()),
      wake_(platform::event::create_unnamed(true)),
      settings_(settings) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::server_channel_impl");
    // Sockets are made only through the directory's open descriptor, so an instance without one is
    // refused at construction.
    if (!directory_.descriptor) {
        ULVO_THROW(win32_error("CreateNamedPipe", win32::error_invalid_handle), L"The directory of the socket ",
                   full_name_, L" is not open");
    }
    if (!wake_) ULVO_THROW(win32::exception("CreateEventW"), L"Could not create event object.");
    // The pool that serves whole requests is made here, once per instance; `stop_server_loop`
    // shuts it down.
    connection_pool_ = std::make_unique<thread_pool::thread_pool>(max_threads, settings_.keep_alive_seconds);
    platform::ignore_broken_pipe_signal();
}

server_channel_impl::~server_channel_impl() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::~server_channel_impl");
    stop_server_loop();
}

std::unique_ptr<platform::socket_listener> server_channel_impl::create_listener(
    const security::access_list_attributes* attributes) {
    ULVO_LOG(trace) << L"Creating named pipe: " << full_name_;
    const std::string path = common::details::native_path(full_name_);
    // When the path has no '/', `rfind` gives npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    // The listener takes ownership of its own copy of the directory descriptor, and `directory_`
    // keeps its own open.
    platform::unique_fd runtime(platform::duplicate_descriptor(directory_.descriptor.get()));
    if (!runtime) {
        ULVO_THROW(win32::exception_about("Could not keep the directory of the socket " + path + " open"));
    }
    // Any leftover socket is looked up through the descriptor, in the same directory the bind
    // below uses.
    clear_socket_path(platform::path_through_descriptor(runtime.get(), name), path);
    std::unique_ptr<platform::socket_listener> listener = platform::socket_listener::bind_in(std::move(runtime), name);
    if (!listener) {
        ULVO_THROW(win32::exception_about("Could not bind the socket " + path + " under its temporary name " +
                                          platform::socket_listener::temporary_file(path)));
    }
    // Nobody can connect before listen, so the file is never reachable with the mode bind gave it;
    // and it gets its public name only once it serves with its final rights.
    if (attributes != nullptr) {
        attributes->apply_to_path(string_conversion::utf8_to_wide(listener->file()));
    } else if (!platform::change_mode(listener->file(), 0600)) {
        ULVO_THROW(win32::exception_about("Could not set the mode of the socket " +
                                          platform::socket_listener::temporary_file(path)));
    }
    // If either call fails, the throw leaves the listener unpublished, and it is destroyed with
    // `listener`.
    if (!listener->listen(settings_.backlog) || !listener->publish()) {
        ULVO_THROW(win32::exception_about("Could not listen on the socket " + path));
    }
    return listener;
}

void server_channel_impl::run_server_loop(const security::access_list_attributes* attributes,
                                          const message_handler& handler) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::run_server_loop");
    bool expected = false;
    // Only one loop may run per instance at a time; a second call fails while the first one runs.
    if (!running_.compare_exchange_strong(expected, true))
        common::throw_application_error(app_error::pipe_loop_already_running);
    // `set_stopped` runs on every way out, including the early return and caught exceptions, so
    // `running_` is always cleared and a waiting stop is woken.
    common::on_exit stopped([this] { set_stopped(); });
    {
        // A stop that ended an earlier loop left the event set; this loop's stop must wait for it.
        const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
        sync_helpers::reset_event(stopped_event_);
        loop_failure_.clear();
    }

    try {
        ULVO_LOG(trace) << L"Run processing loop for the pipe: " << full_name_;
        peer_policy policy;
        // The policy is a copy of the security descriptor shared by the loop; without a
        // descriptor, `admits` falls back to this process's user and root.
        if (attributes != nullptr && attributes->descriptor() != nullptr) {
            policy = std::make_shared<const security::security_descriptor>(*attributes->descriptor());
        }
        std::unique_ptr<platform::socket_listener> listener;
        {
            // The stop check and the creation of the listener share `server_mutex_` with
            // `stop_server_loop`, so a stop cannot slip in between them without being seen here.
            const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
            if (stop_requested_.load()) {
                ULVO_LOG(trace) << L"Stop flag is set. Leave.";
                return;
            }
            listener = create_listener(attributes);
        }
        loop serving(*this, *listener, std::move(policy), handler);
        // Set only once the poller watches the listener, so `wait_until_listening` returns true
        // only when connections can be taken.
        sync_helpers::set_event(listening_event_);
        ULVO_LOG(trace) << L"Connecting to the pipe.";
        serving.run();
        ULVO_LOG(trace) << L"Stop event is set. Leave.";
    } catch (const std::exception& e) {
        // Failures end the loop without leaving this function; the owner reads them back through
        // `loop_failure`.
        ULVO_LOG(error) << L"Exception was caught inside pipe processing loop: "
                        << string_conversion::utf8_to_wide_lenient(e.what());
        note_loop_failure(e.what());
    } catch (...) {
        ULVO_LOG(error) << L"Unknown exception was caught inside pipe processing loop.";
        note_loop_failure("Unknown exception.");
    }
}

void server_channel_impl::note_loop_failure(const char* what) noexcept {
    // Taking the lock or copying the text may throw, and this function is noexcept, so every
    // failure is swallowed here.
    try {
        const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
        loop_failure_ = what;
    } catch (...) {
        // Without memory for the text the owner learns only that the loop ended.
    }
}

std::string server_channel_impl::loop_failure() {
    const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
    return loop_failure_;
}

void server_channel_impl::set_stopped() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::set_stopped");
    const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
    // Clearing the flag lets the same instance run a new loop after this one stopped.
    stop_requested_.store(false);
    try {
        // An interval of 0 writes every count still pending, so nothing counted during the loop
        // goes unreported.
        report_refusals(false);
        sync_helpers::reset_event(listening_event_);
        sync_helpers::reset_event(stop_event_);
        wake_->reset();
        // `running_` is cleared before `stopped_event_` is set, so `stop_server_loop` finds it
        // false once the event wakes it.
        running_.store(false);
        ULVO_LOG(trace) << L"Setting stopped event.";
        sync_helpers::set_event(stopped_event_);
    } catch (...) {
        // A waiting stop would otherwise wait for ever.
        running_.store(false);
        cpplogger::log_current_exception(cpplogger::log_level::error, L"Could not signal the end of the pipe loop");
    }
}

bool server_channel_impl::is_stop_requested() {
    const std::lock_guard<std::recursive_mutex> lock(server_mutex_);
    // A stop counts whether it shows in the flag or the event, since a stop sets both.
    return stop_requested_.load() || sync_helpers::is_event_set(stop_event_);
}

bool server_channel_impl::add_active_pipe(const shared_pipe& pipe) {
    const std::lock_guard<std::recursive_mutex> lock(active_mutex_);
    // A stop swaps the set out after it sets the flag, so a connection that comes in later sees
    // the flag here and is not left running outside the stop's reach.
    if (stop_requested_.load()) return false;
    // A pipe handle can be registered only once; a second registration throws.
    if (!active_.insert(pipe).second) throw std::logic_error("A Duplicated pipe handle was found in the collection.");
    return true;
}

void server_channel_impl::remove_active_pipe(const shared_pipe& pipe) {
    const std::lock_guard<std::recursive_mutex> lock(active_mutex_);
    active_.erase(pipe);
}

void server_channel_impl::release_slot(pipe_connection& connection) noexcept {
    // `slot_held` makes the release happen only once, however many of the paths that end a
    // connection reach it.
    if (!connection.slot_held) return;
    connection.slot_held = false;
    slots_.release(connection.uid);
}

void server_channel_impl::note_refusal(const wchar_t* reason) {
    std::uint64_t count = 0;
    if (!refusals_.note(std::chrono::steady_clock::now(), report_interval(), count)) return;
    // One line covers every connection closed since the last line, and it names the reason of the
    // last one. Its parenthesis gives the bounds in force.
    ULVO_LOG(warn) << L"Closed " << count << L" connection(s) to the pipe " << pipe_name_
                   << L" since the last report, the last for " << reason << L" (at most "
                   << settings_.max_connections << L" open, " << settings_.max_connections_per_uid
                   << L" per account, 0 meaning no bound of its own)";
}

void server_channel_impl::note_oversized_request(const pipe_connection& connection) {
    std::uint64_t count = 0;
    report_limiter::busiest_account busiest;
    // The peer's uid and pid go into the tally, so the line can name the account that sent most of
    // them.
    if (!oversized_requests_.note(std::chrono::steady_clock::now(), report_interval(),
                                  {connection.uid, connection.pid, L""}, count, busiest)) {
        return;
    }
    ULVO_LOG(warn) << L"Refused " << count << L" request(s) on the pipe " << pipe_name_
                   << L" since the last report for announcing more than " << settings_.max_request_size
                   << L" bytes" << most_from(busiest);
}

void server_channel_impl::note_unfinished_request(const pipe_connection& connection, platform::io_status status) {
    // A connection that has not yet received its 4 header bytes failed while reading the size;
    // otherwise it failed while reading the data.
    const bool in_header = connection.header_read < 4;
    const wchar_t* const what = in_header ? reading_size_failed : reading_data_failed;
    // With `count_unfinished_exchanges`, failures are counted into one limited line per interval
    // instead of one line each.
    if (settings_.count_unfinished_exchanges) {
        note_unfinished(connection, what);
        return;
    }
    // One line for the connection, with the failure as the read functions report it.
    if (status == platform::io_status::timed_out) win32::set_last_error(win32::error_wait_timeout);
    try {
        // The failure is thrown and caught only so it is logged the way the read functions report
        // it. For a header cut at 2 bytes, it reports 2 of 4 bytes read.
        throw_read_failure(status, in_header ? connection.header_read : connection.request.size(),
                           in_header ? 4 : connection.size);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::warn, what);
    }
}

void server_channel_impl::note_unfinished_reply(const pipe_connection& connection, platform::io_status status,
                                                std::size_t done, std::size_t n) {
    // Reply failures follow the same choice as request failures: counted per interval, or logged
    // one line each.
    if (settings_.count_unfinished_exchanges) {
        note_unfinished(connection, writing_reply_failed);
        return;
    }
    try {
        throw_write_failure(status, done, n);
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::warn, writing_reply_failed);
    }
}

void server_channel_impl::note_unfinished(const pipe_connection& connection, const wchar_t* what) {
    std::uint64_t count = 0;
    report_limiter::busiest_account busiest;
    // `what` tells whether the size, the data or the reply was cut off. The line shows the `what`
    // of the account with the most failures.
    if (!unfinished_.note(std::chrono::steady_clock::now(), report_interval(), {connection.uid, connection.pid, what},
                          count, busiest)) {
        return;
    }
    ULVO_LOG(warn) << L"Closed " << count << L" connection(s) since the last report to the pipe " << pipe_name_
                   << L" whose client left before its request was whole or before its reply" << most_from(busiest)
                   << L": " << busiest.last_what;
}

void server_channel_impl::report_refusals(bool due_only) {
    std::uint64_t count = 0;
    report_limiter::busiest_account busiest;
    // The loop passes `due_only` true each round and writes only what is due. `set_stopped` passes
    // false, which with an interval of 0 writes all that is pending.
    const auto interval = due_only ? report_interval() : std::chrono::milliseconds(0);
    const auto now = std::chrono::steady_clock::now();
    if (refusals_.due(now, interval, count)) {
        ULVO_LOG(warn) << L"Closed " << count << L" more connection(s) to the pipe " << pipe_name_
                       << L" beyond its limits (at most " << settings_.max_connections << L" open, "
                       << settings_.max_connections_per_uid << L" per account)";
    }
    if (oversized_requests_.due(now, interval, count, busiest)) {
        ULVO_LOG(warn) << L"Refused " << count << L" more request(s) on the pipe " << pipe_name_
                       << L" for announcing more than " << settings_.max_request_size << L" bytes"
                       << most_from(busiest);
    }
    if (unfinished_.due(now, interval, count, busiest)) {
        ULVO_LOG(warn) << L"Closed " << count << L" more connection(s) to the pipe " << pipe_name_
                       << L" whose client left before its request was whole or before its reply" << most_from(busiest)
                       << L": " << busiest.last_what;
    }
}

void server_channel_impl::stop_server_loop() {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::stop_server_loop");
    std::unique_lock<std::recursive_mutex> lock(server_mutex_);
    // The flag is set first, so `add_active_pipe` refuses connections that come in after the set
    // of active pipes is swapped out below.
    stop_requested_.exchange(true);
    sync_helpers::set_event(stop_event_);
    // Waking the loop makes its poller return `stop_key`, so `run` returns without waiting out its
    // timeout.
    wake_->set();

    std::set<shared_pipe> taken;
    {
        const std::lock_guard<std::recursive_mutex> active_lock(active_mutex_);
        // The set is swapped out under `active_mutex_` and then worked through outside it, while
        // `process_pipe_connection` threads may still add or remove pipes.
        taken.swap(active_);
    }
    for (const shared_pipe& pipe : taken) {
        // Shutting both directions ends the reads and writes that pool threads have pending on the
        // connections they serve.
        if (!platform::shutdown_socket(pipe->fd(), platform::shutdown_direction::both)) {
            ULVO_LOG(debug) << L"CancelIo failed on pipe with handle " << hex(pipe->get()) << L", error: "
                            << last_error_text();
        }
    }
    // The pool is shut down while `server_mutex_` is still held. After that, `hand_over` gets
    // `thread_pool_queue_after_termination` and closes new connections unserved.
    connection_pool_->shutdown();

    if (running_.load()) {
        ULVO_LOG(trace) << L"Waiting for stopped event...";
        // The lock is released while waiting, so `set_stopped`, which takes `server_mutex_`, can
        // run. `running_` is checked again after each wake.
        while (running_.load()) {
            lock.unlock();
            sync_helpers::wait(stopped_event_.get(), sync_helpers::infinite);
            lock.lock();
        }
    }
}

bool server_channel_impl::wait_until_listening(std::uint32_t timeout_ms) {
    ULVO_TRACE_SCOPE("pipe_channel::details::server_channel_impl::wait_until_listening");
    const handle_t handles[] = {listening_event_.get(), stopped_event_.get()};
    // True only when the listening event comes first. A loop that stopped or a timeout gives
    // false.
    const auto [signalled, index] = sync_helpers::wait_any(handles, 2, timeout_ms);
    return signalled && index == 0;
}

void check_server_channel_impl(const server_channel_impl* impl) {
    if (impl == nullptr) common::throw_application_error(app_error::null_server_channel_impl);
}

pipe_connection_holder::pipe_connection_holder(const handle_holder& pipe) : pipe_(pipe) {
    // The holder is made only for a valid handle; an invalid one throws before any shutdown is
    // tried.
    if (!pipe.is_valid()) common::throw_application_error(app_error::invalid_pipe_handle);
}

pipe_connection_holder::~pipe_connection_holder() {
    ULVO_TRACE_SCOPE("pipe_channel::details::pipe_connection_holder::~pipe_connection_holder");
    ULVO_LOG(trace) << L"Disconnecting pipe with handle: " << hex(pipe_.get());
    ULVO_LOG(trace) << L"Flushing pipe's buffers.";
    // The end of the stream is the end of the reply for the client.
    if (!platform::shutdown_socket(pipe_.fd(), platform::shutdown_direction::send)) {
        ULVO_LOG(debug) << L"FlushFileBuffers failed: " << last_error_text();
    }
    ULVO_LOG(trace) << L"Disconnecting pipe.";
    if (!platform::shutdown_socket(pipe_.fd(), platform::shutdown_direction::both)) {
        ULVO_LOG(debug) << L"DisconnectNamedPipe failed: " << last_error_text();
    }
}

void process_pipe_connection(server_channel_impl& server, const std::shared_ptr<pipe_connection>& connection,
                             const message_handler& handler) {
    try {
        ULVO_TRACE_SCOPE("pipe_channel::details::process_pipe_connection");
        // Threads woken for work the call queued (a task's start, an audit line) wake once the
        // client has its reply and the end of the stream; the work itself is queued at once.
        const thread_pool::deferred_wakeups wakeups;
        const pipe_connection_holder holder(*connection->pipe);
        // Given back before the holder ends the stream, so a client that calls again as soon as it
        // has its reply finds the slot free.
        const common::on_exit release([&server, &connection] { server.release_slot(*connection); });
        // A connection that arrives after a stop began is closed without a reply, because the stop
        // could no longer reach it.
        if (!server.add_active_pipe(connection->pipe)) {
            ULVO_LOG(trace) << L"Stop was requested for pipe's cycle.";
            return;
        }
        const common::on_exit remove([&server, &connection] { server.remove_active_pipe(connection->pipe); });

        std::vector<std::uint8_t> reply;
        {
            // The revert runs when this block ends, after the handler returns or throws, so the
            // reply is sent and the slot released under the server's own identity.
            common::on_exit revert([] { security::revert_to_self(); });
            try {
                security::impersonate(connection->token);
            } catch (...) {
                // If impersonation failed, there is nothing to revert.
                revert.dismiss();
                throw;
            }
            const std::vector<std::uint8_t>& request = connection->request;
            // The handler runs as the peer and gets the request's bytes and the peer's pid.
            reply = handler(request.data(), request.data() + request.size(), connection->pid);
        }
        const server_settings& settings = server.settings();
        // A reply over the bound is refused before a byte is sent; the client then sees the stream
        // end without a whole reply.
        if (reply.size() > settings.max_reply_size)
            common::throw_application_error(app_error::response_larger_than_pipe_buffer, L"Reply size: ", reply.size());
        std::size_t sent = 0;
        const platform::io_status status = send_reply(*connection->pipe, reply, settings.io_timeout_ms, sent);
        if (status != platform::io_status::complete) {
            // The length counts the 4-byte header that `send_reply` writes before the payload.
            server.note_unfinished_reply(*connection, status, sent, 4 + reply.size());
        }
        // The reply's buffer goes to `keep_spare_bytes` once it has been sent.
        serialization::keep_spare_bytes(std::move(reply));
    } catch (...) {
        cpplogger::log_current_exception(cpplogger::log_level::error, L"An exception was caught inside pipe server's");
    }
}

}  // namespace details

server_channel::server_channel(const std::wstring& pipe_name, std::uint32_t max_threads, socket_directory directory,
                               const details::server_settings& settings)
    : impl_(std::make_unique<details::server_channel_impl>(pipe_name, max_threads, std::move(directory), settings)) {}

server_channel::~server_channel() = default;
server_channel::server_channel(server_channel&&) noexcept = default;
server_channel& server_channel::operator=(server_channel&&) noexcept = default;

void server_channel::run_server_loop(const security::access_list_attributes* attributes, const message_handler& handler) {
    // A moved-from channel has no impl; each call on one throws `null_server_channel_impl`.
    details::check_server_channel_impl(impl_.get());
    impl_->run_server_loop(attributes, handler);
}

void server_channel::stop_server_loop() {
    details::check_server_channel_impl(impl_.get());
    impl_->stop_server_loop();
}

bool server_channel::wait_until_listening(std::uint32_t timeout_ms) {
    details::check_server_channel_impl(impl_.get());
    return impl_->wait_until_listening(timeout_ms);
}

std::string server_channel::loop_failure() {
    details::check_server_channel_impl(impl_.get());
    return impl_->loop_failure();
}

}  // namespace pipe_channel
