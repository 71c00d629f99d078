#include "platform/details/swept_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/details/proc_files.h"
#include "platform/details/session_filter.h"

namespace platform::details {
namespace {

std::function<void(unsigned)>& sweep_look_hook() {
    static std::function<void(unsigned)> hook;
    return hook;
}

// A session a record holds: the leader's, and in a record of an earlier version further ones.
struct swept_session {
    pid_t session = 0;
    std::uint64_t start_time = 0;
};

struct run_record {
    pid_t leader = 0;
    std::uint64_t start_time = 0;
    std::uint32_t uid = 0;
    char boot[40] = {};
    unsigned filters = 0;  // seccomp filters every process of the run carries
    // The service's last sign of life (clock ticks after boot); 0: not recorded, no bound.
    std::uint64_t last_seen = 0;
    std::vector<swept_session> sessions;  // the leader's first
    // The control group the run was in; empty: not recorded, not a bound.
    std::string group;
};

// The line of a record that names the run's control group.
constexpr char group_key[] = "group ";

std::uint64_t ticks_per_second() noexcept {
    static const long hertz = ::sysconf(_SC_CLK_TCK);
    return hertz > 0 ? static_cast<std::uint64_t>(hertz) : 100;
}

// Clock ticks after boot, the clock of a process's start time.
std::uint64_t ticks_since_boot() noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * ticks_per_second() +
           static_cast<std::uint64_t>(now.tv_nsec) / (1000000000 / ticks_per_second());
}

// The service lived on for a while after its last sign of life was written (it is written about
// every tenth of a second, later on a loaded machine): what started that long after it may still
// be the run's.
std::uint64_t late_margin() noexcept { return ticks_per_second(); }

// The last field of a record's first line, the last sign of life, has this fixed width, so that it
// is rewritten in place by one write.
constexpr int last_seen_width = 20;

// This boot's id: a record of another boot (a runtime directory on disk) names no process.
bool read_boot_id(char (&id)[40]) noexcept {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, id, sizeof id - 1);
    ::close(fd);
    if (got <= 0) return false;
    id[got] = '\0';
    id[std::strcspn(id, "\n")] = '\0';
    return true;
}

// The first line holds the leader's start time, the account, the boot, the run's filters and the
// service's last sign of life (the two last missing in a record of an earlier version); each
// further line a session found in the run's tree and its start time.
bool read_record(int runs, const char* name, run_record& record) {
    int leader = 0;
    char extra = 0;
    if (std::sscanf(name, "%d%c", &leader, &extra) != 1 || leader <= 0) return false;
    const int fd = ::openat(runs, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    unsigned long long start_time = 0;
    unsigned uid = 0;
    unsigned filters = 0;
    unsigned long long last_seen = 0;
    const int fields =
        std::sscanf(text.c_str(), "%llu %u %39s %u %llu", &start_time, &uid, record.boot, &filters, &last_seen);
    if (fields < 3) return false;
    record.leader = leader;
    record.start_time = start_time;
    record.uid = uid;
    if (fields == 5) {
        record.filters = filters;
        record.last_seen = last_seen;
    }
    record.sessions.push_back({leader, start_time});
    for (std::size_t line = text.find('\n'); line != std::string::npos; line = text.find('\n', line + 1)) {
        const std::size_t end = std::min(text.find('\n', line + 1), text.size());
        if (text.compare(line + 1, sizeof group_key - 1, group_key) == 0) {
            record.group = text.substr(line + sizeof group_key, end - line - sizeof group_key);
            continue;
        }
        int session = 0;
        unsigned long long session_start = 0;
        if (std::sscanf(text.c_str() + line + 1, "%d %llu", &session, &session_start) == 2 && session > 0) {
            record.sessions.push_back({session, session_start});
        }
    }
    return true;
}

struct member {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t start_time = 0;
};

// The recorded sessions that are still the run's: the kernel reuses no pid while a session of that
// number exists, so a leader that runs with another start time means the recorded session has
// ended, and this one is another party's (a second instance's run under the same account).
std::vector<swept_session> sessions_still_the_runs(int proc, const run_record& record) {
    std::vector<swept_session> kept;
    for (const swept_session& session : record.sessions) {
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(session.session));
        process_stat leader;
        if (read_process_stat(proc, path, leader) && leader.start_time != session.start_time) continue;
        kept.push_back(session);
    }
    return kept;
}

