#include "platform/details/process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include "error_lib/last_error.h"
#include "platform/details/proc_files.h"
#include "platform/details/swept_runs.h"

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
    std::uint32_t uid = 0;
    int pidfd = -1;
    run_group group;
    int spares[2] = {-1, -1};
    int swept_runs = -1;  // where the swept tree is recorded, or -1
};

// The listing of session children, from the moment each exists until it is reaped. `sweep_lock`
// is held by a sweep and by whoever reaps a listed child or an orphan: a pid a sweep read as a
// child of this process stays that child (nobody else reaps it, so it is not reused) until the
// sweep is done. Never destroyed: a reaper thread may still use it while the process exits.
struct tree_registry {
    pid_t owner = 0;  // the process whose listing this is
    std::mutex starting;
    bool reaper_started = false;  // guarded by starting
    std::mutex lock;
    std::list<session_child> children;  // guarded by lock; an entry stays put until it is reaped
    std::mutex sweep_lock;
    unsigned sweeps = 0;  // sweeps that reaped orphans; guarded by sweep_lock
    std::mutex reaper_lock;
    std::condition_variable reaper_wake;
    std::size_t trees = 0;        // listed children, whose trees may leave orphans; guarded by reaper_lock
    std::size_t releases = 0;     // listed children reaped so far; guarded by reaper_lock
    bool orphans_left = false;    // guarded by reaper_lock
};

std::atomic<void (*)(orphan_look)> orphan_look_hook{nullptr};

void call_orphan_look_hook(orphan_look stage) noexcept {
    if (void (*hook)(orphan_look) = orphan_look_hook.load(std::memory_order_acquire)) hook(stage);
}

// The listing of this process. A child forked without an exec (a stand-in service of a test, say)
// inherits neither the reaper's thread nor the subreaper attribute, its parent's children are not
// its own, and a lock another thread held at the fork stays held in its copy: its first use in the
// child starts a listing of its own and leaves the parent's copy untouched.
tree_registry& registry() {
    static std::atomic<tree_registry*> state{nullptr};
    const pid_t self = ::getpid();
    tree_registry* current = state.load(std::memory_order_acquire);
    while (current == nullptr || current->owner != self) {
        auto* fresh = new tree_registry;
        fresh->owner = self;
        if (state.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *current;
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

// ---- Processes seen through /proc ----

// Parent, session and state of `pid` from its stat line; false when it is gone.
bool read_stat(pid_t pid, pid_t& parent, pid_t& session, char& state) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    process_stat stat;
    if (!read_process_stat(proc_directory(), path, stat)) return false;
    parent = stat.parent;
    session = stat.session;
    state = stat.state;
    return true;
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
        if (!numbered_entries(proc_directory(), all)) return fail(errno);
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
    const int error = errno;
    ::close(tasks);
    if (!listed) return fail(error);
    for (const pid_t thread : threads) {
        std::snprintf(path, sizeof path, "%d/task/%d/children", static_cast<int>(pid), static_cast<int>(thread));
        const std::string text = read_small_file(proc_directory(), path);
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
            // At the bound what was found is killed as it is, stopped or not, and the bound reported.
            const bool overdue = clock::now() >= deadline;
            seen.clear();
            for (const member& m : members) seen.push_back(m.pid);
            std::sort(seen.begin(), seen.end());
            const bool all_stopped = std::all_of(members.begin(), members.end(),
                                                 [](const member& m) { return stopped_or_ended(m.state); });
            // The same processes as the last round: none of them started another meanwhile.
            if (!overdue && !all_stopped && seen != seen_before && ++stop_rounds < max_stop_rounds) {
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
            if (overdue) return fail(ETIMEDOUT);
            seen_before.clear();
            stop_rounds = 0;
        }
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

// Reaps the orphans that have ended. Whether to look again: an orphan still runs, or one was
// reaped, whose own children became this process's after the listing here. `orphans` holds, from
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
    call_orphan_look_hook(orphan_look::listed);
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
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) continue;
        if (info.si_pid == 0) orphans.push_back(pid);
        left = true;
    }
    return left;
}

// Refreshes the service's last sign of life in the records of the recorded runs: a next start
// tells the runs' processes by it from those that took a recorded number after this process was
// killed. A tree cannot leave its session, so the record needs nothing else while the run runs.
void refresh_recorded_runs() noexcept {
    const std::lock_guard<std::mutex> held(registry().lock);
    for (const session_child& child : registry().children) {
        if (child.swept_runs >= 0) refresh_swept_run(child.swept_runs, child.pid);
    }
}

// Runs for the rest of the process once it reaps orphans; looks while a tree may leave some.
void orphan_reaper() noexcept {
    tree_registry& r = registry();
    std::vector<pid_t> orphans;
    unsigned sweeps = 0;
    for (;;) {
        std::size_t releases = 0;
        {
            std::unique_lock<std::mutex> held(r.reaper_lock);
            if (r.trees == 0 && !r.orphans_left) {
                // A release marks orphans left too: a tree listed and released before this thread
                // woke may have left some.
                r.reaper_wake.wait(held, [&r] { return r.trees > 0 || r.orphans_left; });
            }
            r.reaper_wake.wait_for(held, reap_period);
            releases = r.releases;
        }
        bool left = true;
        try {
            left = reap_ended_orphans(orphans, sweeps);
            refresh_recorded_runs();
        } catch (const std::bad_alloc&) {
        }
        call_orphan_look_hook(orphan_look::decided);
        const std::lock_guard<std::mutex> held(r.reaper_lock);
        // A child reaped since the look began may have left children of its own, which became this
        // process's as it ended, perhaps after the look listed them.
        r.orphans_left = left || r.releases != releases;
    }
}

// Orphans of a child's tree become this process's children instead of init's, and those that end
// are reaped as they end.
bool become_orphan_reaper() noexcept {
    tree_registry& r = registry();
    const std::lock_guard<std::mutex> held(r.starting);
    if (r.reaper_started) return true;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return fail(errno);
    try {
        std::thread(orphan_reaper).detach();
    } catch (const std::system_error&) {
        return fail(EAGAIN);
    }
    r.reaper_started = true;
    return true;
}

void release_resources(session_child& child) noexcept {
    // A group a process is still stuck in stays; it is empty and removable once that ends.
    child.group.drop();
    close_if_open(child.spares[0]);
    close_if_open(child.spares[1]);
    if (child.swept_runs >= 0) forget_swept_run(child.swept_runs, child.pid);
    close_if_open(child.swept_runs);
}

}  // namespace

