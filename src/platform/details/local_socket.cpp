/*
 * Local Unix-domain stream sockets: a listener, a connect, and transfers that never block in the
 * kernel. The listener binds at a hidden temporary name beside its path and listens there. Its
 * socket appears at the path only once publish hard-links it. The connect sorts its failures into
 * not found, refused, busy or denied. Sends and receives use MSG_DONTWAIT and wait with poll until
 * a steady-clock deadline. They keep their progress in the caller's `done` counter, so a transfer
 * that runs out of time can be resumed. Socket files are probed and removed only when lstat shows
 * a socket.
 */
#include "platform/local_socket.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "platform/files.h"

namespace platform {
namespace {

// The zeroed address keeps a NUL after a path of the longest allowed length, because sun_path has
// room for one more byte.
static_assert(sizeof(sockaddr_un::sun_path) == max_local_socket_path + 1);

// Sets errno and the matching Win32 last error together, so a caller that reads either one sees
// the same failure.
void set_error(int error_number) noexcept {
    errno = error_number;
    win32::set_last_error_from_errno(error_number, win32::errno_context::pipe_write);
}

bool fail(int error_number) noexcept {
    set_error(error_number);
    return false;
}

// The address of `path`; false (ENAMETOOLONG, or ENOENT for an empty path) when it cannot be one.
bool make_address(const std::string& path, sockaddr_un& address) noexcept {
    // The copy below writes no terminator; the zeroing here supplies it.
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return fail(ENOENT);
    // An embedded NUL would shorten the name the kernel sees, so such a path is refused like an
    // overlong one.
    if (path.size() > max_local_socket_path || path.find('\0') != std::string::npos) return fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

unique_fd new_stream_socket(bool non_blocking) noexcept {
    unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd) set_error(errno);
    return fd;
}

// Milliseconds left until `deadline` for poll(2), rounded up so that a wait never ends early; 0
// once it has passed.
int remaining_ms(socket_deadline deadline) noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounding up, 1.2 ms left gives 2, so poll does not wake before the deadline. The clamp keeps
    // the count within poll's int timeout.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 0x7FFFFFFF));
}

// Waits until `fd` is ready for `events` or the deadline; false on time-out (last error 258) or
// failure. A hang-up or error counts as ready: the transfer call then reports it.
bool wait_ready(int fd, short events, socket_deadline deadline, io_status& status) noexcept {
    for (;;) {
        const int timeout = remaining_ms(deadline);
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r == 0) {
            // poll reported a time-out, but the steady clock has not reached the deadline yet, so
            // the wait goes on rather than ending early.
            if (remaining_ms(deadline) > 0) continue;
            win32::set_last_error(win32::error_wait_timeout);
            errno = ETIMEDOUT;
            status = io_status::timed_out;
            return false;
        }
        // An interrupted poll is retried with the time left recomputed, so the deadline stays
        // fixed.
        if (errno == EINTR) continue;
        set_error(errno);
        status = io_status::failed;
        return false;
    }
}

io_status failure_status(int error_number) noexcept {
    set_error(error_number);
    // A peer that closed or reset the connection is told apart from other failures.
    return error_number == ECONNRESET || error_number == EPIPE ? io_status::reset : io_status::failed;
}

}  // namespace

// Ignores SIGPIPE for the whole process, once however many callers ask; sends also pass
// MSG_NOSIGNAL.
void ignore_broken_pipe_signal() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

socket_file_state probe_socket_file(const std::string& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return socket_file_state::absent;
        set_error(errno);
        return socket_file_state::failed;
    }
    if (!S_ISSOCK(status.st_mode)) return socket_file_state::not_socket;
    unique_fd probe;
    // With no busy wait the connect is non-blocking. A full backlog then answers busy at once,
    // which still proves that a listener is there. Refused means a socket file with no listener
    // behind it.
    switch (connect_local_socket(path, 0, probe)) {
        case connect_status::connected:
        case connect_status::busy: return socket_file_state::live;
        case connect_status::refused: return socket_file_state::stale;
        // The file went away between the lstat and the connect.
        case connect_status::not_found: return socket_file_state::absent;
        default: return socket_file_state::failed;
    }
}

bool remove_socket_file(const std::string& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return fail(errno);
    // A regular file or directory at the path is never unlinked; the call fails with ENOTSOCK
    // instead.
    if (!S_ISSOCK(status.st_mode)) return fail(ENOTSOCK);
    if (::unlink(path.c_str()) != 0) return fail(errno);
    return true;
}

bool is_socket_file(const std::string& path) noexcept {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return fail(errno);
    // A non-socket gives false without setting an error; an lstat failure gives false with it set.
    return S_ISSOCK(status.st_mode);
}

