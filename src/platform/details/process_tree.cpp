#include "platform/details/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "error_lib/last_error.h"

namespace platform::details {
namespace {

using clock = std::chrono::steady_clock;

// How often ended orphans are looked for while a tree can leave them.
constexpr std::chrono::milliseconds reap_period{100};

// Rounds of stopping after which the sweep kills what it found even if some of it is not seen
// stopped yet (a process in an uninterruptible wait shows no stop until it leaves it).
constexpr int max_stop_rounds = 20;

bool fail(int error) noexcept {
    errno = error;
    win32::set_last_error_from_errno(error);
    return false;
}

void close_if_open(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct session_child {
    pid_t pid = 0;
    int pidfd = -1;
    int group_kill = -1;
    int group_events = -1;
    std::string group_name;
    int spares[2] = {-1, -1};
};

// The listing of session children, from the moment each exists until it is reaped. `sweep_lock`
// is held by a sweep and by whoever reaps a listed child or an orphan: a pid a sweep read as a
// child of this process stays that child (nobody else reaps it, so it is not reused) until the
// sweep is done. Never destroyed: a reaper thread may still use it while the process exits.
struct tree_registry {
    std::mutex lock;
    std::vector<session_child> children;  // guarded by lock
    std::mutex sweep_lock;
    unsigned sweeps = 0;  // sweeps that reaped orphans; guarded by sweep_lock
    std::mutex reaper_lock;
    std::condition_variable reaper_wake;
    std::size_t trees = 0;        // listed children, whose trees may leave orphans; guarded by reaper_lock
    bool orphans_left = false;    // guarded by reaper_lock
};

tree_registry& registry() {
    static tree_registry* const state = new tree_registry;
    return *state;
}

session_child* find_listed(pid_t pid) {
    auto& children = registry().children;
    const auto found =
        std::find_if(children.begin(), children.end(), [pid](const session_child& c) { return c.pid == pid; });
    return found == children.end() ? nullptr : &*found;
}

// /proc, opened once and kept, so that a sweep needs no descriptor for it at a tree's end.
int proc_directory() noexcept {
    static std::mutex opening;
    static int fd = -1;
    const std::lock_guard<std::mutex> held(opening);
    if (fd < 0) fd = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    return fd;
}

// A small file read whole (relative to `directory`); empty when it cannot be read.
std::string read_text(int directory, const char* path) {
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

bool write_text(int fd, const std::string& text) noexcept {
    ssize_t done = 0;
    while ((done = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
    }
    return done == static_cast<ssize_t>(text.size());
}

bool has_word(const std::string& text, const std::string& word) {
    std::size_t at = 0;
    while ((at = text.find(word, at)) != std::string::npos) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || text[end] == ' ' || text[end] == '\n')) return true;
        at = end;
    }
    return false;
}

// ---- Control groups ----

// This process's own control group (cgroup v2), where the groups of its children's trees are
// made; fd -1 when there is none this process may write.
struct group_base {
    int fd = -1;
    bool pids = false;  // the pids controller can be used in the groups made here
};

// Groups an earlier process left when it was killed: what still runs in one is ended and the
// group removed. A group whose process id names a live process is left alone (it may be that
// process's, sharing this control group).
void remove_stale_groups(int base) {
    const int listing = ::fcntl(base, F_DUPFD_CLOEXEC, 3);
    if (listing < 0) return;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(directory)) {
        int owner = 0;
        unsigned number = 0;
        char rest = 0;
        if (std::sscanf(entry->d_name, "ulvo-%d-%u%c", &owner, &number, &rest) == 2 && owner > 0 &&
            ::kill(owner, 0) != 0 && errno == ESRCH) {
            stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(directory);
    for (const std::string& name : stale) {
        const int kill = ::openat(base, (name + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
        if (kill >= 0) {
            write_text(kill, "1");
            ::close(kill);
        }
        // A group whose processes have not ended yet stays; the next start removes it.
        for (int i = 0; i < 100 && ::unlinkat(base, name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY; ++i) {
            ::usleep(1000);
        }
    }
}

group_base find_group_base() {
    group_base base;
    const std::string own = read_text(AT_FDCWD, "/proc/self/cgroup");
    std::string path;
    for (std::size_t start = 0; start < own.size();) {
        const std::size_t end = std::min(own.find('\n', start), own.size());
        if (own.compare(start, 3, "0::") == 0) path = own.substr(start + 3, end - start - 3);
        start = end + 1;
    }
    if (path.empty() || path[0] != '/') return base;
    // The cgroup2 mount that shows the whole hierarchy: "id parent dev root mountpoint ... - cgroup2 ...".
    const std::string mounts = read_text(AT_FDCWD, "/proc/self/mountinfo");
    std::string mountpoint;
    for (std::size_t start = 0; start < mounts.size() && mountpoint.empty();) {
        const std::size_t end = std::min(mounts.find('\n', start), mounts.size());
        const std::string line = mounts.substr(start, end - start);
        start = end + 1;
        const std::size_t separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < separator && fields.size() < 5;) {
            const std::size_t next = std::min(line.find(' ', at), separator);
            fields.push_back(line.substr(at, next - at));
            at = next + 1;
        }
        // An escaped name (a blank in the path) is passed over rather than decoded.
        if (fields.size() == 5 && fields[3] == "/" && fields[4].find('\\') == std::string::npos) {
            mountpoint = fields[4];
        }
    }
    if (mountpoint.empty()) return base;
    const std::string directory = mountpoint + (path == "/" ? "" : path);
    const int fd = ::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base;
    if (::faccessat(fd, "cgroup.procs", W_OK, AT_EACCESS) != 0) {
        ::close(fd);
        return base;
    }
    base.fd = fd;
    remove_stale_groups(fd);
    if (has_word(read_text(fd, "cgroup.controllers"), "pids")) {
        if (has_word(read_text(fd, "cgroup.subtree_control"), "pids")) {
            base.pids = true;
        } else {
            // Refused where this process shares its group with others' processes; then the
            // account's process limit is the bound.
            const int control = ::openat(fd, "cgroup.subtree_control", O_WRONLY | O_CLOEXEC);
            if (control >= 0) {
                base.pids = write_text(control, "+pids");
                ::close(control);
            }
        }
    }
    return base;
}

const group_base& control_group_base() {
    static const group_base base = find_group_base();
    return base;
}

// A control group of its own for one child's tree.
bool make_group(std::uint32_t max_tasks, prepared_tree& tree) {
    const group_base& base = control_group_base();
    if (base.fd < 0) return false;
    static std::atomic<unsigned> counter{0};
    const std::string name = "ulvo-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    if (::mkdirat(base.fd, name.c_str(), 0755) != 0) return false;
    const int directory = ::openat(base.fd, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (directory >= 0) {
        tree.group_procs = ::openat(directory, "cgroup.procs", O_WRONLY | O_CLOEXEC);
        tree.group_kill = ::openat(directory, "cgroup.kill", O_WRONLY | O_CLOEXEC);
        tree.group_events = ::openat(directory, "cgroup.events", O_RDONLY | O_CLOEXEC);
        if (base.pids && max_tasks > 0) {
            const int limit = ::openat(directory, "pids.max", O_WRONLY | O_CLOEXEC);
            if (limit >= 0) {
                write_text(limit, std::to_string(max_tasks));
                ::close(limit);
            }
        }
        ::close(directory);
    }
    if (tree.group_procs < 0 || tree.group_kill < 0 || tree.group_events < 0) {
        close_if_open(tree.group_procs);
        close_if_open(tree.group_kill);
        close_if_open(tree.group_events);
        ::unlinkat(base.fd, name.c_str(), AT_REMOVEDIR);
        return false;
    }
    tree.group_name = name;
    return true;
}

bool group_empty(int events) noexcept {
    char text[256];
    const ssize_t got = ::pread(events, text, sizeof text - 1, 0);
    if (got <= 0) return false;
    text[got] = '\0';
    return std::strstr(text, "populated 0") != nullptr;
}

// Kills every process of the group and waits until it is empty.
bool end_group(int kill, int events, clock::time_point deadline) noexcept {
    for (;;) {
        // Repeated while waiting: harmless, and it covers a kernel that left a racing fork out.
        if (!write_text(kill, "1")) return fail(errno);
        if (group_empty(events)) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return fail(ETIMEDOUT);
        pollfd changed{events, POLLPRI, 0};
        ::poll(&changed, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
}

// ---- Processes seen through /proc ----

// Parent, session and state of `pid` from its stat line; false when it is gone.
bool read_stat(pid_t pid, pid_t& parent, pid_t& session, char& state) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    const int fd = ::openat(proc_directory(), path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // The name in parentheses may hold anything, a ')' included: the fields follow the last one.
    const char* fields = std::strrchr(text, ')');
    int parent_value = 0;
    int group = 0;
    int session_value = 0;
    char state_value = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 1, " %c %d %d %d", &state_value, &parent_value, &group, &session_value) != 4) {
        return false;
    }
    parent = parent_value;
    session = session_value;
    state = state_value;
    return true;
}

// The entries of a /proc directory that are numbers, read with the raw call so no stream is made.
bool numbered_entries(int directory, std::vector<pid_t>& numbers) {
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (got < 0) return fail(errno);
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

bool children_files_exist() noexcept {
    static const bool exist = ::faccessat(proc_directory(), "thread-self/children", R_OK, 0) == 0;
    return exist;
}

// The children of `pid` (of every thread of it), appended to `children`. Without the kernel's
// children files, every process's parent is read instead.
bool children_of(pid_t pid, std::vector<pid_t>& children) {
    char path[64];
    if (!children_files_exist()) {
        if (::lseek(proc_directory(), 0, SEEK_SET) != 0) return fail(errno);
        std::vector<pid_t> all;
        if (!numbered_entries(proc_directory(), all)) return false;
        for (const pid_t candidate : all) {
            pid_t parent = 0;
            pid_t session = 0;
            char state = 0;
            if (read_stat(candidate, parent, session, state) && parent == pid) children.push_back(candidate);
        }
        return true;
    }
    std::snprintf(path, sizeof path, "%d/task", static_cast<int>(pid));
    const int tasks = ::openat(proc_directory(), path, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (tasks < 0) return fail(errno);
    std::vector<pid_t> threads;
    const bool listed = numbered_entries(tasks, threads);
    ::close(tasks);
    if (!listed) return false;
    for (const pid_t thread : threads) {
        std::snprintf(path, sizeof path, "%d/task/%d/children", static_cast<int>(pid), static_cast<int>(thread));
        const std::string text = read_text(proc_directory(), path);
        const char* at = text.c_str();
        while (*at != '\0') {
            char* end = nullptr;
            const long value = std::strtol(at, &end, 10);
            if (end == at) break;
            if (value > 0) children.push_back(static_cast<pid_t>(value));
            at = end;
        }
    }
    return true;
}

// One process of a tree being swept.
struct member {
    pid_t pid;
    pid_t parent;
    char state;
    bool direct;  // a child of this process
};

bool stopped_or_ended(char state) noexcept { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// What `leader`'s tree left: the orphans among this process's children (those outside this
// process's session that are not listed session children; of them, only those of `leader`'s
// session while another session child still runs), and every process below them. Parents come
// before their children. Needs sweep_lock.
bool find_tree(pid_t leader, std::vector<member>& members, clock::time_point deadline) {
    const pid_t self = ::getpid();
    const pid_t own_session = ::getsid(0);
    std::vector<pid_t> children;
    if (!children_of(self, children)) return false;
    bool others_run = false;
    std::vector<pid_t> listed;
    {
        const std::lock_guard<std::mutex> held(registry().lock);
        for (const session_child& child : registry().children) {
            listed.push_back(child.pid);
            siginfo_t info{};
            // A listed child is not reaped meanwhile (sweep_lock), so its pid still names it.
            if (child.pid != leader &&
                ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0) {
                others_run = true;
            }
        }
    }
    for (const pid_t pid : children) {
        if (std::find(listed.begin(), listed.end(), pid) != listed.end()) continue;
        pid_t parent = 0;
        pid_t session = 0;
        char state = 0;
        if (!read_stat(pid, parent, session, state) || parent != self || session == own_session) continue;
        if (others_run && session != leader) continue;
        members.push_back({pid, self, state, true});
    }
    for (std::size_t i = 0; i < members.size() && clock::now() < deadline; ++i) {
        if (members[i].state == 'Z') continue;
        children.clear();
        // A process whose children cannot be read is still ended; its children come here then.
        if (!children_of(members[i].pid, children)) continue;
        for (const pid_t pid : children) {
            pid_t parent = 0;
            pid_t session = 0;
            char state = 0;
            if (read_stat(pid, parent, session, state) && parent == members[i].pid) {
                members.push_back({pid, members[i].pid, state, false});
            }
        }
    }
    return true;
}

// A child of this process is signalled by pid (nobody else reaps it, so its pid is its own). One
// further down is signalled through a pidfd, and only while its parent is still the one the
// sweep saw: a process that ended meanwhile is not mistaken for one that took its pid.
void signal_member(const member& m, int signal) noexcept {
    if (m.direct) {
        ::kill(m.pid, signal);
        return;
    }
    const int pidfd = static_cast<int>(::pidfd_open(m.pid, 0));
    if (pidfd < 0) return;
    pid_t parent = 0;
    pid_t session = 0;
    char state = 0;
    if (read_stat(m.pid, parent, session, state) && parent == m.parent) {
        ::pidfd_send_signal(pidfd, signal, nullptr, 0);
    }
    ::close(pidfd);
}

// Ends `leader`'s group and every process its tree left, by `deadline`: all of them are stopped
// first, so that none can start another when its parent ends, then killed together, then the
// children of this process among them reaped. Needs sweep_lock; `leader` must have ended.
bool sweep_tree(pid_t leader, clock::time_point deadline) noexcept {
    ::kill(-leader, SIGSTOP);
    try {
        std::vector<member> members;
        std::vector<pid_t> seen;
        std::vector<pid_t> seen_before;
        int stop_rounds = 0;
        for (;;) {
            members.clear();
            if (!find_tree(leader, members, deadline)) return false;
            if (members.empty()) {
                ::kill(-leader, SIGKILL);
                return true;
            }
            if (clock::now() >= deadline) return fail(ETIMEDOUT);
            seen.clear();
            for (const member& m : members) seen.push_back(m.pid);
            std::sort(seen.begin(), seen.end());
            const bool all_stopped = std::all_of(members.begin(), members.end(),
                                                 [](const member& m) { return stopped_or_ended(m.state); });
            // The same processes as the last round: none of them started another meanwhile.
            if (!all_stopped && seen != seen_before && ++stop_rounds < max_stop_rounds) {
                for (const member& m : members) {
                    if (!stopped_or_ended(m.state)) signal_member(m, SIGSTOP);
                }
                seen_before.swap(seen);
                continue;
            }
            ::kill(-leader, SIGKILL);
            ++registry().sweeps;
            for (const member& m : members) {
                if (m.state != 'Z') signal_member(m, SIGKILL);
            }
            for (const member& m : members) {
                if (!m.direct) continue;
                siginfo_t info{};
                while (::waitid(P_PID, static_cast<id_t>(m.pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0 &&
                       clock::now() < deadline) {
                    ::usleep(1000);
                }
            }
            seen_before.clear();
            stop_rounds = 0;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Reaps the orphans that have ended. Whether orphans that still run are left. `orphans` holds, from
// one look to the next, the children already found to be orphans (sorted): a child of this
// process keeps its pid until this process reaps it, so each is read from /proc once, and a look
// costs the children files and one wait call per child however many orphans a tree leaves.
bool reap_ended_orphans(std::vector<pid_t>& orphans, unsigned& sweeps) {
    const std::lock_guard<std::mutex> sweeping(registry().sweep_lock);
    // A sweep reaped orphans since: a pid of the last look may name a new child now.
    if (sweeps != registry().sweeps) orphans.clear();
    sweeps = registry().sweeps;
    std::vector<pid_t> children;
    if (!children_of(::getpid(), children)) return true;
    std::sort(children.begin(), children.end());
    std::vector<pid_t> known;
    std::set_intersection(orphans.begin(), orphans.end(), children.begin(), children.end(), std::back_inserter(known));
    std::vector<pid_t> listed;
    {
        const std::lock_guard<std::mutex> held(registry().lock);
        for (const session_child& child : registry().children) listed.push_back(child.pid);
    }
    const pid_t own_session = ::getsid(0);
    bool left = false;
    orphans.clear();
    for (const pid_t pid : children) {
        if (!std::binary_search(known.begin(), known.end(), pid)) {
            if (std::find(listed.begin(), listed.end(), pid) != listed.end()) continue;
            pid_t parent = 0;
            pid_t session = 0;
            char state = 0;
            if (!read_stat(pid, parent, session, state) || parent != ::getpid() || session == own_session) continue;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
            orphans.push_back(pid);
            left = true;
        }
    }
    return left;
}

// Runs for the rest of the process once it reaps orphans; looks while a tree may leave some.
void orphan_reaper() noexcept {
    tree_registry& r = registry();
    std::vector<pid_t> orphans;
    unsigned sweeps = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> held(r.reaper_lock);
            if (r.trees == 0 && !r.orphans_left) {
                r.reaper_wake.wait(held, [&r] { return r.trees > 0; });
            }
            r.reaper_wake.wait_for(held, reap_period);
        }
        bool left = true;
        try {
            left = reap_ended_orphans(orphans, sweeps);
        } catch (const std::bad_alloc&) {
        }
        const std::lock_guard<std::mutex> held(r.reaper_lock);
        r.orphans_left = left;
    }
}

// Orphans of a child's tree become this process's children instead of init's, and those that end
// are reaped as they end.
bool become_orphan_reaper() noexcept {
    static std::mutex starting;
    static bool done = false;
    const std::lock_guard<std::mutex> held(starting);
    if (done) return true;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(errno);
    try {
        std::thread(orphan_reaper).detach();
    } catch (const std::system_error&) {
        return fail(EAGAIN);
    }
    done = true;
    return true;
}

void release_resources(session_child& child) noexcept {
    close_if_open(child.group_kill);
    close_if_open(child.group_events);
    close_if_open(child.spares[0]);
    close_if_open(child.spares[1]);
    if (!child.group_name.empty()) {
        // A group a process is still stuck in stays; it is empty and removable once that ends.
        ::unlinkat(control_group_base().fd, child.group_name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

prepared_tree::~prepared_tree() {
    close_if_open(group_procs);
    close_if_open(group_kill);
    close_if_open(group_events);
    close_if_open(spares[0]);
    close_if_open(spares[1]);
    if (!group_name.empty()) ::unlinkat(control_group_base().fd, group_name.c_str(), AT_REMOVEDIR);
}

bool prepare_tree(bool own_control_group, std::uint32_t max_tasks, prepared_tree& tree) noexcept {
    try {
        if (proc_directory() < 0) return fail(errno);
        if (own_control_group && make_group(max_tasks, tree)) return true;
        if (!become_orphan_reaper()) return false;
        for (int& spare : tree.spares) {
            spare = ::fcntl(proc_directory(), F_DUPFD_CLOEXEC, 3);
            if (spare < 0) return fail(errno);
        }
        return true;
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

std::mutex& session_list_lock() noexcept { return registry().lock; }

void list_session_child(pid_t pid, prepared_tree& tree) {
    session_child child;
    child.pid = pid;
    child.group_kill = std::exchange(tree.group_kill, -1);
    child.group_events = std::exchange(tree.group_events, -1);
    child.group_name = std::move(tree.group_name);
    tree.group_name.clear();
    child.spares[0] = std::exchange(tree.spares[0], -1);
    child.spares[1] = std::exchange(tree.spares[1], -1);
    registry().children.push_back(std::move(child));
    const std::lock_guard<std::mutex> held(registry().reaper_lock);
    ++registry().trees;
    registry().reaper_wake.notify_all();
}

void set_session_pidfd(pid_t pid, int pidfd) noexcept {
    const std::lock_guard<std::mutex> held(registry().lock);
    if (session_child* child = find_listed(pid)) child->pidfd = pidfd;
}

void reap_listed_child(pid_t pid) noexcept {
    const std::lock_guard<std::mutex> sweeping(registry().sweep_lock);
    const std::lock_guard<std::mutex> held(registry().lock);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    session_child* child = find_listed(pid);
    if (child == nullptr) return;
    release_resources(*child);
    auto& children = registry().children;
    children.erase(children.begin() + (child - children.data()));
    const std::lock_guard<std::mutex> reaper(registry().reaper_lock);
    --registry().trees;
}

bool listed_pid(int pidfd, pid_t& pid) noexcept {
    if (pidfd < 0) return false;
    const std::lock_guard<std::mutex> held(registry().lock);
    for (const session_child& child : registry().children) {
        if (child.pidfd == pidfd) {
            pid = child.pid;
            return true;
        }
    }
    return false;
}

bool end_listed_tree(int pidfd, pid_t pid, std::chrono::milliseconds bound) noexcept {
    const clock::time_point deadline = clock::now() + bound;
    int kill = -1;
    int events = -1;
    {
        const std::lock_guard<std::mutex> held(registry().lock);
        session_child* child = find_listed(pid);
        if (child == nullptr) return fail(ESRCH);
        kill = child->group_kill;
        events = child->group_events;
        // The sweep below may find every other descriptor taken: these make room for it.
        if (kill < 0) {
            siginfo_t info{};
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
                close_if_open(child->spares[0]);
                close_if_open(child->spares[1]);
            }
        }
    }
    // The listing and its descriptors stay until the child is reaped, which its holder does.
    if (kill >= 0) return end_group(kill, events, deadline);
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno);
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return fail(errno);
    // Until the child has ended its own children are not orphans yet; its release sweeps them.
    if (info.si_pid == 0) return true;
    const std::lock_guard<std::mutex> sweeping(registry().sweep_lock);
    return sweep_tree(pid, deadline);
}

void release_listed_child(int pidfd, pid_t pid, close_function close_fd) noexcept {
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    end_listed_tree(pidfd, pid, default_tree_end_bound);
    reap_listed_child(pid);
    close_fd(pidfd);
}

}  // namespace platform::details