prepared_tree::~prepared_tree() {
    close_if_open(spares[0]);
    close_if_open(spares[1]);
    close_if_open(swept_runs);
}

bool prepare_sweep(const control_groups* groups, prepared_tree& tree) noexcept {
    tree.group.drop();
    if (proc_directory() < 0) return fail(errno);
    if (!become_orphan_reaper()) return false;
    for (int& spare : tree.spares) {
        if (spare < 0) spare = ::fcntl(proc_directory(), F_DUPFD_CLOEXEC, 3);
        if (spare < 0) return fail(errno);
    }
    // Only a tree kept in its session is found whole by its session at the next start.
    if (groups != nullptr && groups->swept_runs_descriptor() >= 0 && tree.swept_runs < 0 && tree.stays_in_session) {
        tree.swept_runs = ::fcntl(groups->swept_runs_descriptor(), F_DUPFD_CLOEXEC, 3);
        if (tree.swept_runs < 0) return fail(errno);
    }
    return true;
}

bool prepare_tree(const control_groups* groups, std::uint32_t max_tasks, prepared_tree& tree,
                  std::string& swept_because) noexcept {
    try {
        if (proc_directory() < 0) return fail(errno);
        if (groups != nullptr && groups->runs_get_groups()) {
            if (groups->make_run_group(max_tasks, tree.group, swept_because)) return true;
        }
        return prepare_sweep(groups, tree);
    } catch (const std::bad_alloc&) {
        return fail(ENOMEM);
    }
}

std::mutex& session_list_lock() noexcept { return registry().lock; }

void list_session_child(pid_t pid, prepared_tree& tree) {
    session_child child;
    child.pid = pid;
    child.uid = tree.uid;
    child.group = std::move(tree.group);
    child.group.close_procs();
    child.spares[0] = std::exchange(tree.spares[0], -1);
    child.spares[1] = std::exchange(tree.spares[1], -1);
    // A record that cannot be written leaves the tree to the sweep at its end, as before.
    if (tree.swept_runs >= 0 && record_swept_run(tree.swept_runs, pid, tree.uid, tree.filters)) {
        child.swept_runs = std::exchange(tree.swept_runs, -1);
    }
    registry().children.push_back(std::move(child));
    const std::lock_guard<std::mutex> held(registry().reaper_lock);
    ++registry().trees;
    registry().reaper_wake.notify_all();
}

std::size_t listed_trees_of(std::uint32_t uid) noexcept {
    const std::lock_guard<std::mutex> held(registry().lock);
    return static_cast<std::size_t>(std::count_if(registry().children.begin(), registry().children.end(),
                                                  [uid](const session_child& c) { return c.uid == uid; }));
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
    auto& children = registry().children;
    const auto found =
        std::find_if(children.begin(), children.end(), [pid](const session_child& c) { return c.pid == pid; });
    if (found == children.end()) return;
    release_resources(*found);
    children.erase(found);
    const std::lock_guard<std::mutex> reaper(registry().reaper_lock);
    --registry().trees;
    ++registry().releases;
    registry().orphans_left = true;
    registry().reaper_wake.notify_all();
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
    run_group* group = nullptr;
    {
        const std::lock_guard<std::mutex> held(registry().lock);
        session_child* child = find_listed(pid);
        if (child == nullptr) return fail(ESRCH);
        if (child->group.made()) {
            group = &child->group;
        } else {
            // The sweep below may find every other descriptor taken: these make room for it.
            siginfo_t info{};
            if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
                close_if_open(child->spares[0]);
                close_if_open(child->spares[1]);
            }
        }
    }
    // The listing and its group stay until the child is reaped, which its holder does.
    if (group != nullptr) return group->end(deadline) || fail(errno);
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

void set_orphan_look_hook(void (*hook)(orphan_look stage)) noexcept {
    orphan_look_hook.store(hook, std::memory_order_release);
}

}  // namespace platform::details
