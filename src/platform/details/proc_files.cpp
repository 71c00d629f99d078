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
#include <utility>

#include "platform/details/swept_runs.h"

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

// The number at `index` (0 the first) after "<key>:" at the start of a line of a status file.
bool status_number(const char* text, const char* key, unsigned long long& value, int index = 0) noexcept {
    const std::size_t length = std::strlen(key);
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (std::strncmp(line, key, length) == 0 && line[length] == ':') {
            const char* at = line + length + 1;
            for (int i = 0; i <= index; ++i) {
                char* end = nullptr;
                value = std::strtoull(at, &end, 10);
                if (end == at) return false;
                at = end;
            }
            return true;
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

namespace {

// The "Uid:" line's field `index` (0 real, 1 effective) in the status file at `path`.
bool read_uid(int directory, const char* path, int index, std::uint32_t& uid) noexcept {
    char status[4096];
    unsigned long long value = 0;
    if (!read_small(directory, path, status, sizeof status)) return false;
    if (!status_number(status, "Uid", value, index) || value > 0xFFFFFFFFull) {
        errno = EINVAL;
        return false;
    }
    uid = static_cast<std::uint32_t>(value);
    return true;
}

}  // namespace

bool read_real_uid(int directory, const char* path, std::uint32_t& uid) noexcept {
    return read_uid(directory, path, 0, uid);
}

bool read_effective_uid(int directory, const char* path, std::uint32_t& uid) noexcept {
    return read_uid(directory, path, 1, uid);
}

pid_t last_pid_handed_out(int proc) noexcept {
    char text[24] = {};
    const int fd = ::openat(proc, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text || value < 0 ? -1 : static_cast<pid_t>(value);
}

void visit_pids_handed_out_since(int proc, pid_t since, const std::function<void(pid_t)>& visit) {
    if (since < 0) return;
    const std::string limit_text = read_small_file(proc, "sys/kernel/pid_max");
    const long limit = std::strtol(limit_text.c_str(), nullptr, 10);
    if (limit <= 1) return;
    for (pid_t from = since, to = last_pid_handed_out(proc); to >= 0 && to != from;
         from = to, to = last_pid_handed_out(proc)) {
        // At most one cycle: more than that between two reads would be numbers no look could hold.
        long steps = 0;
        for (pid_t pid = from; pid != to && steps < limit; ++steps) {
            pid = pid + 1 >= limit ? 1 : pid + 1;
            visit(pid);
        }
    }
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
// account nor replace) or that holds a record of a run it started (a service of another program
// file), with its session, and, read once a run group names it, its start time and its group.
struct service_entry {
    pid_t pid = 0;
    bool service = false;
    pid_t session = -1;
    bool details_read = false;
    std::uint64_t start_time = 0;
    std::string group;
};

bool same_program(int proc, pid_t pid, const struct stat& own) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/exe", static_cast<int>(pid));
    struct stat program {};
    return ::fstatat(proc, path, &program, 0) == 0 && program.st_dev == own.st_dev && program.st_ino == own.st_ino;
}

// Whether `pid` holds open a directory of run records (see swept_runs.h) with a record of a run of
// `uid` that it started and has not reaped: a service, whatever program file it runs (another
// tree's, or one replaced since it started). Only the holder's account writes there, and the
// record names a child of the holder by its start time, so no process of `uid` passes for one.
bool holds_a_run_record(int proc, pid_t pid, std::uint32_t uid) {
    std::uint32_t owner = 0;
    char path[48];
    std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
    if (!read_effective_uid(proc, path, owner) || owner == uid) return false;
    std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
    const int descriptors = ::openat(proc, path, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (descriptors < 0) return false;
    std::vector<pid_t> numbers;
    const bool listed = numbered_entries(descriptors, numbers);
    ::close(descriptors);
    if (!listed) return false;
    // A service holds its record directory under a few descriptors; other directories are looked
    // at a few at a time at most.
    constexpr std::size_t most_directories = 16;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const pid_t number : numbers) {
        std::snprintf(path, sizeof path, "%d/fd/%d", static_cast<int>(pid), static_cast<int>(number));
        struct stat directory {};
        if (::fstatat(proc, path, &directory, 0) != 0 || !S_ISDIR(directory.st_mode) || directory.st_uid != owner ||
            (directory.st_mode & 022) != 0) {
            continue;
        }
        const std::pair<dev_t, ino_t> id{directory.st_dev, directory.st_ino};
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        if (seen.size() == most_directories) break;
        seen.push_back(id);
        const int runs = ::openat(proc, path, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        if (runs < 0) continue;
        const bool found = records_a_run_of(proc, runs, pid, owner, uid);
        ::close(runs);
        if (found) return true;
    }
    return false;
}

// Whether `pid` has left /proc: it was reaped, so the kernel no longer counts it.
bool gone(int proc, pid_t pid) noexcept {
    char path[16];
    std::snprintf(path, sizeof path, "%d", static_cast<int>(pid));
    struct stat entry {};
    return ::fstatat(proc, path, &entry, 0) != 0 && errno == ENOENT;
}

// The real user and parent of `pid` as they are now; false when it cannot be read.
bool read_task(int proc, pid_t pid, std::uint32_t& uid, pid_t& parent) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
    char status[4096];
    unsigned long long real = 0;
    unsigned long long above = 0;
    if (!read_small(proc, path, status, sizeof status) || !status_number(status, "Uid", real) ||
        !status_number(status, "PPid", above)) {
        return false;
    }
    uid = static_cast<std::uint32_t>(real);
    parent = static_cast<pid_t>(above);
    return true;
}

// The run group's name and the group it lies in, from a cgroup2 group path; false when the last
// step is no run group's name.
bool split_run_group(const std::string& group, std::string& parent, pid_t& owner, std::uint64_t& start_time) {
    const std::size_t name = group.rfind('/');
    if (name == std::string::npos || !parse_run_group_name(group.c_str() + name + 1, owner, start_time)) return false;
    parent = name == 0 ? "/" : group.substr(0, name);
    return true;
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

// Which service's run each task of one account belongs to. The listing is not one instant: a
// process may end, and its children move to another parent, while it is read, so a mark that
// cannot be read is looked at again as it is now, and a task that has left /proc meanwhile is
// not counted at all (the kernel no longer counts it either).
class run_marks {
public:
    // A task's service: 0 when it is no run's, `vanished` when it left /proc meanwhile.
    static constexpr pid_t vanished = -1;

    run_marks(int proc, std::uint32_t uid, const std::vector<task_entry>& entries) : proc_(proc), uid_(uid), entries_(entries) {
        own_known_ = ::stat("/proc/self/exe", &own_) == 0;
    }

    // By parentage: walking up from the task, the nearest process outside the account (or this
    // process) is a service, and the process below it on that path is outside the service's
    // session. The walk goes by the listing; where a process on the path is missing from it, it
    // goes again by /proc as it is now.
    pid_t by_parentage(const task_entry& task) {
        pid_t found = walk(task, false);
        for (int again = 0; found == look_again && again < 3; ++again) found = walk(task, true);
        return found == look_again ? 0 : found;
    }

    // By the run group the task is in: a group of root's that the worker can neither leave nor
    // make, named after a live service, beside that service's own group, where it makes them.
    pid_t by_group(const task_entry& task) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/cgroup", static_cast<int>(task.pid));
        const std::string group = read_cgroup2_group(proc_, path);
        if (group.empty()) return gone(proc_, task.pid) ? vanished : 0;
        std::string parent;
        pid_t owner = 0;
        std::uint64_t made_by = 0;
        if (!split_run_group(group, parent, owner, made_by)) return 0;
        const task_entry* holder = find(owner);
        // The service lives (as it did when the listing was taken) and is not of the account
        // itself, whose processes could run this program too.
        if (holder == nullptr || holder->ended || (owner != self_ && holder->uid == uid_)) return 0;
        service_entry& service = service_of(owner);
        if (!service.service && !holds_group_files(owner, group)) return 0;
        if (!service.details_read) {
            service.details_read = true;
            char file[32];
            std::snprintf(file, sizeof file, "%d/stat", static_cast<int>(owner));
            process_stat stat;
            if (read_process_stat(proc_, file, stat)) service.start_time = stat.start_time;
            std::snprintf(file, sizeof file, "%d/cgroup", static_cast<int>(owner));
            service.group = read_cgroup2_group(proc_, file);
        }
        if (made_by != 0 && made_by != service.start_time) return 0;
        // A service makes its runs' groups in its own group, or, where it moved into a leaf
        // "service" of the group it owns, beside that leaf.
        const std::string leaf = parent == "/" ? "/service" : parent + "/service";
        if (service.group.empty() || (service.group != parent && service.group != leaf)) return 0;
        return owner;
    }

    // By session: a process of a run that has no parent in its run any more (its parent ended
    // while the count was taken) is still in a session that a run's process found by parentage
    // is in, which no other process of the account can join.
    pid_t by_session(const task_entry& task) {
        if (run_sessions_.empty()) return 0;
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(task.pid));
        process_stat stat;
        if (!read_process_stat(proc_, path, stat)) return gone(proc_, task.pid) ? vanished : 0;
        const auto known = run_sessions_.find(stat.session);
        return known == run_sessions_.end() ? 0 : known->second;
    }

    pid_t self() const noexcept { return self_; }

private:
    static constexpr pid_t look_again = -2;

    const task_entry* find(pid_t pid) const {
        const auto at = std::lower_bound(entries_.begin(), entries_.end(), pid,
                                         [](const task_entry& e, pid_t value) { return e.pid < value; });
        return at != entries_.end() && at->pid == pid ? &*at : nullptr;
    }

    // Whether `owner` holds open a file of the run group `group` (its cgroup.kill or
    // cgroup.events, which a service keeps from the group's making to its end): a service of
    // whatever program file. No process of the account makes a process of another account hold one.
    bool holds_group_files(pid_t owner, const std::string& group) {
        const auto known = held_groups_.find(group);
        if (known != held_groups_.end()) return known->second;
        bool held = false;
        char path[48];
        std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(owner));
        const int descriptors = ::openat(proc_, path, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        std::vector<pid_t> numbers;
        if (descriptors >= 0) {
            if (!numbered_entries(descriptors, numbers)) numbers.clear();
            ::close(descriptors);
        }
        const std::string kill = group + "/cgroup.kill";
        const std::string events = group + "/cgroup.events";
        const auto ends_with = [](const std::string& text, const std::string& end) {
            return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
        };
        std::string target(4096, '\0');
        for (const pid_t number : numbers) {
            std::snprintf(path, sizeof path, "%d/fd/%d", static_cast<int>(owner), static_cast<int>(number));
            const ssize_t length = ::readlinkat(proc_, path, target.data(), target.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) continue;
            const std::string link(target.data(), static_cast<std::size_t>(length));
            if (ends_with(link, kill) || ends_with(link, events)) {
                held = true;
                break;
            }
        }
        held_groups_.emplace(group, held);
        return held;
    }

    service_entry& service_of(pid_t pid) {
        for (service_entry& known : services_) {
            if (known.pid == pid) return known;
        }
        service_entry entry;
        entry.pid = pid;
        entry.service = pid == self_ || (own_known_ && same_program(proc_, pid, own_)) ||
                        holds_a_run_record(proc_, pid, uid_);
        if (entry.service) entry.session = pid == self_ ? ::getsid(0) : session_of(pid);
        services_.push_back(entry);
        return services_.back();
    }

    pid_t session_of(pid_t pid) const noexcept {
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        process_stat stat;
        return read_process_stat(proc_, path, stat) ? stat.session : -1;
    }

    // One walk up from `task`, by the listing or (`now`) by /proc; look_again when a process on
    // the path is missing from the listing, or left /proc during a walk by /proc.
    pid_t walk(const task_entry& task, bool now) {
        pid_t below = task.pid;
        pid_t parent = task.parent;
        if (now) {
            std::uint32_t uid = 0;
            if (!read_task(proc_, task.pid, uid, parent)) return gone(proc_, task.pid) ? vanished : 0;
        }
        bool reached = false;
        // A loop of parents is not ruled out (a pid handed out again): the walk is bounded.
        for (std::size_t step = 0; step <= entries_.size() && !reached; ++step) {
            std::uint32_t uid = 0;
            pid_t above = 0;
            if (now) {
                if (parent <= 0 || !read_task(proc_, parent, uid, above)) return parent <= 0 ? 0 : look_again;
            } else {
                const task_entry* entry = find(parent);
                if (entry == nullptr) return parent <= 0 ? 0 : look_again;
                uid = entry->uid;
                above = entry->parent;
            }
            reached = parent == self_ || uid != uid_;
            if (!reached) {
                below = parent;
                parent = above;
            }
        }
        if (!reached) return 0;
        const service_entry& service = service_of(parent);
        if (!service.service) return 0;
        const auto known = sessions_.find(below);
        const pid_t session = known != sessions_.end() ? known->second : session_of(below);
        if (session < 0) return gone(proc_, below) ? (below == task.pid ? vanished : look_again) : 0;
        sessions_.emplace(below, session);
        if (session == service.session) return 0;
        run_sessions_.emplace(session, service.pid);
        return service.pid;
    }

    int proc_;
    std::uint32_t uid_;
    const std::vector<task_entry>& entries_;
    pid_t self_ = ::getpid();
    struct stat own_ {};
    bool own_known_ = false;
    std::vector<service_entry> services_;
    std::map<pid_t, pid_t> sessions_;      // of the processes just below a service
    std::map<pid_t, pid_t> run_sessions_;  // a session a run's process is in, and its service
    std::map<std::string, bool> held_groups_;  // run groups, and whether their owner holds their files
};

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
    run_marks marks(proc, uid, entries);
    account_tasks counted;
    std::vector<pid_t> others_with_runs;
    const auto count = [&](const task_entry& task, pid_t service) {
        if (service == run_marks::vanished) return;
        counted.total += task.threads;
        if (service == 0) return;
        counted.in_runs += task.threads;
        // A run whose processes have all ended is no longer alive, though the kernel still counts them.
        if (service != marks.self() && !task.ended &&
            std::find(others_with_runs.begin(), others_with_runs.end(), service) == others_with_runs.end()) {
            others_with_runs.push_back(service);
        }
    };
    // The sessions of runs are known once every task's parentage has been read.
    std::vector<const task_entry*> unmarked;
    for (const task_entry& task : entries) {
        if (task.uid != uid) continue;
        // A service that runs as the account itself counts its own tasks as the account's others.
        if (task.pid == marks.self()) {
            count(task, 0);
            continue;
        }
        pid_t service = marks.by_parentage(task);
        if (service == 0) service = marks.by_group(task);
        if (service == 0) {
            unmarked.push_back(&task);
            continue;
        }
        count(task, service);
    }
    for (const task_entry* task : unmarked) count(*task, marks.by_session(*task));
    ::close(proc);
    counted.other_services_with_runs = others_with_runs.size();
    tasks = counted;
    return true;
}

}  // namespace platform::details
