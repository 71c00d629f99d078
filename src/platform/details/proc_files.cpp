#include "platform/details/proc_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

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

std::string read_cgroup2_group(int directory, const char* path) {
    const std::string groups = read_small_file(directory, path);
    for (std::size_t start = 0; start < groups.size();) {
        const std::size_t end = std::min(groups.find('\n', start), groups.size());
        if (groups.compare(start, 3, "0::") == 0) return groups.substr(start + 3, end - start - 3);
        start = end + 1;
    }
    return {};
}

bool parse_run_group_name(const char* name, pid_t& owner, std::uint64_t& start_time) noexcept {
    unsigned long long start = 0;
    unsigned number = 0;
    char rest = 0;
    start_time = 0;
    if (std::sscanf(name, "ulvo-%d-%llu-%u%c", &owner, &start, &number, &rest) == 3) {
        start_time = start;
        return owner > 0 && start > 0;
    }
    return std::sscanf(name, "ulvo-%d-%u%c", &owner, &number, &rest) == 2 && owner > 0;
}

namespace {

struct task_entry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::uint32_t uid = 0;
    std::uint64_t threads = 1;
    bool ended = false;  // a zombie: still counted against the limit until it is reaped
};

// A process that may hold runs: this process, or one of another account that runs the same
// program file as this process (a file of root's that the worker can neither run as another
// account nor replace), with its session.
struct service_entry {
    pid_t pid = 0;
    bool service = false;
    pid_t session = -1;
};

pid_t session_of(int proc, pid_t pid) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    process_stat stat;
    return read_process_stat(proc, path, stat) ? stat.session : -1;
}

bool same_program(int proc, pid_t pid, const struct stat& own) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/exe", static_cast<int>(pid));
    struct stat program {};
    return ::fstatat(proc, path, &program, 0) == 0 && program.st_dev == own.st_dev && program.st_ino == own.st_ino;
}

// The service whose run group holds `pid`, from the group's name "ulvo-<pid of the service>-..."
// that the service gave it: a group of root's that the worker can neither leave nor make, so its
// orphans, which the kernel hands to init where runs have groups, are still known. 0: none.
pid_t run_group_owner(int proc, pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/cgroup", static_cast<int>(pid));
    const std::string group = read_cgroup2_group(proc, path);
    const std::size_t name = group.rfind('/');
    pid_t owner = 0;
    std::uint64_t start_time = 0;
    if (name == std::string::npos || !parse_run_group_name(group.c_str() + name + 1, owner, start_time)) return 0;
    return owner;
}

// Every process's parent, real user and thread count, sorted by pid; what ended meanwhile is left out.
bool list_tasks(int proc, std::vector<task_entry>& entries) {
    std::vector<pid_t> pids;
    if (!numbered_entries(proc, pids)) return false;
    entries.reserve(pids.size());
    for (const pid_t pid : pids) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
        char status[4096];
        unsigned long long uid = 0;
        unsigned long long parent = 0;
        unsigned long long threads = 0;
        if (!read_small(proc, path, status, sizeof status) || !status_number(status, "Uid", uid) ||
            !status_number(status, "PPid", parent)) {
            continue;
        }
        task_entry entry;
        entry.pid = pid;
        entry.parent = static_cast<pid_t>(parent);
        entry.uid = static_cast<std::uint32_t>(uid);
        if (status_number(status, "Threads", threads) && threads > 0) entry.threads = threads;
        const char* state = std::strstr(status, "\nState:");
        if (state != nullptr) {
            state += 7;
            while (*state == ' ' || *state == '\t') ++state;
            entry.ended = *state == 'Z' || *state == 'X';
        }
        entries.push_back(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const task_entry& a, const task_entry& b) { return a.pid < b.pid; });
    return true;
}

}  // namespace

bool count_account_tasks(std::uint32_t uid, account_tasks& tasks) {
    const int proc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (proc < 0) return false;
    std::vector<task_entry> entries;
    if (!list_tasks(proc, entries)) {
        const int error = errno;
        ::close(proc);
        errno = error;
        return false;
    }
    const auto find = [&entries](pid_t pid) -> const task_entry* {
        const auto at = std::lower_bound(entries.begin(), entries.end(), pid,
                                         [](const task_entry& e, pid_t value) { return e.pid < value; });
        return at != entries.end() && at->pid == pid ? &*at : nullptr;
    };
    const pid_t self = ::getpid();
    struct stat own {};
    const bool own_known = ::stat("/proc/self/exe", &own) == 0;
    std::vector<service_entry> services;
    const auto service_of = [&](pid_t pid) -> service_entry& {
        for (service_entry& known : services) {
            if (known.pid == pid) return known;
        }
        service_entry entry;
        entry.pid = pid;
        entry.service = pid == self || (own_known && same_program(proc, pid, own));
        if (entry.service) entry.session = pid == self ? ::getsid(0) : session_of(proc, pid);
        services.push_back(entry);
        return services.back();
    };
    std::map<pid_t, pid_t> sessions;  // of the processes just below a service
    std::vector<pid_t> others_with_runs;
    // The service whose run `task` belongs to, by parentage; 0: none.
    const auto service_by_parentage = [&](const task_entry& task) -> pid_t {
        const task_entry* below = &task;
        const task_entry* above = nullptr;
        // The listing is not one instant, so a loop of parents is not ruled out: the walk is bounded.
        for (std::size_t step = 0; step < entries.size(); ++step) {
            above = find(below->parent);
            if (above == nullptr || above->pid == self || above->uid != uid) break;
            below = above;
        }
        if (above == nullptr || (above->pid != self && above->uid == uid)) return 0;
        const service_entry& service = service_of(above->pid);
        if (!service.service) return 0;
        const auto known = sessions.find(below->pid);
        const pid_t session = known != sessions.end() ? known->second : session_of(proc, below->pid);
        sessions.emplace(below->pid, session);
        return session < 0 || session == service.session ? 0 : service.pid;
    };
    account_tasks counted;
    for (const task_entry& task : entries) {
        if (task.uid != uid) continue;
        counted.total += task.threads;
        // A service that runs as the account itself counts its own tasks as the account's others.
        if (task.pid == self) continue;
        pid_t service = service_by_parentage(task);
        if (service == 0) service = run_group_owner(proc, task.pid);
        if (service == 0) continue;
        counted.in_runs += task.threads;
        // A run whose processes have all ended is no longer alive, though the kernel still counts them.
        if (service != self && !task.ended && std::find(others_with_runs.begin(), others_with_runs.end(), service) == others_with_runs.end()) {
            others_with_runs.push_back(service);
        }
    }
    ::close(proc);
    counted.other_services_with_runs = others_with_runs.size();
    tasks = counted;
    return true;
}

}  // namespace platform::details
