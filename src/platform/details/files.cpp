/*
 * Puts POSIX file calls behind the platform file interface: opening with flags chosen by mode,
 * status queries, reads and writes that loop over short transfers and EINTR, writes that never
 * block or are bounded in time, directory listing, and whole-file replacement through a temporary
 * file and a rename. Every failure goes through fail, which stores errno as the thread's last
 * error in a file, directory or pipe-write context, so callers find the reason there after a false
 * result or a failed descriptor. write_now is the shared core of write_without_waiting and
 * write_waiting_at_most. The path overload of list_directory opens the directory and hands the
 * descriptor to the other overload.
 */
#include "platform/files.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "error_lib/last_error.h"
#include "platform/details/file_status.h"

namespace platform {
namespace {

using details::fill_status;
using details::kind_of;

// Records errno as the thread's last error and reports failure.
bool fail(win32::errno_context context = win32::errno_context::file) noexcept {
    win32::set_last_error_from_errno(errno, context);
    return false;
}

// Same mapping as kind_of, but into entry_kind. list_directory uses it only when readdir reports
// DT_UNKNOWN.
entry_kind entry_kind_of(mode_t mode) noexcept {
    if (S_ISREG(mode)) return entry_kind::regular;
    if (S_ISDIR(mode)) return entry_kind::directory;
    if (S_ISLNK(mode)) return entry_kind::symlink;
    return entry_kind::other;
}

// open(2) again after a signal; a failure is recorded as the last error.
unique_fd open_retrying(const std::string& path, int flags, unsigned permissions) noexcept {
    int fd;
    do {
        // open uses the mode argument only when the flags include O_CREAT.
        fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) fail();
    return unique_fd(fd);
}

}  // namespace

// Flags come only from the mode. The two read modes and read_write follow a final symlink, the
// create_or modes add O_NOFOLLOW, and create_new refuses any existing name through O_EXCL.
unique_fd open_file(const std::string& path, open_mode mode, unsigned permissions) noexcept {
    int flags = O_CLOEXEC;
    switch (mode) {
        case open_mode::read_only: flags |= O_RDONLY; break;
        case open_mode::read_regular: flags |= O_RDONLY | O_NONBLOCK; break;
        case open_mode::read_write: flags |= O_RDWR; break;
        case open_mode::create_new: flags |= O_RDWR | O_CREAT | O_EXCL; break;
        case open_mode::create_or_truncate: flags |= O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW; break;
        case open_mode::create_or_append: flags |= O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW; break;
    }
    unique_fd owned = open_retrying(path, flags, permissions);
    if (!owned) return owned;
    // read_regular opened with O_NONBLOCK so a FIFO cannot block the open; only_regular now closes
    // every object that is not a regular file and sets EINVAL.
    if (mode == open_mode::read_regular) return details::only_regular(std::move(owned));
    return owned;
}

unique_fd open_own_file(const std::string& path, open_mode mode, unsigned permissions,
                        own_file_refusal* refusal) noexcept {
    // `refusal` is reset first and is changed again only for the two refusals below, so every
    // other failure leaves it at none.
    if (refusal != nullptr) *refusal = own_file_refusal::none;
    // O_TRUNC is left out on purpose: truncation waits until the object is known to be a regular
    // file of this user, so a device or another user's file is never emptied by the open.
    // O_NONBLOCK keeps a FIFO at the name from blocking the open.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    switch (mode) {
        case open_mode::create_new: flags |= O_EXCL; break;
        case open_mode::create_or_truncate: break;
        case open_mode::create_or_append: flags |= O_APPEND; break;
        // Only the three create modes are accepted; any other mode fails with EINVAL before
        // anything is opened.
        default: errno = EINVAL; fail(); return unique_fd();
    }
    unique_fd owned = open_retrying(path, flags, permissions);
    if (!owned) return owned;
    struct stat st {};
    if (::fstat(owned.get(), &st) != 0) {
        fail();
        return unique_fd();
    }
    // Example: a regular file owned by uid 1000, opened while the effective uid is 1001, gives
    // other_owner, and the call fails with EPERM. A FIFO gives not_regular whatever its owner.
    const own_file_refusal found = !S_ISREG(st.st_mode)        ? own_file_refusal::not_regular
                                   : st.st_uid != ::geteuid() ? own_file_refusal::other_owner
                                                              : own_file_refusal::none;
    if (found != own_file_refusal::none) {
        if (refusal != nullptr) *refusal = found;
        errno = EPERM;
        fail();
        return unique_fd();
    }
    // Truncation runs only after both checks have passed, on the descriptor already opened, so it
    // affects exactly the file that was checked.
    if (mode == open_mode::create_or_truncate && ::ftruncate(owned.get(), 0) != 0) {
        fail();
        return unique_fd();
    }
    return owned;
}