// Whether a process that started after the service's last sign of life can be the run's: only
// when it carries the filters every process of the run carries.
bool carries_the_runs_filters(int proc, const run_record& record, pid_t pid) {
    if (record.filters == 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
    unsigned count = 0;
    bool counted = false;
    return read_filter_count(proc, path, count, counted) && count >= record.filters;
}

// Whether `pid` runs as the run's account and, where the record names the run's control group, in
// it. The run's processes cannot leave the group; another instance's run may have taken the
// session's number, with the same account and filters, but not the group.
bool in_the_runs_account(int proc, const run_record& record, pid_t pid) {
    char path[32];
    std::uint32_t uid = 0;
    std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
    if (!read_real_uid(proc, path, uid) || uid != record.uid) return false;
    if (record.group.empty()) return true;
    std::snprintf(path, sizeof path, "%d/cgroup", static_cast<int>(pid));
    return read_cgroup2_group(proc, path) == record.group;
}

// Whether the process found is still running: not ended, its pid not handed out again.
bool still_running(int proc, const member& found) {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(found.pid));
    process_stat stat;
    return read_process_stat(proc, path, stat) && stat.start_time == found.start_time && stat.state != 'Z' &&
           stat.state != 'X';
}

// One look at the run: its processes that still run, and the process groups that hold only them.
struct run_look {
    std::vector<member> members;  // sorted by pid
    // Groups in a recorded session where every process seen is the run's: signalled whole, so
    // that what the look did not see yet stops with the rest.
    std::vector<pid_t> whole_groups;
};

// The processes of the run that still run: those in one of `sessions` that started no earlier than
// it (and, after the service's last sign of life, only those that carry the run's filters), and
// every process below one of them that started no earlier than the run, as its account. Only the
// stat line is read of every process, the rest only of those it names: a look that takes less
// time leaves a tree that replaces itself less room on a loaded machine.
run_look look_at_run(int proc, const run_record& record, const std::vector<swept_session>& sessions) {
    run_look look;
    std::vector<pid_t> all;
    std::vector<member> candidates;
    std::vector<pid_t> mixed_groups;  // groups of a recorded session that hold another party's process
    const pid_t first = last_pid_handed_out(proc);
    if (::lseek(proc, 0, SEEK_SET) != 0 || !numbered_entries(proc, all)) return look;
    const auto consider = [&](pid_t pid) {
        char path[32];
        process_stat stat;
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        if (!read_process_stat(proc, path, stat) || stat.state == 'Z' || stat.state == 'X') return;
        const member found{pid, stat.parent, stat.group, stat.session, stat.start_time};
        const bool in_recorded_session = std::any_of(
            sessions.begin(), sessions.end(), [&found](const swept_session& s) { return s.session == found.session; });
        if (found.start_time < record.start_time) {
            if (in_recorded_session) mixed_groups.push_back(found.group);
            return;
        }
        const bool in_session =
            std::any_of(sessions.begin(), sessions.end(),
                        [&found](const swept_session& s) {
                            return s.session == found.session && found.start_time >= s.start_time;
                        }) &&
            in_the_runs_account(proc, record, pid) &&
            (record.last_seen == 0 || found.start_time <= record.last_seen + late_margin() ||
             carries_the_runs_filters(proc, record, pid));
        if (in_session) {
            look.members.push_back(found);
        } else if (!in_recorded_session || still_running(proc, found)) {
            if (in_recorded_session) mixed_groups.push_back(found.group);
            candidates.push_back(found);
        }
        // Else it ended during the look, its account or filters unread: it is nobody's, and keeps
        // no group from being signalled whole (the run's own processes end by the dozen a second).
    };
    for (const pid_t pid : all) consider(pid);
    // What started during the listing under a number it had passed.
    std::sort(all.begin(), all.end());
    visit_pids_handed_out_since(proc, first, [&](pid_t pid) {
        if (!std::binary_search(all.begin(), all.end(), pid)) consider(pid);
    });
    for (const member& m : look.members) {
        if (std::find(mixed_groups.begin(), mixed_groups.end(), m.group) == mixed_groups.end() &&
            std::find(look.whole_groups.begin(), look.whole_groups.end(), m.group) == look.whole_groups.end()) {
            look.whole_groups.push_back(m.group);
        }
    }
    // Below a member, in whatever session: a parent that still runs keeps what it started.
    for (bool added = true; added;) {
        added = false;
        for (member& candidate : candidates) {
            if (candidate.pid == 0) continue;
            const bool below = std::any_of(look.members.begin(), look.members.end(),
                                           [&candidate](const member& m) { return m.pid == candidate.parent; });
            if (!below) continue;
            if (in_the_runs_account(proc, record, candidate.pid)) {
                look.members.push_back(candidate);
                added = true;
            }
            candidate.pid = 0;
        }
    }
    std::sort(look.members.begin(), look.members.end(), [](const member& a, const member& b) { return a.pid < b.pid; });
    return look;
}

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

