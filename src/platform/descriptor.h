// Descriptors and the one close rule of the system.
//
// Every descriptor the system opens is close-on-exec, so nothing is inherited by accident. The
// values 0 and -1 are never owned: descriptors 0-2 are made to exist at program start, so no
// object ever receives 0. Closing an owned descriptor that is not open means two owners of one
// number, a fault that ends the process; EINTR and EIO from close(2) leave the descriptor released
// (Linux frees it before reporting), so they are reported and never retried.
//
// Nothing here logs: failures go to the debug output. Thread-safety: free functions are safe from
// any thread; one unique_fd must not be used by two threads at once.
#pragma once

namespace platform {

enum class close_result {
    closed,
    not_open,               // EBADF: the number was not ours
    released_with_error,    // EINTR, EIO: released all the same
};

// close(2) exactly once. errno is kept from the call.
close_result close_descriptor(int fd) noexcept;

// The text of the fatal close failure: "Failed to close handle. Handle " + (at least) eight upper-case hex
// digits + ". Terminating."
void format_close_failure(long long value, char (&text)[80]) noexcept;

// Closes an owned descriptor: EBADF writes the fatal text to the debug output and terminates;
// EINTR/EIO are reported on the debug output. Values 0 and -1 are left alone.
void close_owned(int fd) noexcept;

// A second close-on-exec descriptor of the same open file (or socket), owned by the caller; -1 with
// errno set when none can be made.
int duplicate_descriptor(int fd) noexcept;

// Raises the soft limit of open descriptors towards `wanted` (never above the hard limit, never
// lowering it) and stores the soft limit now in effect in `limit`; false with errno set when the
// limit cannot be read.
bool raise_open_file_limit(unsigned long long wanted, unsigned long long& limit) noexcept;

// Opens /dev/null on each of 0, 1 and 2 that is closed. Programs call it first thing in main.
void ensure_standard_descriptors() noexcept;

// Move-only owner of a descriptor, closed by close_owned. Valid when the value is neither 0 nor -1.
class unique_fd {
public:
    unique_fd() noexcept = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ != -1 && fd_ != 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing; the owner is left at -1.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        const int old = fd_;
        fd_ = fd;
        if (old != -1 && old != 0) close_owned(old);
    }

private:
    int fd_ = -1;
};

// Moves standard input to a new close-on-exec descriptor that the caller owns and leaves /dev/null
// on 0, so the caller can close its input while 0 stays taken. An invalid owner (errno set) when
// either step fails; 0 is then left as it was.
unique_fd take_standard_input() noexcept;

}  // namespace platform