const char* own_file_refusal_text(own_file_refusal refusal) noexcept {
    switch (refusal) {
        case own_file_refusal::not_regular: return "it is not a regular file";
        case own_file_refusal::other_owner: return "it belongs to another user";
        case own_file_refusal::none: break;
    }
    // none, and any value outside the switch, gives an empty string.
    return "";
}

unique_fd open_directory(const std::string& path) noexcept {
    // Unlike open_retrying, this single open is not repeated on EINTR. O_NOFOLLOW refuses a
    // symlink as the final component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) fail();
    return unique_fd(fd);
}

std::string path_through_descriptor(int directory, const std::string& name) {
    // Example: directory 7 and "a.txt" give "/proc/self/fd/7/a.txt". The path is useful only while
    // the directory descriptor stays open and /proc is mounted, which process_files_mounted
    // checks.
    return "/proc/self/fd/" + std::to_string(directory) + "/" + name;
}

bool process_files_mounted() noexcept {
    // O_PATH needs no read right on "/"; the descriptor only provides an identity to compare
    // against.
    const unique_fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return fail();
    // 48 bytes hold the 14-character prefix plus any int and the terminating null.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", root.get());
    struct stat through {};
    struct stat direct {};
    if (::stat(path, &through) != 0 || ::fstat(root.get(), &direct) != 0) return fail();
    // The path through /proc must lead back to the very object the descriptor refers to. Any other
    // device or inode, for example when something other than procfs is mounted there, counts as
    // absent and fails with ENOENT.
    if (through.st_dev != direct.st_dev || through.st_ino != direct.st_ino) {
        errno = ENOENT;
        return fail();
    }
    return true;
}

