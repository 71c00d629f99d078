/*
 * Implements event objects on two kinds of descriptor: an eventfd for unnamed events and a named
 * FIFO in a directory for events that other processes can open. A FIFO event is signalled while it
 * holds unread data and is always manual-reset. An eventfd event is signalled while its counter is
 * nonzero. set, reset and take_signal work without blocking and turn errno into a Win32-style last
 * error. The creator of a FIFO keeps its directory, name, device and inode, and on destruction
 * removes the name only if it still refers to the same file.
 */
#include "platform/event.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"

namespace platform {
namespace {

// Events that are created get both rights. Events that are opened get only the rights the caller
// asks for, limited to this mask.
constexpr std::uint32_t full_access = event_synchronize | event_modify_state;

bool fail(int error_number) noexcept {
    win32::set_last_error_from_errno(error_number, win32::errno_context::event);
    return false;
}

bool readable(int fd) noexcept {
    // A zero timeout checks the current state without waiting.
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, 0);
        // A hang-up or error without POLLIN counts as not signalled.
        if (r >= 0) return r > 0 && (p.revents & POLLIN) != 0;
        if (errno != EINTR) return false;
    }
}

// Empties a FIFO.
bool drain(int fd) noexcept {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        // Interrupted reads are retried. A zero-byte read or EAGAIN means the pipe is empty and
        // counts as success.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail(errno);
        return true;
    }
}

}  // namespace

event::event(int fd, bool manual_reset, bool fifo, std::uint32_t access) noexcept
    : fd_(fd), manual_reset_(manual_reset), fifo_(fifo), access_(access) {}

event::~event() {
    // Only an event made by create_fifo holds a directory descriptor, so opened events never
    // unlink anything.
    if (directory_fd_.valid()) {
        struct stat st {};
        // Device and inode must match, so a name that was removed and then reused by another file
        // is left alone.
        if (::fstatat(directory_fd_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
            st.st_ino == inode_) {
            ::unlinkat(directory_fd_.get(), name_.c_str(), 0);
        }
    }
}

std::unique_ptr<event> event::create_unnamed(bool manual_reset) noexcept {
    // The descriptor is nonblocking, so no operation waits. The counter starts at 0, so the event
    // starts unsignalled.
    unique_fd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.valid()) {
        fail(errno);
        return nullptr;
    }
    // The event copies the number before fd.release, so if the allocation fails, fd still closes
    // the descriptor.
    std::unique_ptr<event> result(new (std::nothrow) event(fd.get(), manual_reset, false, full_access));
    if (!result) {
        fail(ENOMEM);
        return nullptr;
    }
    fd.release();
    return result;
}

