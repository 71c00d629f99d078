// Events: unnamed ones over eventfd(2), named ones over a FIFO in the runtime directory that
// another account can open by path.
//
// An event is signalled while its descriptor is readable. A manual-reset event stays signalled
// until it is reset; an auto-reset event releases one waiter per signal (the waiter's read
// empties the counter, so two sets before any wait release one waiter). A FIFO event holds data
// while signalled; it is always opened read-write and non-blocking, so it never reports a hang-up
// and a set never blocks.
//
// Failures return false or nullptr and set the calling thread's last error (Win32 numbering).
// set, reset and waits may run on several threads at once; destruction must wait for all of them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/descriptor.h"
#include "platform/waitable.h"

namespace platform {

// Access rights of an event handle.
inline constexpr std::uint32_t event_synchronize = 0x00100000;
inline constexpr std::uint32_t event_modify_state = 0x00000002;

class event final : public waitable {
public:
    ~event() override;

    // A new unnamed event, not signalled, with both access rights.
    static std::unique_ptr<event> create_unnamed(bool manual_reset) noexcept;

    enum class create_status { created, name_taken, failed };
    // Creates the FIFO `name` (a plain file name, mode 0600) in the directory open as
    // `directory_fd` and opens it as a manual-reset event with both access rights. name_taken when
    // anything already holds the name (a FIFO, a file, a dangling link). The event unlinks its FIFO
    // when it is destroyed, if the name still holds the same file.
    static std::unique_ptr<event> create_fifo(int directory_fd, const std::string& name,
                                              create_status& status) noexcept;

    // Opens an existing FIFO event by path with the given access rights (a mask of
    // event_synchronize and event_modify_state). Something else than a FIFO at the path, a
    // symbolic link included, gives the last error 6; a missing path 2.
    static std::unique_ptr<event> open_fifo(const std::string& path, std::uint32_t access) noexcept;

    // Fail with last error 5 on an event opened without event_modify_state.
    bool set() noexcept;
    bool reset() noexcept;

    bool manual_reset() const noexcept { return manual_reset_; }
    std::uint32_t access() const noexcept { return access_; }
    bool created_fifo() const noexcept { return directory_fd_.valid(); }

    int wait_descriptor() const noexcept override { return fd_.get(); }
    bool take_signal() noexcept override;

    // Hands the event's descriptor to the caller, who closes it after destroying the event (so a
    // failed close can be reported the way the caller reports it). The event is unusable then.
    int release_descriptor() noexcept { return fd_.release(); }

private:
    event(int fd, bool manual_reset, bool fifo, std::uint32_t access) noexcept;

    unique_fd fd_;
    bool manual_reset_;
    bool fifo_;
    std::uint32_t access_;
    // Set only on the creator of a FIFO event: where to unlink it, and what it must still be.
    unique_fd directory_fd_;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Opens the directory `path` (never through a symbolic link), creating it first with
// `mode_if_created` when it is missing; an existing directory is used as it is. An invalid result
// sets the last error.
unique_fd open_event_directory(const std::string& path, mode_t mode_if_created) noexcept;

// Removes the FIFOs whose names are event numbers (1-20 digits) from the directory open as
// `directory_fd`. Other entries, symbolic links included, are left alone. Returns how many were removed, or -1 with the last error set.
int remove_event_fifos(int directory_fd) noexcept;

}  // namespace platform