bool query_status(const std::string& path, file_status& status, bool follow_symlink) noexcept {
    struct stat st {};
    // With follow_symlink set, st already describes the target, so the branch below never runs and
    // target_kind stays missing.
    if ((follow_symlink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return fail();
    fill_status(st, status);
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        // For an unfollowed link, the target's kind is read by a second stat. If that stat fails,
        // as it does for a dangling link, target_kind remains missing and the call still succeeds.
        if (::stat(path.c_str(), &target) == 0) status.target_kind = kind_of(target.st_mode);
    }
    return true;
}

bool query_status(int fd, file_status& status) noexcept {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    // A descriptor cannot be a symlink here, so target_kind always stays missing.
    fill_status(st, status);
    return true;
}

namespace {
// Calls `read_some(out, count, offset)` until `size` bytes are in or it reports the end (0),
// retrying on EINTR.
template <class ReadSome>
bool read_until_full(void* buffer, std::size_t size, std::size_t& done, ReadSome read_some) noexcept {
    // `done` always holds the bytes gathered so far, even when the call fails, so callers know how
    // much of the buffer is valid.
    done = 0;
    auto* out = static_cast<char*>(buffer);
    while (done < size) {
        const ssize_t n = read_some(out + done, size - done, done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // End of data before `size` is not a failure: the function returns true with done <
            // size, and callers must compare the two.
            break;
        } else if (errno != EINTR) {
            return fail();
        }
    }
    return true;
}
}  // namespace

bool read_fully(int fd, void* buffer, std::size_t size, std::size_t& done) noexcept {
    return read_until_full(buffer, size, done,
                           [fd](char* out, std::size_t count, std::size_t) { return ::read(fd, out, count); });
}

bool read_fully_at(int fd, void* buffer, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept {
    return read_until_full(buffer, size, done, [fd, offset](char* out, std::size_t count, std::size_t so_far) -> ssize_t {
        // The read position moves with the bytes already read. Example: offset 100 with 30 bytes
        // done reads next at 130.
        const std::uint64_t at = offset + so_far;
        // A position beyond off_t cannot be passed to pread, so it is treated as the end of data
        // and the read finishes with true.
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;  // past any end
        return ::pread(fd, out, count, static_cast<off_t>(at));
    });
}

// Only a hint to the kernel; its result is ignored on purpose.
void advise_sequential(int fd) noexcept { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool write_fully(int fd, const void* data, std::size_t size, std::size_t& done) noexcept {
    done = 0;
    const auto* in = static_cast<const char*>(data);
    while (done < size) {
        const ssize_t n = ::write(fd, in + done, size - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // EPIPE, a pipe without a reader, is reported in the pipe-write context, so it maps to
            // a different last error than a file failure.
            return fail(errno == EPIPE ? win32::errno_context::pipe_write : win32::errno_context::file);
        }
    }
    return true;
}

bool wait_until_writable(int fd) noexcept {
    pollfd room{fd, POLLOUT, 0};
    for (;;) {
        const int polled = ::poll(&room, 1, -1);
        if (polled > 0) {
            // Only POLLNVAL counts as a failure here. POLLERR or POLLHUP return true, and the
            // write that follows then reports the actual error.
            if ((room.revents & POLLNVAL) == 0) return true;
            errno = EBADF;
            return fail();
        }
        if (polled == -1 && errno != EINTR) return fail();
    }
}

namespace {

// Holds back, for one write, the signals a write can raise at its own thread: SIGPIPE (a pipe
// without a reader) and SIGTTOU (a terminal of another process group with TOSTOP, which would stop
// the whole process). A SIGPIPE the write raised is taken away again unless one was pending
// already, so a process that has not ignored it lives on; a held-back SIGTTOU is never raised.
class write_signals_held {
public:
    write_signals_held() noexcept {
        sigemptyset(&held_);
        sigaddset(&held_, SIGPIPE);
        sigaddset(&held_, SIGTTOU);
        sigset_t pending;
        sigpending(&pending);
        // The pending state is read before blocking, so the destructor can tell a SIGPIPE the
        // write raised from one that was already waiting.
        pipe_was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        // The mask covers only this thread, which is where a SIGPIPE or SIGTTOU caused by its own
        // write is directed; it stays pending instead of being delivered.
        pthread_sigmask(SIG_BLOCK, &held_, &old_mask_);
    }
    ~write_signals_held() {
        // errno is saved because sigpending and sigtimedwait may overwrite it, and the caller
        // still needs the errno of the write.
        const int error = errno;
        sigset_t pending;
        sigpending(&pending);
        if (!pipe_was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            const timespec none{0, 0};
            // A zero timeout makes sigtimedwait consume the pending SIGPIPE without ever waiting.
            // It is retried only while interrupted.
            while (sigtimedwait(&pipe_signal, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
        // The old mask is restored only after the raised SIGPIPE has been consumed, so unblocking
        // cannot deliver it.
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = error;
    }
    write_signals_held(const write_signals_held&) = delete;
    write_signals_held& operator=(const write_signals_held&) = delete;

private:
    sigset_t held_;
    sigset_t old_mask_;
    // True when a SIGPIPE was already pending before the write; that signal is then left pending.
    bool pipe_was_pending_ = false;
};

// When the descriptor cannot be opened again: written only if it takes data now, in one write of
// at most PIPE_BUF bytes, which a pipe with room takes whole without waiting.
bool write_once_if_ready(int fd, std::string_view text, std::size_t& done) noexcept {
    pollfd ready{fd, POLLOUT, 0};
    int polled;
    // A zero timeout makes this a check only: the call never waits for room.
    while ((polled = ::poll(&ready, 1, 0)) == -1 && errno == EINTR) {
    }
    if (polled != 1 || (ready.revents & POLLOUT) == 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        // When poll itself failed, its errno is kept. Otherwise an error or hang-up on the
        // descriptor becomes EPIPE, and "no room yet" becomes EAGAIN.
        if (polled != -1) errno = (ready.revents & (POLLERR | POLLHUP)) != 0 ? EPIPE : EAGAIN;
        return fail(win32::errno_context::pipe_write);
    }
    // Example: 10000 bytes with a PIPE_BUF of 4096 write at most 4096, then fail with EAGAIN and
    // done 4096, so write_waiting_at_most can go on from there.
    const std::size_t size = std::min<std::size_t>(text.size(), PIPE_BUF);
    ssize_t n;
    while ((n = ::write(fd, text.data(), size)) == -1 && errno == EINTR) {
    }
    if (n < 0) return fail(win32::errno_context::pipe_write);
    done = static_cast<std::size_t>(n);
    if (done < text.size()) {
        errno = EAGAIN;
        return fail(win32::errno_context::pipe_write);
    }
    return true;
}

// write_without_waiting, telling in `done` how much of `text` was written, also on failure.
bool write_now(int fd, std::string_view text, std::size_t& done) noexcept {
    done = 0;
    struct stat status{};
    if (::fstat(fd, &status) != 0) return fail();
    // MSG_DONTWAIT and MSG_NOSIGNAL make this one send non-blocking and free of SIGPIPE without
    // changing the socket's flags, which other users of the socket share. A full buffer ends the
    // loop with EAGAIN and `done` partial.
    if (S_ISSOCK(status.st_mode)) {
        while (done < text.size()) {
            const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
            } else if (errno != EINTR) {
                return fail(win32::errno_context::pipe_write);
            }
        }
        return true;
    }
    // Files and disks take a write without anyone reading: they never wait long.
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) return write_fully(fd, text.data(), text.size(), done);
    // A pipe, a terminal (its output suspended by Ctrl-S or a stalled session) and any other device
    // can wait for ever. Opening the file again through /proc makes a description of this call's
    // own; O_NONBLOCK on it cannot change how anyone else writes, and O_NOCTTY keeps a terminal from
    // becoming the process's controlling one. A pipe without a reader: ENXIO.
    char path[32];
    // 32 bytes hold "/proc/self/fd/" plus any int and the terminating null.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // Declared before `own`, so `own` is closed first and the signal mask is restored only after
    // the descriptor is closed.
    const write_signals_held held;
    const unique_fd own(::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!own.valid()) {
        // A non-blocking write-only open of a FIFO that has no reader fails with ENXIO, which is
        // reported as a pipe-write failure.
        if (errno == ENXIO) return fail(win32::errno_context::pipe_write);
        // Refused (a pipe another account made, a process no longer dumpable): written only as far
        // as it takes without waiting.
        return write_once_if_ready(fd, text, done);
    }
    // `own` is non-blocking, so a full pipe or a suspended terminal ends write_fully with EAGAIN,
    // and `done` tells how far the write got.
    return write_fully(own.get(), text.data(), text.size(), done);
}

}  // namespace

bool write_without_waiting(int fd, std::string_view text) noexcept {
    std::size_t done = 0;
    // How much was written is dropped; a partial write shows only as false with EAGAIN as the
    // cause.
    return write_now(fd, text, done);
}

bool write_waiting_at_most(int fd, std::string_view text, std::chrono::milliseconds bound) noexcept {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::size_t written = 0;
    bool room_shown = false;
    for (;;) {
        std::size_t done = 0;
        // Each round writes only the part not yet written, since write_now reports its progress in
        // `done` even when it fails.
        if (write_now(fd, text.substr(written), done)) return true;
        written += done;
        // Only the no-room errors are worth waiting for. Any other failure returns at once, with
        // the last error already set by write_now.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A descriptor that shows room and then takes nothing must not make this loop spin.
        if (room_shown && done == 0) ::poll(nullptr, 0, 10);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The deadline is checked after at least one attempt, so a zero bound still tries the
        // write once.
        if (left.count() <= 0) {
            errno = EAGAIN;
            return fail(win32::errno_context::pipe_write);
        }
        // A suspended terminal and a full pipe show no room until they have some.
        pollfd room{fd, POLLOUT, 0};
        // The wait is cut into slices of at most 100 ms. Example: with a bound of 250 ms and a
        // full pipe, the waits are 100, 100 and 50 ms, each followed by another attempt, and then
        // the call fails with EAGAIN.
        const auto slice = std::min<std::chrono::milliseconds::rep>(left.count(), 100);
        room_shown = ::poll(&room, 1, static_cast<int>(slice)) == 1;
    }
}

bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset, std::size_t& done) noexcept {
    done = 0;
    const auto* in = static_cast<const char*>(data);
    while (done < size) {
        const std::uint64_t at = offset + done;
        // A position that off_t cannot hold fails with EFBIG; `done` then counts the bytes already
        // written.
        if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            errno = EFBIG;
            return fail();
        }
        const ssize_t n = ::pwrite(fd, in + done, size - done, static_cast<off_t>(at));
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            return fail();
        }
    }
    return true;
}

bool truncate_file(int fd, std::uint64_t size) noexcept {
    // A length that off_t cannot represent fails with EFBIG instead of being cast to a negative
    // size.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return fail();
    }
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (errno != EINTR) return fail();
    }
    return true;
}