// Signals a member through a pidfd while it is still the process that was found: one that ended
// meanwhile is not mistaken for one that took its pid. With `whole_groups`, its process group too
// when it is one of them: through the pidfd where the kernel can (the group the member is in when
// the signal goes), else by the group's number, which the member, found in it a moment before,
// still holds unless it ended in that moment (the kernel hands a number out again only after all
// the others, not at once). True when the member was signalled.
bool signal_member(int proc, const member& found, int signal, const std::vector<pid_t>& whole_groups,
                   std::vector<pid_t>& groups_signalled) noexcept {
    const int pidfd = static_cast<int>(::pidfd_open(found.pid, 0));
    if (pidfd < 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(found.pid));
    process_stat stat;
    const bool same = read_process_stat(proc, path, stat) && stat.start_time == found.start_time;
    if (same) {
        ::pidfd_send_signal(pidfd, signal, nullptr, 0);
        const bool whole = std::find(whole_groups.begin(), whole_groups.end(), stat.group) != whole_groups.end();
        if (whole && stat.group > 0 &&
            std::find(groups_signalled.begin(), groups_signalled.end(), stat.group) == groups_signalled.end()) {
            groups_signalled.push_back(stat.group);
            if (::pidfd_send_signal(pidfd, signal, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) != 0 && errno == EINVAL) {
                ::kill(-stat.group, signal);
            }
        }
    }
    ::close(pidfd);
    return same;
}

bool same_pids(const std::vector<member>& a, const std::vector<member>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const member& x, const member& y) { return x.pid == y.pid; });
}

bool killed_already(const std::vector<member>& killed, const member& m) {
    return std::any_of(killed.begin(), killed.end(), [&m](const member& k) {
        return k.pid == m.pid && k.start_time == m.start_time;
    });
}

