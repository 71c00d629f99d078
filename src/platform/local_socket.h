// Local stream sockets: the transport of the RPC channel, in place of named pipes.
//
// A server binds its socket file first, gives the file its owner and mode, and only then listens,
// so nobody can connect to a file that is still more open than intended (a connect before listen
// is refused). Every descriptor is close-on-exec; sends never raise SIGPIPE (MSG_NOSIGNAL, and
// ignore_broken_pipe_signal for the whole process). Transfers take a deadline on the monotonic
// clock that bounds the whole transfer, not each system call, so a peer that drips one byte at a
// time cannot stretch it.
//
// Failures return a status or false with errno and the thread's Win32 last error set; nothing
// here logs or throws (but std::bad_alloc). Any thread may call any function; one descriptor must
// not be read (or written) by two threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/descriptor.h"

namespace platform {

// The longest socket path the kernel takes (sun_path without its terminating NUL), and the longest
// path a socket_listener takes (its private name is two bytes longer).
inline constexpr std::size_t max_local_socket_path = 107;
inline constexpr std::size_t max_listener_path = max_local_socket_path - 2;

using socket_deadline = std::chrono::steady_clock::time_point;

// Ignores SIGPIPE for the process (once; later calls do nothing).
void ignore_broken_pipe_signal() noexcept;

// What holds a socket path now. stale: a socket file nobody listens on (connect is refused);
// live: a server accepts on it; not_socket: a file of another kind, a symbolic link included.
enum class socket_file_state { absent, stale, live, not_socket, failed };
socket_file_state probe_socket_file(const std::string& path) noexcept;
// Unlinks `path` when it is a socket file (never a symbolic link or another kind of file).
bool remove_socket_file(const std::string& path) noexcept;
// True when a socket file is at `path` (lstat; no connect, so no server sees anything).
bool is_socket_file(const std::string& path) noexcept;

enum class accept_status {
    accepted,
    none_pending,  // the pending connection went away before it was taken
    transient,     // out of descriptors or memory, aborted, interrupted: pause and retry
    failed,
};
// What an accept that failed with `error_number` (an errno) means for the listener; sets the last
// error to it, as the failed accept itself does.
accept_status accept_failure(int error_number) noexcept;

// A listening socket and its file. The socket is bound under a private name beside its path
// (".<name>~") where its rights are set and it starts listening; publish() then gives it its path,
// so a socket file that exists at the path is always one that accepts, with its final rights.
// Destruction closes the descriptor and unlinks the file if the name still holds the very file
// that was bound, so a later server's socket is never removed by an earlier one.
class socket_listener {
public:
    // socket and bind at the private name (a socket left there by a process that ended is
    // replaced); nullptr with the last error set. A path longer than max_listener_path fails with
    // 206 (ENAMETOOLONG).
    static std::unique_ptr<socket_listener> bind(const std::string& path) noexcept;
    // The same for the socket `name` in the directory open as `directory`, which the listener keeps:
    // the socket file is bound, published and removed through that descriptor alone, and file()
    // is a path through it (path_through_descriptor).
    static std::unique_ptr<socket_listener> bind_in(unique_fd directory, const std::string& name) noexcept;
    // The private name beside `path` that bind uses (".<name>~").
    static std::string temporary_file(const std::string& path);
    ~socket_listener();
    socket_listener(const socket_listener&) = delete;
    socket_listener& operator=(const socket_listener&) = delete;

    bool listen(int backlog) noexcept;
    // Links the socket file to its path and removes the private name. Something already at the
    // path is never replaced: EEXIST.
    bool publish() noexcept;
    // Takes one pending connection (non-blocking, close-on-exec) into `connection`.
    accept_status accept(unique_fd& connection) noexcept;

    int descriptor() const noexcept { return fd_.get(); }
    // Where the socket file is now: the private name until publish, then the path.
    const std::string& file() const noexcept { return file_; }

private:
    socket_listener(unique_fd fd, std::string path, std::string file, std::uint64_t device,
                    std::uint64_t inode) noexcept;

    unique_fd fd_;
    unique_fd directory_;  // what path_ and file_ reach through, when bound in a directory
    std::string path_;
    std::string file_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

enum class connect_status {
    connected,
    not_found,  // no file at the path (ENOENT, ENOTDIR)
    refused,    // a socket file nobody listens on
    busy,       // the server's backlog is full
    denied,     // EACCES, EPERM: the file's mode keeps this account out
    failed,
};

// Connects to the socket file at `path`. When the server's backlog is full, waits up to
// `busy_wait_ms` for room before it answers busy (0: answers at once).
connect_status connect_local_socket(const std::string& path, std::uint32_t busy_wait_ms,
                                    unique_fd& connection) noexcept;

enum class io_status {
    complete,
    end_of_stream,  // the peer closed its sending side before the transfer was complete
    reset,          // the peer went away (ECONNRESET, EPIPE)
    timed_out,      // the deadline came first (last error 258)
    failed,
};

// Receives exactly `size` bytes unless the status says otherwise; `done` counts the bytes
// transferred (also on failure) and is where the transfer resumes when called again.
io_status receive_exact(int fd, void* buffer, std::size_t size, socket_deadline deadline, std::size_t& done) noexcept;
// Sends all `size` bytes (from `done` on) in the same way.
io_status send_exact(int fd, const void* data, std::size_t size, socket_deadline deadline, std::size_t& done) noexcept;
// Waits until `fd` has bytes (or its end, or an error) to receive: complete, timed_out or failed.
io_status wait_readable(int fd, socket_deadline deadline) noexcept;

enum class receive_status {
    data,           // `got` bytes came (at least one)
    would_block,    // nothing waiting now
    end_of_stream,  // the peer closed its sending side
    reset,          // the peer went away (ECONNRESET, EPIPE)
    failed,
};
// One non-blocking receive of at most `size` bytes: what is waiting now, never a wait.
receive_status receive_available(int fd, void* buffer, std::size_t size, std::size_t& got) noexcept;

// Sends [head, head + head_size) then [body, body + body_size) as one stream, gathered into as
// few system calls as the socket's buffer allows; `done` counts the bytes of both sent so far and
// is where the transfer resumes when called again.
io_status send_gathered(int fd, const void* head, std::size_t head_size, const void* body, std::size_t body_size,
                        socket_deadline deadline, std::size_t& done) noexcept;

// Lets the kernel hold up to `bytes` of this socket's unsent data (within the system's limit,
// net.core.wmem_max), so a large transfer is taken in one system call instead of in slices that
// each wait for the peer to read; never shrinks the buffer. False with the last error set.
bool reserve_send_buffer(int fd, std::size_t bytes) noexcept;

enum class shutdown_direction { send, both };
// shutdown(2): a blocked transfer on either end wakes at once.
bool shutdown_socket(int fd, shutdown_direction direction) noexcept;

}  // namespace platform
