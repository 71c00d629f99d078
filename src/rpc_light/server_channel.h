// The server end of the RPC channel: one local stream socket "<RuntimeDir>/<pipe name>.sock" (the
// stand-in for a named pipe) served by an accept loop that hands every connection to a bounded
// thread pool. Each connection carries exactly one request frame and one reply frame:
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
// Requests above 1 MiB are refused before any payload is read, and buffers grow only as bytes
// arrive; the header, the body and the reply each have one deadline (180 s) for the whole
// transfer. Failures of one connection are logged and close it; the loop keeps serving.
//
// Thread-safety: run_server_loop runs on the calling thread until stop_server_loop (any thread,
// any number of times) ends it; the object must outlive both calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

namespace details {

class server_channel_impl;

// The limits and times of a server; tests shorten them.
struct server_settings {
    std::int64_t keep_alive_seconds = 120;   // idle pool threads end after this
    std::uint32_t io_timeout_ms = 180000;    // one deadline for the whole header, body or reply
    std::uint32_t max_request_size = 0x100000;
    std::uint32_t max_reply_size = 0x3FFFFFFC;
    std::uint32_t accept_retry_pause_ms = 100;  // after a transient accept failure (out of descriptors)
    int backlog = 128;
};

}  // namespace details

class server_channel {
public:
    // Application error 5146 for an empty name; the pool holds at most `max_threads` threads (5190
    // for 0). The service passes 16.
    server_channel(const std::wstring& pipe_name, std::uint32_t max_threads);
    server_channel(const std::wstring& pipe_name, std::uint32_t max_threads, const details::server_settings& settings);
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

private:
    std::unique_ptr<details::server_channel_impl> impl_;
};

}  // namespace pipe_channel
