/*
 * Shared pieces of the channel: socket paths, the frame (a 4-byte little-endian length and then
 * the payload) and byte transfers that each run under one deadline. A transfer that stops short is
 * reported in one of two ways. When the peer ended the stream it is an application error; any
 * other status becomes a win32 exception named after the call it stands for. The server's reply is
 * sent gathered, header and payload together, and returns its status instead of throwing. The
 * empty reply is only the end of the stream.
 */
#include "rpc_light/details/pipe_channel_details.h"

#include <algorithm>
#include <limits>

#include "common/details/native_path.h"
#include "common/product_registry_settings.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "error_lib/win32_error.h"
#include "error_lib/win32_error_codes.h"
#include "logger/cpplogger.h"
#include "platform/local_socket.h"
#include "rpc_light/details/pipe_channel_details_internal.h"

using common::app_error;

namespace pipe_channel::details {
namespace {

// Buffers grow by at most this much ahead of the bytes that came, so a length field alone never
// makes the reader allocate.
constexpr std::size_t read_chunk = 0x10000;
// A reply above this would fill the socket's default send buffer: it would go out in slices, each
// one a wait for the client to read and two wake-ups.
constexpr std::size_t large_reply = 0x10000;

// `done` and `n` go into the message for both outcomes, so a log line shows how far the transfer
// got.
[[noreturn]] void throw_transfer_failure(const char* function, platform::io_status status, std::size_t done,
                                         std::size_t n, common::app_error partial_code) {
    if (status == platform::io_status::end_of_stream) {
        common::throw_application_error(partial_code, L"Transferred ", done, L" of ", n, L" bytes");
    }
    ULVO_THROW(win32::exception(function), L"Transferred ", done, L" of ", n, L" bytes");
}

}  // namespace

// Builds the exception from the code passed in, not from the thread's last error.
win32::exception win32_error(const char* function, int code) {
    return win32::exception(win32::make_error_code(code), std::string(function));
}

// Uses the steady clock, so a change of the wall clock does not move the deadline. 0xFFFFFFFF is
// not treated as special: it gives about 49.7 days.
platform::socket_deadline deadline_after(std::uint32_t timeout_ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

std::wstring get_full_pipe_name(const std::wstring& pipe_name) {
    ULVO_TRACE_SCOPE("pipe_channel::details::get_full_pipe_name");
    // Rejects an empty name before the runtime directory setting is read.
    if (pipe_name.empty()) common::throw_application_error(app_error::empty_pipe_name);
    return get_full_pipe_name(product_registry_settings::get_runtime_dir(), pipe_name);
}

std::wstring get_full_pipe_name(const std::wstring& directory, const std::wstring& pipe_name) {
    if (pipe_name.empty()) common::throw_application_error(app_error::empty_pipe_name);
    // The string is built with length 2 so that it holds the NUL; a bare literal would stop at the
    // NUL and search only for '/'.
    if (pipe_name.find_first_of(std::wstring(L"/\0", 2)) != std::wstring::npos) {
        ULVO_THROW(win32_error("CreateNamedPipe", win32::error_invalid_name), L"Pipe name: ", pipe_name);
    }
    const std::wstring full_name = directory + L"/" + pipe_name + L".sock";
    const std::string path = common::details::native_path(full_name);
    // Checks the UTF-8 path, not the wide text, because that path is what must fit a socket
    // address.
    if (path.empty() || path.size() > platform::max_listener_path) {
        ULVO_THROW(win32_error("CreateNamedPipe", win32::error_filename_exceeds_range), L"Socket path: ", full_name);
    }
    return full_name;
}

std::string get_socket_path(const std::wstring& pipe_name) {
    return common::details::native_path(get_full_pipe_name(pipe_name));
}

std::vector<std::uint8_t> get_message_buffer(const std::uint8_t* data, std::size_t size) {
    ULVO_LOG(trace) << L"Getting message buffer for a message with size: " << size;
    // A null pointer is accepted only with size 0.
    if (size != 0 && data == nullptr) common::throw_application_error(app_error::null_buffer);
    if (size > std::numeric_limits<std::uint32_t>::max()) common::throw_application_error(app_error::buffer_too_big);
    std::vector<std::uint8_t> frame(4 + size);
    // The length is written low byte first, so size 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(size >> (8 * i));
    // With size 0 the frame is four zero bytes.
    if (size != 0) std::copy(data, data + size, frame.begin() + 4);
    return frame;
}

// The inverse of the frame's length encoding: 02 01 00 00 reads back as 0x0102.
std::uint32_t read_uint32_le(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void read_file(const handle_holder& pipe, std::vector<std::uint8_t>& buffer, std::size_t n, std::uint32_t timeout_ms) {
    ULVO_TRACE_SCOPE("pipe_channel::details::read_file");
    // One deadline covers every chunk, so a slow peer cannot reset the time-out by sending a
    // little at a time.
    const platform::socket_deadline deadline = deadline_after(timeout_ms);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t start = buffer.size();
        // For n = 150000 the chunks are 65536, 65536 and 18928.
        const std::size_t chunk = std::min(read_chunk, n - done);
        buffer.resize(start + chunk);
        std::size_t got = 0;
        const platform::io_status status = platform::receive_exact(pipe.fd(), buffer.data() + start, chunk, deadline, got);
        // Trims the unfilled part of the chunk, so on failure only received bytes stay appended.
        buffer.resize(start + got);
        done += got;
        if (status != platform::io_status::complete) {
            throw_transfer_failure("ReadFile for NamedPipe", status, done, n, app_error::buffer_read_partially);
        }
    }
}

void write_file(const handle_holder& pipe, const std::uint8_t* data, std::size_t n, std::uint32_t timeout_ms) {
    ULVO_TRACE_SCOPE("pipe_channel::details::write_file");
    // Returns before the null check, so null data with size 0 is accepted.
    if (n == 0) return;
    if (data == nullptr) common::throw_application_error(app_error::null_buffer);
    std::size_t done = 0;
    const platform::io_status status = platform::send_exact(pipe.fd(), data, n, deadline_after(timeout_ms), done);
    if (status != platform::io_status::complete)
        throw_transfer_failure("WriteFile for NamedPipe", status, done, n, app_error::buffer_written_partially);
}

// Gives the server's request reads the same function name and partial-transfer code that read_file
// uses.
void throw_read_failure(platform::io_status status, std::size_t done, std::size_t n) {
    throw_transfer_failure("ReadFile for NamedPipe", status, done, n, app_error::buffer_read_partially);
}

void throw_write_failure(platform::io_status status, std::size_t done, std::size_t n) {
    throw_transfer_failure("WriteFile for NamedPipe", status, done, n, app_error::buffer_written_partially);
}

platform::io_status send_reply(const handle_holder& pipe, const std::vector<std::uint8_t>& payload,
                               std::uint32_t timeout_ms, std::size_t& done) {
    ULVO_TRACE_SCOPE("pipe_channel::details::send_reply");
    ULVO_LOG(trace) << L"Getting message buffer for a message with size: " << payload.size();
    // The same bound as get_message_buffer, checked before any byte goes out.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        common::throw_application_error(app_error::buffer_too_big);
    std::uint8_t header[4];
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    // A failure only costs the slices.
    if (payload.size() > large_reply) platform::reserve_send_buffer(pipe.fd(), sizeof header + payload.size());
    // Starts at zero so `done` counts only this reply's bytes, header included.
    done = 0;
    // Sends the header and the payload in one gathered call, without copying the payload into a
    // frame as get_message_buffer does.
    return platform::send_gathered(pipe.fd(), header, sizeof header, payload.data(), payload.size(),
                                   deadline_after(timeout_ms), done);
}

void write_empty_response(const handle_holder& pipe) {
    ULVO_TRACE_SCOPE("pipe_channel::details::write_empty_response");
    // Only the send direction is shut down, and no header is written; the descriptor stays open
    // for its holder to close.
    if (!platform::shutdown_socket(pipe.fd(), platform::shutdown_direction::send)) {
        ULVO_THROW(win32::exception("WriteFile for NamedPipe"));
    }
}

}  // namespace pipe_channel::details
