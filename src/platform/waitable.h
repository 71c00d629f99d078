// What a wait can poll: an object that owns one descriptor which poll(2) reports ready while the
// object is signalled. Events and processes are waitable; the waits of wait.h poll many of them
// at once and let each ready object confirm its signal.
//
// Not safe for concurrent destruction: an object must outlive every wait on it.
#pragma once

namespace platform {

class waitable {
public:
    waitable() = default;
    waitable(const waitable&) = delete;
    waitable& operator=(const waitable&) = delete;
    virtual ~waitable();

    // The descriptor polled for POLLIN; it stays the same for the object's life.
    virtual int wait_descriptor() const noexcept = 0;

    // Called after poll found the descriptor ready. True when the object counts as signalled for
    // this caller: an auto-reset event consumes its signal here, a process is reaped. False when
    // another waiter took the signal first; the caller then polls again.
    virtual bool take_signal() noexcept = 0;
};

// A descriptor that is signalled while it is readable (a socket with a pending connection, a
// pipe with data). Does not own the descriptor.
class descriptor_waitable final : public waitable {
public:
    descriptor_waitable() noexcept = default;
    explicit descriptor_waitable(int fd) noexcept : fd_(fd) {}
    void set_descriptor(int fd) noexcept { fd_ = fd; }
    int wait_descriptor() const noexcept override { return fd_; }
    bool take_signal() noexcept override { return true; }

private:
    int fd_ = -1;
};

}  // namespace platform