socket_listener::socket_listener(unique_fd fd, std::string path, std::string file, std::uint64_t device,
                                 std::uint64_t inode) noexcept
    : fd_(std::move(fd)), path_(std::move(path)), file_(std::move(file)), device_(device), inode_(inode) {}

std::unique_ptr<socket_listener> socket_listener::bind(const std::string& path) noexcept {
    // The path is checked before the temporary name adds a dot and a tilde; make_address then
    // checks the longer name against the address limit.
    if (path.size() > max_listener_path) {
        fail(ENAMETOOLONG);
        return nullptr;
    }
    const std::string file = temporary_file(path);
    sockaddr_un address{};
    if (!make_address(file, address)) return nullptr;
    struct stat status {};
    // A socket left at the temporary name is removed first, so bind does not fail on it. Any other
    // kind of file stays, and bind then fails.
    if (::lstat(file.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(file.c_str());
    unique_fd fd = new_stream_socket(true);
    if (!fd) return nullptr;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        set_error(errno);
        return nullptr;
    }
    // The device and inode of the file just bound are recorded, so that the destructor removes
    // only this socket's file.
    if (::lstat(file.c_str(), &status) != 0) {
        set_error(errno);
        return nullptr;
    }
    std::unique_ptr<socket_listener> listener(
        new (std::nothrow) socket_listener(std::move(fd), path, file, status.st_dev, status.st_ino));
    // With no listener object, no destructor will remove the bound file, so it is unlinked here.
    if (!listener) {
        ::unlink(file.c_str());
        set_error(ENOMEM);
    }
    return listener;
}

// A socket has no bind relative to a directory descriptor; /proc/self/fd/<n> reaches the directory
// itself, whatever now holds its path, and keeps the address short whatever the directory's path
// is. (A thread that unshares its working directory and binds a relative name would do the same
// at the cost of a thread per bind.)
std::unique_ptr<socket_listener> socket_listener::bind_in(unique_fd directory, const std::string& name) noexcept {
    std::unique_ptr<socket_listener> listener = bind(path_through_descriptor(directory.get(), name));
    // Keeps the directory descriptor open for the listener's life, so the /proc/self/fd path stays
    // valid for publish and for the destructor.
    if (listener) listener->directory_ = std::move(directory);
    return listener;
}

std::string socket_listener::temporary_file(const std::string& path) {
    // "/run/x/sock" becomes "/run/x/.sock~", and "sock" becomes ".sock~".
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name_start) + "." + path.substr(name_start) + "~";
}

socket_listener::~socket_listener() {
    // The socket is closed first. The file is unlinked only while it is still the socket bound
    // here, so a file that has since replaced it at the name is left alone.
    fd_.reset();
    struct stat status {};
    if (::lstat(file_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_dev) == device_ && static_cast<std::uint64_t>(status.st_ino) == inode_) {
        ::unlink(file_.c_str());
    }
}

bool socket_listener::listen(int backlog) noexcept {
    if (::listen(fd_.get(), backlog) != 0) return fail(errno);
    return true;
}

bool socket_listener::publish() noexcept {
    if (file_ == path_) return true;
    // link fails with EEXIST when something already holds the path, so a published name is never
    // replaced. The linked file keeps the same inode, so the recorded device and inode still match
    // after file_ moves to the path.
    if (::link(file_.c_str(), path_.c_str()) != 0) return fail(errno);
    ::unlink(file_.c_str());
    file_ = path_;
    return true;
}

// Sorts accept errors. No pending connection gives none_pending; a lack of resources, a connection
// aborted before acceptance, or an interrupt gives transient, so the caller may retry.
accept_status accept_failure(int error_number) noexcept {
    set_error(error_number);
    switch (error_number) {
        case EAGAIN: return accept_status::none_pending;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case EPROTO:
        case EINTR: return accept_status::transient;
        default: return accept_status::failed;
    }
}

accept_status socket_listener::accept(unique_fd& connection) noexcept {
    // Accepted connections are close-on-exec and non-blocking like the listener.
    const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        connection.reset(fd);
        return accept_status::accepted;
    }
    return accept_failure(errno);
}

