// The server end of the RPC channel: one local stream socket "<RuntimeDir>/<pipe name>.sock" (the
// stand-in for a named pipe), made in the runtime directory the server is handed open: the path of
// RuntimeDir is never looked up again, so the socket lands beside the lock and the status file that
// the start made through the same descriptor, whatever stands at the path by then. One thread (the caller of run_server_loop) accepts connections and
// reads their request frames as the bytes come, for all connections at once; a connection takes a
// thread of the bounded pool only once its whole request has arrived, so idle or slow peers hold
// no handler. Each connection carries exactly one request frame and one reply frame:
//
//   offset 0, 4 bytes: N, the payload length, unsigned 32-bit little-endian; offset 4: N bytes.
//
// A request with N = 0 is answered by closing the connection with no bytes. The channel knows
// nothing of RPC: the handler turns request bytes and the client's process id into reply bytes.
// Access is the server's to enforce: the socket file gets the owner and mode the security
// attributes translate to, and every peer's credentials are checked against the same entries
// before a byte is read, so a loosened file mode lets nobody else in. The handler runs while the
// thread stands for the client (security::impersonate_socket_peer) and never after.
//
// Open connections are bounded per socket and, where set, per account; a connection beyond a
// bound is closed at once (or, when another account holds more of the socket than the newcomer's,
// that account's oldest connection still sending is closed instead), and the refusals are counted
// into one WARN line a minute. Where any local account may connect (the users' socket), a request
// that ends before it is whole and a reply its client left before are counted the same way; on
// other sockets each costs a WARN line of its own. Requests above 1 MiB are refused before any payload is read, and
// buffers grow only as bytes arrive; the whole request must arrive within one deadline (180 s)
// from accept, and the reply has one deadline of its own. Failures of one connection are logged
// and close it; the loop keeps serving.
//
// Thread-safety: run_server_loop runs on the calling thread until stop_server_loop (any thread,
// any number of times) ends it; the object must outlive both calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace security {
class access_list_attributes;
}

namespace pipe_channel {

// Calls its argument once with the security attributes of a pipe, alive for the duration of that
// call (security::process_sec_attributes_for_internal_pipe, ..._for_users_pipe).
using security_attributes_provider =
    std::function<void(const std::function<void(const security::access_list_attributes&)>&)>;

// (first request byte, past the last, client process id) -> reply payload.
using message_handler =
    std::function<std::vector<std::uint8_t>(const std::uint8_t* begin, const std::uint8_t* end, std::uint32_t client_pid)>;

// Where a server makes its socket: the runtime directory open as `descriptor`, which the server
// keeps; `path` names it in texts and in the socket's path that clients use, and is never walked.
struct socket_directory {
    platform::unique_fd descriptor;
    std::wstring path;
};

namespace details {

class server_channel_impl;

// The limits and times of a server; tests shorten them.
struct server_settings {
    std::int64_t keep_alive_seconds = 120;   // idle pool threads end after this
    std::uint32_t io_timeout_ms = 180000;    // the whole request from accept; the whole reply
    std::uint32_t max_request_size = 0x100000;
    std::uint32_t max_reply_size = 0x3FFFFFFC;
    std::uint32_t accept_retry_pause_ms = 100;  // after a transient accept failure (out of descriptors)
    int backlog = 128;
    std::uint32_t max_connections = 64;          // open at once on the socket
    std::uint32_t max_connections_per_uid = 0;   // open at once per account; 0: no bound of its own
    std::uint32_t refusal_report_interval_ms = 60000;  // at most one WARN line on refusals per interval
    // Requests that end before they are whole and replies their client left before are counted into
    // one WARN line per report interval (naming the account with the most of them) instead of a WARN
    // line each: set where every local account may connect, so that none can push the log's
    // history out of its files.
    bool count_unfinished_exchanges = false;
    // A seam for tests: when set, asked on the loop's thread before each accept; an errno it returns
    // fails that accept as the system would have with it, 0 lets the accept run.
    std::function<int()> accept_fault;
};

}  // namespace details

class server_channel {
public:
    // Serves "<directory>/<pipe name>.sock". Application error 5146 for an empty name, win32 123
    // for a name that is not one file's, 206 for a socket path too long, 6 for a directory that is
    // not open; the pool holds at most `max_threads` threads (5190 for 0). The service passes 16.
    server_channel(const std::wstring& pipe_name, std::uint32_t max_threads, socket_directory directory,
                   const details::server_settings& settings = {});
    // Stops the loop and waits for it and for every connection being served.
    ~server_channel();
    server_channel(server_channel&&) noexcept;
    server_channel& operator=(server_channel&&) noexcept;

    // Serves until stopped; returns normally then, or after a failure of the loop itself (the socket
    // cannot be created: logged at ERROR). `attributes` (may be null: only this process's user and
    // root get in) must stay valid while the loop starts; their entries are copied.
    // Application error 5147 when a loop already runs on this object; 5149 on a moved-from object.
    void run_server_loop(const security::access_list_attributes* attributes, const message_handler& handler);
    // Returns when the loop has ended (at once if none runs). The connection pool is shut down for
    // good: a loop started again refuses every connection.
    void stop_server_loop();
    // True once the loop accepts connections (at once while it does); false when `timeout_ms`
    // passed first or the loop ended before it could serve.
    bool wait_until_listening(std::uint32_t timeout_ms);
    // The text of the failure that ended the last loop (its socket could not be made, for one);
    // empty while none did.
    std::string loop_failure();

private:
    std::unique_ptr<details::server_channel_impl> impl_;
};

}  // namespace pipe_channel