bool seek(int fd, std::int64_t offset, seek_origin origin, std::int64_t& position) noexcept {
    const int whence = origin == seek_origin::begin ? SEEK_SET : origin == seek_origin::current ? SEEK_CUR : SEEK_END;
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), whence);
    // On failure `position` is left untouched.
    if (result == static_cast<off_t>(-1)) return fail();
    position = result;
    return true;
}

bool sync(int fd) noexcept { return ::fsync(fd) == 0 || fail(); }

bool rename_path(const std::string& from, const std::string& to) noexcept {
    return ::rename(from.c_str(), to.c_str()) == 0 || fail();
}

bool delete_file(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0 || fail(); }

bool make_directory(const std::string& path, unsigned mode) noexcept {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || fail(win32::errno_context::directory);
}

bool remove_directory(const std::string& path) noexcept {
    return ::rmdir(path.c_str()) == 0 || fail(win32::errno_context::directory);
}

bool change_mode(const std::string& path, unsigned mode) noexcept {
    // chmod follows a symlink and changes the target's mode.
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 || fail();
}

bool set_times(const std::string& path, std::int64_t seconds, std::int64_t nanoseconds) noexcept {
    // The access time and the modification time are set to the same instant.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(nanoseconds)},
                                      {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself rather than those of its target.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || fail();
}

bool list_directory(const std::string& path, const entry_visitor& visit) {
    const unique_fd dir = open_directory(path);
    // `dir` is closed when this returns; the other overload works on a duplicate of it.
    if (!dir) return false;
    return list_directory(dir.get(), visit);
}

bool list_directory(int dir_fd, const entry_visitor& visit) {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate of the caller's.
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3);
    if (own == -1) return fail();
    DIR* const stream = ::fdopendir(own);
    if (stream == nullptr) {
        // errno is saved because close_owned may overwrite it before fail records it.
        const int saved = errno;
        close_owned(own);
        errno = saved;
        return fail();
    }
    // The duplicate shares its position with the caller's descriptor: start from the beginning.
    ::rewinddir(stream);
    // Closing the stream also closes the duplicate, on every return from the loop.
    struct closer {
        DIR* stream;
        ~closer() { ::closedir(stream); }
    } close_stream{stream};
    for (;;) {
        // readdir returns null both at the end and on an error; only a changed errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) return errno == 0 || fail();
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        entry_kind kind;
        switch (entry->d_type) {
            case DT_REG: kind = entry_kind::regular; break;
            case DT_DIR: kind = entry_kind::directory; break;
            case DT_LNK: kind = entry_kind::symlink; break;
            case DT_UNKNOWN: {
                struct stat st {};
                // Some file systems leave d_type unknown, so the kind is read without following
                // links. An entry that disappeared meanwhile is skipped.
                if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                kind = entry_kind_of(st.st_mode);
                break;
            }
            default: kind = entry_kind::other; break;
        }
        // A visitor that returns false ends the listing, and the call still reports success.
        if (!visit(name, kind)) return true;
    }
}

