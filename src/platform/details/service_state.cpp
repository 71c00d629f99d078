#include "platform/service_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "error_lib/last_error.h"
#include "platform/files.h"

namespace platform {
namespace {

constexpr std::uint32_t error_service_already_running = 1056;

bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

bool fail_with(int error) noexcept {
    errno = error;
    return fail();
}

// The whole file, for an OFD lock.
struct flock whole_file(short type) noexcept {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    lock.l_pid = 0;  // must be 0 for OFD locks
    return lock;
}

bool parse_field(const std::string& text, std::size_t& at, const char* key, std::uint32_t& value) {
    const std::string prefix = std::string(key) + "=";
    if (text.compare(at, prefix.size(), prefix) != 0) return false;
    at += prefix.size();
    std::uint64_t number = 0;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        number = number * 10 + static_cast<unsigned>(text[at] - '0');
        if (number > 0xFFFFFFFFull) return false;
        ++at;
    }
    if (at == first || at >= text.size() || text[at] != '\n') return false;
    ++at;
    value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace

unique_fd acquire_service_lock(const std::string& lock_path) noexcept {
    unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        fail();
        return fd;
    }
    struct flock lock = whole_file(F_WRLCK);
    int rc;
    do {
        rc = ::fcntl(fd.get(), F_OFD_SETLK, &lock);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) {
        // EACCES and EAGAIN both mean that another description holds it.
        const bool taken = errno == EACCES || errno == EAGAIN;
        fd.reset();
        fail_with(taken ? EAGAIN : errno);
        if (taken) win32::set_last_error(error_service_already_running);
        return unique_fd();
    }
    return fd;
}

bool is_service_lock_held(const std::string& lock_path, bool& held) noexcept {
    const unique_fd fd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) return fail();
        held = false;
        return true;
    }
    // Asks whether a write lock could be placed; nothing is taken, so the holder is undisturbed.
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return fail();
    held = lock.l_type != F_UNLCK;
    return true;
}

std::string format_service_status(const service_status_record& record) {
    return "state=" + std::to_string(record.state) + "\npid=" + std::to_string(record.pid) + "\n";
}

bool parse_service_status(const std::string& text, service_status_record& record) {
    std::size_t at = 0;
    service_status_record parsed;
    if (!parse_field(text, at, "state", parsed.state) || !parse_field(text, at, "pid", parsed.pid) ||
        at != text.size()) {
        return fail_with(EINVAL);
    }
    record = parsed;
    return true;
}

bool write_service_status(const std::string& status_path, std::uint32_t state) {
    const std::string text = format_service_status({state, static_cast<std::uint32_t>(::getpid())});
    return replace_file(status_path, text.data(), text.size(), 0644);
}

bool read_service_status(const std::string& status_path, bool& exists, service_status_record& record) {
    const unique_fd fd(::open(status_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT) return fail();
        exists = false;
        return true;
    }
    // The record is a few dozen bytes; more than this is not a status file.
    char buffer[128];
    std::size_t done = 0;
    if (!read_fully(fd.get(), buffer, sizeof buffer, done)) return false;
    if (done == sizeof buffer) return fail_with(EINVAL);
    exists = true;
    return parse_service_status(std::string(buffer, done), record);
}

}  // namespace platform