std::unique_ptr<event> event::create_fifo(int directory_fd, const std::string& name, create_status& status) noexcept {
    status = create_status::failed;
    // Mode 0600 limits the FIFO to its owner. EEXIST is reported as name_taken, so the caller can
    // try another name.
    if (::mkfifoat(directory_fd, name.c_str(), 0600) != 0) {
        if (errno == EEXIST) status = create_status::name_taken;
        fail(errno);
        return nullptr;
    }
    // From here on the name is ours: a failure removes it again.
    const auto give_up = [&](int error_number) {
        ::unlinkat(directory_fd, name.c_str(), 0);
        fail(error_number);
        return nullptr;
    };
    // O_NOFOLLOW makes the open fail if the name is now a symbolic link.
    unique_fd fd(::openat(directory_fd, name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return give_up(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return give_up(errno);
    // Rejects a name that was replaced by a non-FIFO between mkfifoat and openat.
    if (!S_ISFIFO(st.st_mode)) return give_up(EINVAL);
    // Keeps its own copy of the directory, so the destructor can unlink the name even after the
    // caller closes directory_fd.
    unique_fd own_directory(::fcntl(directory_fd, F_DUPFD_CLOEXEC, 3));
    if (!own_directory.valid()) return give_up(errno);

    std::unique_ptr<event> result(new (std::nothrow) event(fd.get(), true, true, full_access));
    if (!result) return give_up(ENOMEM);
    fd.release();
    try {
        result->name_ = name;
    } catch (...) {
        result.reset();  // unlinks nothing: it knows no name yet
        return give_up(ENOMEM);
    }
    // Device and inode identify this FIFO for the check in the destructor.
    result->device_ = st.st_dev;
    result->inode_ = st.st_ino;
    result->directory_fd_ = std::move(own_directory);
    status = create_status::created;
    return result;
}

std::unique_ptr<event> event::open_fifo(const std::string& path, std::uint32_t access) noexcept {
    unique_fd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        // A symbolic link or a directory at the name is an object of another kind.
        if (errno == ELOOP || errno == EISDIR) {
            win32::set_last_error(win32::error_invalid_handle);
        } else {
            fail(errno);
        }
        return nullptr;
    }
    struct stat st {};
    // A name that opens but is not a FIFO gets error_invalid_handle instead of an errno-based
    // code.
    if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        win32::set_last_error(win32::error_invalid_handle);
        return nullptr;
    }
    // The requested access is reduced to the two known rights.
    std::unique_ptr<event> result(new (std::nothrow) event(fd.get(), true, true, access & full_access));
    if (!result) {
        fail(ENOMEM);
        return nullptr;
    }
    fd.release();
    return result;
}

bool event::set() noexcept {
    if ((access_ & event_modify_state) == 0) {
        win32::set_last_error(win32::error_access_denied);
        return false;
    }
    if (fifo_) {
        // Data present means signalled. One byte is enough, and a signalled event gets none, so
        // repeated sets never fill the pipe.
        if (readable(fd_.get())) return true;
        const char byte = 1;
        for (;;) {
            if (::write(fd_.get(), &byte, 1) == 1) return true;
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return true;  // full: signalled for certain
            return fail(errno);
        }
    }
    const std::uint64_t one = 1;
    for (;;) {
        // Adds 1 to the counter. Several sets before a read add up, but the single read in
        // take_signal or reset takes the whole count, so two sets give only one signal.
        if (::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;  // the counter is at its maximum: signalled
        return fail(errno);
    }
}

bool event::reset() noexcept {
    if ((access_ & event_modify_state) == 0) {
        win32::set_last_error(win32::error_access_denied);
        return false;
    }
    // On an eventfd, one read returns the count and sets the counter back to zero.
    if (fifo_) return drain(fd_.get());
    std::uint64_t value = 0;
    for (;;) {
        if (::read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno == EINTR) continue;
        // EAGAIN means the counter was already zero, so the event was already reset.
        if (errno == EAGAIN) return true;
        return fail(errno);
    }
}

bool event::take_signal() noexcept {
    // A manual-reset event is only checked, so it stays signalled. An auto-reset event is consumed
    // by the read below.
    if (manual_reset_) return readable(fd_.get());
    std::uint64_t value = 0;
    for (;;) {
        if (::read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        // EAGAIN means the counter is zero, so there was no signal to take.
        if (errno != EINTR) return false;
    }
}

unique_fd open_event_directory(const std::string& path, mode_t mode_if_created) noexcept {
    // The directory is created with 0700 and given its final mode only after it has been opened
    // below.
    const bool created = ::mkdir(path.c_str(), 0700) == 0;
    if (!created && errno != EEXIST) {
        fail(errno);
        return unique_fd();
    }
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // With O_NOFOLLOW, a symbolic link at the path fails with ELOOP, which is reported as
        // ENOTDIR.
        fail(errno == ELOOP ? ENOTDIR : errno);
        return unique_fd();
    }
    // A new directory gets its mode through the descriptor, so it is never more open than asked.
    if (created && ::fchmod(fd.get(), mode_if_created) != 0) {
        fail(errno);
        return unique_fd();
    }
    return fd;
}

int remove_event_fifos(int directory_fd) noexcept {
    // A separate descriptor is opened for listing, because closedir closes the descriptor it owns
    // while the caller's directory_fd must stay open.
    unique_fd listing(::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (dir == nullptr) {
        fail(errno);
        return -1;
    }
    listing.release();  // the DIR owns it now
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Only names of 1 to 20 decimal digits are considered. For example, "123" is checked,
        // while ".", "12a" or a 21-digit name is skipped.
        if (name.empty() || name.size() > 20 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // Entries that are not FIFOs, and unlinks that fail, are not counted.
        if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode) &&
            ::unlinkat(directory_fd, name.c_str(), 0) == 0) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

}  // namespace platform