std::string temp_directory() {
    const char* value = std::getenv("TMPDIR");
    // TMPDIR is used only when it is absolute; otherwise the system default P_tmpdir applies.
    std::string dir = value != nullptr && value[0] == '/' ? value : P_tmpdir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Trailing slashes are trimmed, then exactly one is added. Example: "/tmp//" gives "/tmp/",
    // and "/" stays "/".
    if (dir.back() != '/') dir.push_back('/');
    return dir;
}

bool replace_file(const std::string& path, const void* data, std::size_t size, const replace_options& options) {
    struct stat old {};
    bool has_old = ::lstat(path.c_str(), &old) == 0;
    // With refuse_symlink set, a link at the path fails with ELOOP. Otherwise the target's mode is
    // copied, but the rename below replaces the link itself with a regular file.
    if (has_old && S_ISLNK(old.st_mode)) {
        if (options.refuse_symlink) {
            errno = ELOOP;
            return fail();
        }
        has_old = ::stat(path.c_str(), &old) == 0;
    }
    // An existing file keeps its permission bits (for example 0640). A new file gets
    // options.new_mode.
    const mode_t mode = has_old ? (old.st_mode & 07777) : static_cast<mode_t>(options.new_mode);

    std::string temp = options.temp_path;
    int raw;
    if (temp.empty()) {
        // The temporary file sits next to `path`, so the rename stays within one file system.
        // mkostemp fills in the X suffix and creates the file exclusively.
        temp = path + '.' + std::string(replace_temporary_random_length, 'X');
        raw = ::mkostemp(temp.data(), O_CLOEXEC);
    } else {
        // A leftover temporary file at a fixed name is removed first. O_EXCL with O_NOFOLLOW then
        // refuses any name that reappears in between.
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail();
        raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (raw == -1) return fail();
    unique_fd fd(raw);
    // Closes and removes the temporary file, then puts back the given error, since unlink may have
    // changed errno.
    const auto failed = [&](int error_number) {
        fd.reset();
        ::unlink(temp.c_str());
        errno = error_number;
        return fail();
    };
    // The mode is set explicitly, because the create call gave the file 0600 reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0) return failed(errno);
    // The owner is changed only when running as root and when the old file's owner or group
    // differs from the current effective ids.
    if (options.keep_owner && has_old && ::geteuid() == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
        return failed(errno);
    }
    std::size_t written = 0;
    // Data reaches the disk before the rename, so the name never points at a file that is only
    // partly stored.
    if (!write_fully(fd.get(), data, size, written) || ::fsync(fd.get()) != 0) return failed(errno);
    // release hands over ownership, so the descriptor is not closed a second time; close can
    // report a delayed write error.
    if (::close(fd.release()) != 0) return failed(errno);
    if (options.before_rename) {
        // The hook's nonzero result is taken as an errno: the replacement is abandoned and the
        // temporary file removed.
        if (const int injected = options.before_rename(); injected != 0) return failed(injected);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    // The rename is durable only once the directory entry is; a failure there leaves the new file
    // in place, so it is not reported as a failed write.
    const std::size_t slash = path.rfind('/');
    // Example: "a.txt" gives ".", "/a" gives "/", and "/var/x/a" gives "/var/x".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) ::fsync(dir_fd.get());
    return true;
}

// A convenience form: all other replace_options keep their defaults.
bool replace_file(const std::string& path, const void* data, std::size_t size, unsigned new_mode) {
    replace_options options;
    options.new_mode = new_mode;
    return replace_file(path, data, size, options);
}

}  // namespace platform