// Stops every member (and each group that holds only members), and kills them all once a look
// finds no new one, until a look finds none that was not killed: a killed process can start no
// other, and ends as soon as it leaves the kernel. There is no bound in time: a tree that keeps
// starting processes is stopped until it has none left to start them, however long a look takes.
unsigned end_run(int proc, const run_record& record) {
    const std::vector<swept_session> sessions = sessions_still_the_runs(proc, record);
    if (sessions.empty()) return 0;
    std::vector<member> before;
    std::vector<member> killed;
    for (unsigned looks = 0;; ++looks) {
        run_look look = look_at_run(proc, record, sessions);
        if (sweep_look_hook()) sweep_look_hook()(looks);
        if (std::all_of(look.members.begin(), look.members.end(),
                        [&killed](const member& m) { return killed_already(killed, m); })) {
            break;
        }
        std::vector<pid_t> groups_signalled;
        for (const member& m : look.members) signal_member(proc, m, SIGSTOP, look.whole_groups, groups_signalled);
        if (same_pids(look.members, before)) {
            groups_signalled.clear();
            for (const member& m : look.members) {
                // A member of a group killed whole a moment ago may be gone, and reaped, before its
                // own signal: stopped since the last look, it was still in that group.
                const bool signalled = signal_member(proc, m, SIGKILL, look.whole_groups, groups_signalled) ||
                                       std::find(groups_signalled.begin(), groups_signalled.end(), m.group) !=
                                           groups_signalled.end();
                if (signalled && !killed_already(killed, m)) killed.push_back(m);
            }
            before.clear();
            // Killed processes leave the session once their new parent reaps them.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        before.swap(look.members);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return static_cast<unsigned>(killed.size());
}

// A record's name is its leader's pid, and a record is a regular file: nothing else in the
// directory is this service's to remove.
bool is_record(int runs, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > 10 || name[0] == '0' || std::strspn(name, "0123456789") != length) return false;
    struct stat status {};
    return ::fstatat(runs, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

void set_sweep_look_hook(std::function<void(unsigned looks_before)> hook) { sweep_look_hook() = std::move(hook); }

int open_swept_runs(int parent, const std::string& directory, unsigned& ended) {
    ended = 0;
    const int at = parent < 0 ? AT_FDCWD : parent;
    const std::string name = parent < 0 ? directory : directory.substr(directory.rfind('/') + 1);
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int runs = ::openat(at, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (runs < 0) return -1;
    struct stat status {};
    if (::fstat(runs, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        ::close(runs);
        errno = EACCES;
        return -1;
    }
    const int listing = ::fcntl(runs, F_DUPFD_CLOEXEC, 3);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0) ::close(listing);
        return runs;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (is_record(runs, entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    char boot[40] = {};
    const bool booted = read_boot_id(boot);
    const int proc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    for (const std::string& name : names) {
        run_record record;
        if (proc >= 0 && booted && read_record(runs, name.c_str(), record) && std::strcmp(record.boot, boot) == 0) {
            ended += end_run(proc, record);
        }
        ::unlinkat(runs, name.c_str(), 0);
    }
    if (proc >= 0) ::close(proc);
    return runs;
}

bool record_swept_run(int runs, pid_t leader, std::uint32_t uid, unsigned filters) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(leader));
    process_stat stat;
    char boot[40] = {};
    if (!read_process_stat(AT_FDCWD, path, stat) || !read_boot_id(boot)) return false;
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
    char line[160];
    const int length = std::snprintf(line, sizeof line, "%llu %u %s %u %0*llu\n",
                                     static_cast<unsigned long long>(stat.start_time), uid, boot, filters,
                                     last_seen_width, static_cast<unsigned long long>(ticks_since_boot()));
    std::string text(line, static_cast<std::size_t>(length));
    // Only an account that can move no process between groups is bound to the group it runs in:
    // root's tree, or one of this service's own account, could leave it.
    if (uid != 0 && uid != ::geteuid()) {
        std::snprintf(path, sizeof path, "/proc/%d/cgroup", static_cast<int>(leader));
        const std::string group = read_cgroup2_group(AT_FDCWD, path);
        if (!group.empty() && group.find('\n') == std::string::npos) text += group_key + group + "\n";
    }
    const int fd = ::openat(runs, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const ssize_t done = ::write(fd, text.data(), text.size());
    const int error = done < 0 ? errno : ENOSPC;
    ::close(fd);
    if (done != static_cast<ssize_t>(text.size())) {
        ::unlinkat(runs, name, 0);
        errno = error;
        return false;
    }
    return true;
}

bool refresh_swept_run(int runs, pid_t leader) noexcept {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
    const int fd = ::openat(runs, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // The field ends the first line, which is short: read it to find where the field starts.
    char line[160];
    const ssize_t got = ::pread(fd, line, sizeof line - 1, 0);
    const char* end = got > 0 ? static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(got))) : nullptr;
    if (end == nullptr || end - line <= last_seen_width) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    char field[last_seen_width + 1];
    std::snprintf(field, sizeof field, "%0*llu", last_seen_width, static_cast<unsigned long long>(ticks_since_boot()));
    const ssize_t done = ::pwrite(fd, field, last_seen_width, end - line - last_seen_width);
    const int error = done < 0 ? errno : ENOSPC;
    ::close(fd);
    if (done != last_seen_width) {
        errno = error;
        return false;
    }
    return true;
}

void forget_swept_run(int runs, pid_t leader) noexcept {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
    ::unlinkat(runs, name, 0);
}

bool records_a_run_of(int proc, int runs, pid_t holder, std::uint32_t owner, std::uint32_t uid) {
    if (owner == uid) return false;
    struct stat status {};
    if (::fstat(runs, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != owner || (status.st_mode & 022) != 0) {
        return false;
    }
    std::vector<pid_t> leaders;
    if (::lseek(runs, 0, SEEK_SET) != 0 || !numbered_entries(runs, leaders)) return false;
    // A service runs a few runs at a time; a directory of many numbered files is no service's.
    constexpr std::size_t most_looked_at = 64;
    if (leaders.size() > most_looked_at) leaders.resize(most_looked_at);
    for (const pid_t leader : leaders) {
        char name[16];
        std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
        if (!is_record(runs, name) || ::fstatat(runs, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            status.st_uid != owner) {
            continue;
        }
        run_record record;
        if (!read_record(runs, name, record) || record.uid != uid) continue;
        char path[32];
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(leader));
        process_stat stat;
        if (read_process_stat(proc, path, stat) && stat.start_time == record.start_time && stat.parent == holder) {
            return true;
        }
    }
    return false;
}

}  // namespace platform::details
