// The client end of the RPC channel: one call connects to "<RuntimeDir>/<pipe name>.sock", sends
// one request frame, reads the one reply frame to the end of the stream and closes; no
// connection outlives a call. See server_channel.h for the frame.
//
// A socket that does not exist yet (or that nobody listens on) is retried every second for 51 s;
// a full backlog is waited for up to 50 s; a file mode that keeps the caller out is application
// error 5642. Before a byte is sent, the server end must be root or the service account (the
// runtime directory's owner when that is not root): a socket squatted by another account is
// refused (win32 5 for "CreateFile for NamedPipe") and never sees the request. The whole exchange
// has one 180 s deadline (5607). The interruption predicate is checked between attempts and every
// fraction of a second while the call waits; when it answers true the call ends with 5488.
//
// Thread-safety: calls are independent; one client_channel is used by one thread at a time, and
// its predicate runs on that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "diag_core/binary_stream.h"

namespace pipe_channel {

// Empty: never interrupts.
using interruption_predicate = std::function<bool()>;

namespace details {

class client_channel_impl;

// The times of a client; tests shorten them.
struct client_settings {
    std::uint32_t transact_timeout_ms = 180000;
    std::uint32_t open_retry_limit_ms = 51000;  // total of the attempts that end in a sleep
    std::uint32_t open_retry_sleep_ms = 1000;
    std::uint32_t busy_wait_limit_ms = 50000;
    std::uint32_t interruption_slice_ms = 100;  // how often a waiting call asks the predicate
};

}  // namespace details

class client_channel {
public:
    client_channel(const std::wstring& pipe_name, interruption_predicate predicate);
    client_channel(const std::wstring& pipe_name, interruption_predicate predicate,
                   const details::client_settings& settings);
    ~client_channel();
    client_channel(client_channel&&) noexcept;
    client_channel& operator=(client_channel&&) noexcept;

    // Sends the bytes [begin, end) and appends the reply payload to `response`. An empty request
    // returns without contacting the server. std::runtime_error "bad instance used" on a moved-from
    // object; 5150 when end is before begin; otherwise as call_named_pipe.
    void send(const std::uint8_t* begin, const std::uint8_t* end, std::vector<std::uint8_t>& response);
    // The same for the RPC call layer: the bytes between two positions of a request stream, the
    // reply appended to `response`.
    void send(serialization::binary_stream::const_iterator begin, serialization::binary_stream::const_iterator end,
              serialization::binary_stream& response);

private:
    std::unique_ptr<details::client_channel_impl> impl_;
};

// One exchange; the reply payload. 5146 empty name; size 0 returns empty at once; 5138 null data;
// 5152 above 0x40000004 bytes or a reply above 0x40000000; 5155 a reply shorter than its header
// (also a server that closed without replying); 5156 a reply whose length field disagrees with
// the bytes that came; 5607 no whole reply in time; 5488 interrupted; the opening errors above.
std::vector<std::uint8_t> call_named_pipe(const std::wstring& pipe_name, const std::uint8_t* data, std::size_t size,
                                          const interruption_predicate& predicate);

// Returns once the socket file exists (it does not connect, so the server sees nothing). win32
// exception code 2 for "WaitNamedPipe" after 51 s of attempts; 5146; 5488.
void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate);
// The same with the times of `settings` (open_retry_limit_ms, open_retry_sleep_ms).
void wait_for_named_pipe(const std::wstring& pipe_name, const interruption_predicate& predicate,
                         const details::client_settings& settings);

}  // namespace pipe_channel