connect_status connect_local_socket(const std::string& path, std::uint32_t busy_wait_ms,
                                    unique_fd& connection) noexcept {
    sockaddr_un address{};
    // An empty path is reported as not found; an overlong path or one with a NUL is reported as
    // failed.
    if (!make_address(path, address)) return errno == ENOENT ? connect_status::not_found : connect_status::failed;
    // Blocking, so that a full backlog makes connect wait for room up to the send time-out; with
    // none (0) it answers EAGAIN at once. Transfers never block: they pass MSG_DONTWAIT.
    unique_fd fd = new_stream_socket(busy_wait_ms == 0);
    if (!fd) return connect_status::failed;
    if (busy_wait_ms != 0) {
        // For example, 1500 ms gives a time-out of 1 s and 500000 µs.
        timeval timeout{static_cast<time_t>(busy_wait_ms / 1000), static_cast<suseconds_t>(busy_wait_ms % 1000) * 1000};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
            set_error(errno);
            return connect_status::failed;
        }
    }
    int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR) {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result == 0) {
        connection = std::move(fd);
        return connect_status::connected;
    }
    const int error_number = errno;
    set_error(error_number);
    // ENOENT and ENOTDIR mean no socket at the path. EAGAIN or EINPROGRESS means the backlog
    // stayed full. EACCES or EPERM means permission was refused.
    switch (error_number) {
        case ENOENT:
        case ENOTDIR: return connect_status::not_found;
        case ECONNREFUSED: return connect_status::refused;
        case EAGAIN:
        case EINPROGRESS: return connect_status::busy;
        case EACCES:
        case EPERM: return connect_status::denied;
        default: return connect_status::failed;
    }
}

// Reads until `size` bytes are in, counting from `done`. A call stopped by its deadline can
// therefore be made again with the same `done`. A peer that closes gives end_of_stream even in the
// middle of a message, and a size of 0 completes at once.
io_status receive_exact(int fd, void* buffer, std::size_t size, socket_deadline deadline, std::size_t& done) noexcept {
    auto* bytes = static_cast<char*>(buffer);
    while (done < size) {
        const ssize_t n = ::recv(fd, bytes + done, size - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return io_status::end_of_stream;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return failure_status(errno);
        io_status status = io_status::failed;
        if (!wait_ready(fd, POLLIN, deadline, status)) return status;
    }
    return io_status::complete;
}

// Reports complete when the socket has data or a hang-up, and timed_out or failed otherwise.
io_status wait_readable(int fd, socket_deadline deadline) noexcept {
    io_status status = io_status::complete;
    return wait_ready(fd, POLLIN, deadline, status) ? io_status::complete : status;
}

io_status send_exact(int fd, const void* data, std::size_t size, socket_deadline deadline, std::size_t& done) noexcept {
    // A send of one buffer is a gathered send with an empty body.
    return send_gathered(fd, data, size, nullptr, 0, deadline, done);
}

// Takes whatever one recv returns, up to `size` bytes, without waiting; `got` stays 0 unless data
// came.
receive_status receive_available(int fd, void* buffer, std::size_t size, std::size_t& got) noexcept {
    got = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return receive_status::data;
        }
        if (n == 0) return receive_status::end_of_stream;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return receive_status::would_block;
        return failure_status(errno) == io_status::reset ? receive_status::reset : receive_status::failed;
    }
}

io_status send_gathered(int fd, const void* head, std::size_t head_size, const void* body, std::size_t body_size,
                        socket_deadline deadline, std::size_t& done) noexcept {
    const std::size_t total = head_size + body_size;
    while (done < total) {
        iovec pieces[2];
        int count = 0;
        // With an 8-byte head and a 100-byte body: at done 5 the pieces are the head's last 3
        // bytes and the whole body; at done 20 there is one piece, the body from byte 12, 88 bytes
        // long.
        if (done < head_size) {
            pieces[count++] = {const_cast<char*>(static_cast<const char*>(head)) + done, head_size - done};
            if (body_size != 0) pieces[count++] = {const_cast<void*>(body), body_size};
        } else {
            pieces[count++] = {const_cast<char*>(static_cast<const char*>(body)) + (done - head_size), total - done};
        }
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a closed peer into EPIPE, which failure_status reports as reset,
        // rather than a signal.
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return failure_status(errno);
        io_status status = io_status::failed;
        if (!wait_ready(fd, POLLOUT, deadline, status)) return status;
    }
    return io_status::complete;
}

bool reserve_send_buffer(int fd, std::size_t bytes) noexcept {
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) != 0) return fail(errno);
    // The buffer is only ever grown. A buffer that already reports at least `bytes` is left as it
    // is.
    if (static_cast<std::size_t>(current) >= bytes) return true;
    // The kernel doubles the value for its bookkeeping and caps it at the system's limit.
    const int asked = static_cast<int>(std::min<std::size_t>(bytes, 0x40000000));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked) != 0) return fail(errno);
    return true;
}

bool shutdown_socket(int fd, shutdown_direction direction) noexcept {
    // A send shutdown half-closes the connection: the peer reads end of stream while this side can
    // still receive. Any other direction shuts down both ways.
    if (::shutdown(fd, direction == shutdown_direction::send ? SHUT_WR : SHUT_RDWR) != 0) return fail(errno);
    return true;
}

}  // namespace platform
