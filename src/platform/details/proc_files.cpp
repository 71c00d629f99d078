#include "platform/details/proc_files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::details {
namespace {

// A small file read whole into `buffer` (NUL-terminated); false with errno when it cannot be read.
bool read_small(int directory, const char* path, char* buffer, std::size_t size) noexcept {
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size - 1) {
        const ssize_t got = ::read(fd, buffer + done, size - 1 - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    buffer[done] = '\0';
    return true;
}

// The first number after "<key>:" at the start of a line of a status file.
bool status_number(const char* text, const char* key, unsigned long long& value) noexcept {
    const std::size_t length = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, key, length) == 0 && line[length] == ':') {
            char* end = nullptr;
            value = std::strtoull(line + length + 1, &end, 10);
            return end != line + length + 1;
        }
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    return false;
}

}  // namespace

std::string read_small_file(int directory, const char* path) {
    const int fd = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

bool parse_process_stat(const char* text, process_stat& stat) noexcept {
    const char* at = std::strrchr(text, ')');
    if (at == nullptr) return false;
    int parent = 0;
    int group = 0;
    int session = 0;
    char state = 0;
    int used = 0;
    if (std::sscanf(at + 1, " %c %d %d %d%n", &state, &parent, &group, &session, &used) != 4) return false;
    at += 1 + used;
    // Fields 7 to 21 lie between the session and the start time (field 22).
    for (int field = 7; field <= 21; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
    }
    while (*at == ' ') ++at;
    if (*at < '0' || *at > '9') return false;
    std::uint64_t start_time = 0;
    for (; *at >= '0' && *at <= '9'; ++at) start_time = start_time * 10 + static_cast<unsigned>(*at - '0');
    stat.state = state;
    stat.parent = parent;
    stat.group = group;
    stat.session = session;
    stat.start_time = start_time;
    return true;
}

bool read_process_stat(int directory, const char* path, process_stat& stat) noexcept {
    // Every field up to the start time fits: the command name is at most 64 bytes.
    char text[1024];
    if (!read_small(directory, path, text, sizeof text)) return false;
    // A process that ended between the open and the read leaves nothing to read.
    if (text[0] == '\0') {
        errno = ESRCH;
        return false;
    }
    if (!parse_process_stat(text, stat)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool read_real_uid(int directory, const char* path, std::uint32_t& uid) noexcept {
    char status[4096];
    unsigned long long value = 0;
    if (!read_small(directory, path, status, sizeof status)) return false;
    if (!status_number(status, "Uid", value) || value > 0xFFFFFFFFull) {
        errno = EINVAL;
        return false;
    }
    uid = static_cast<std::uint32_t>(value);
    return true;
}

bool numbered_entries(int directory, std::vector<pid_t>& numbers) {
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            const char* record = buffer + at;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            const char* name = record + 19;
            if (name[0] >= '1' && name[0] <= '9') numbers.push_back(static_cast<pid_t>(std::atol(name)));
            at += length;
        }
    }
}

bool count_user_tasks(std::uint32_t uid, std::uint64_t& tasks) {
    const int proc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (proc < 0) return false;
    std::vector<pid_t> pids;
    const bool listed = numbered_entries(proc, pids);
    const int error = errno;
    std::uint64_t count = 0;
    for (const pid_t pid : pids) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
        char status[4096];
        unsigned long long real_uid = 0;
        unsigned long long threads = 0;
        // A process that ended meanwhile counts no more.
        if (read_small(proc, path, status, sizeof status) && status_number(status, "Uid", real_uid) &&
            real_uid == uid) {
            count += status_number(status, "Threads", threads) && threads > 0 ? threads : 1;
        }
    }
    ::close(proc);
    if (!listed) {
        errno = error;
        return false;
    }
    tasks = count;
    return true;
}

}  // namespace platform::details
