#include "platform/service_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error_lib/last_error.h"
#include "error_lib/win32_error_codes.h"
#include "platform/details/ofd_lock.h"
#include "platform/details/proc_files.h"
#include "platform/files.h"

namespace platform {
namespace {

bool fail() noexcept {
    win32::set_last_error_from_errno(errno);
    return false;
}

bool fail_with(int error) noexcept {
    errno = error;
    return fail();
}

bool parse_field(const std::string& text, std::size_t& at, const char* key, std::uint64_t limit,
                 std::uint64_t& value) {
    const std::string prefix = std::string(key) + "=";
    if (text.compare(at, prefix.size(), prefix) != 0) return false;
    at += prefix.size();
    std::uint64_t number = 0;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const auto digit = static_cast<unsigned>(text[at] - '0');
        if (number > (limit - digit) / 10) return false;
        number = number * 10 + digit;
        ++at;
    }
    if (at == first || at >= text.size() || text[at] != '\n') return false;
    ++at;
    value = number;
    return true;
}

bool parse_field(const std::string& text, std::size_t& at, const char* key, std::uint32_t& value) {
    std::uint64_t number = 0;
    if (!parse_field(text, at, key, 0xFFFFFFFFull, number)) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// Field 22 of /proc/<pid>/stat (or /proc/self/stat for pid 0). ENOENT/ESRCH when the process is
// gone.
bool read_start_time(std::uint32_t pid, std::uint64_t& start_time) noexcept {
    char path[32];
    if (pid == 0) {
        std::snprintf(path, sizeof path, "/proc/self/stat");
    } else {
        std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    }
    details::process_stat stat;
    if (!details::read_process_stat(AT_FDCWD, path, stat)) return fail();
    // A zombie has ended; only its parent has yet to reap it.
    if (stat.state == 'Z' || stat.state == 'X') return fail_with(ESRCH);
    start_time = stat.start_time;
    return true;
}

}  // namespace

unique_fd acquire_service_lock(const std::string& lock_path) noexcept {
    unique_fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        fail();
        return fd;
    }
    // A lock file that others can open lets them hold a lock on it and so keep the service from
    // starting: it must be this account's and private to it.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        fail();
        return unique_fd();
    }
    if (st.st_uid != ::geteuid()) {
        fail_with(EACCES);
        return unique_fd();
    }
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        fail();
        return unique_fd();
    }
    if (st.st_gid != ::getegid() && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) {
        fail();
        return unique_fd();
    }
    if (const int error = details::try_write_lock(fd.get()); error != 0) {
        fd.reset();
        fail_with(error);
        if (error == EAGAIN) win32::set_last_error(win32::error_service_already_running);
        return unique_fd();
    }
    return fd;
}

std::string format_service_status(const service_status_record& record) {
    return "state=" + std::to_string(record.state) + "\npid=" + std::to_string(record.pid) +
           "\nstart_time=" + std::to_string(record.start_time) + "\n";
}

bool parse_service_status(const std::string& text, service_status_record& record) {
    std::size_t at = 0;
    service_status_record parsed;
    if (!parse_field(text, at, "state", parsed.state) || !parse_field(text, at, "pid", parsed.pid) ||
        !parse_field(text, at, "start_time", ~std::uint64_t{0}, parsed.start_time) || at != text.size()) {
        return fail_with(EINVAL);
    }
    record = parsed;
    return true;
}

bool write_service_status(const std::string& status_path, std::uint32_t state) {
    service_status_record record{state, static_cast<std::uint32_t>(::getpid()), 0};
    if (!read_start_time(0, record.start_time)) return false;
    const std::string text = format_service_status(record);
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

bool is_status_writer_alive(const service_status_record& record, bool& alive) noexcept {
    std::uint64_t start_time = 0;
    if (record.pid == 0) {
        alive = false;
        return true;
    }
    if (!read_start_time(record.pid, start_time)) {
        if (errno != ENOENT && errno != ESRCH) return false;
        alive = false;
        return true;
    }
    alive = start_time == record.start_time;
    return true;
}

}  // namespace platform
