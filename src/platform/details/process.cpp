#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <iterator>
#include <mutex>
#include <thread>

#include "error_lib/last_error.h"
#include "platform/accounts.h"
#include "platform/details/proc_files.h"
#include "platform/details/process_tree.h"
#include "platform/details/session_filter.h"

extern char** environ;

namespace platform {
namespace {

bool fail(int error) noexcept {
    errno = error;
    win32::set_last_error_from_errno(error);
    return false;
}

// Everything the child needs, built before it starts. The child shares the parent's memory until
// it execs or ends (the parent waits meanwhile), so it reads this and writes only `failed_step`
// and `error`, which the parent reads once it resumes.
struct child_context {
    int program;
    char* const* argv;
    char* const* envp;
    const char* directory;  // null: the caller's
    bool redirect_standard;
    int standard[3];  // already /dev/null where the request leaves one open
    bool switch_identity;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t exec_gid;  // the effective group from the switch to the exec
    const gid_t* groups;
    std::size_t group_count;
    bool own_process_group;
    bool end_with_parent;
    int group_procs;          // the control group to join, or -1
    std::uint64_t max_tasks;  // RLIMIT_NPROC of the child, or 0
    const sock_fprog* session_filter;  // set before the program runs, or null
    pid_t parent;
    int failed_step;
    int error;
};

// The step at which a child fails to join its control group; nothing of its program ran then.
constexpr int cgroup_procs_step = 12;

const char* const child_steps[] = {"dup",       "dup2",      "close_range",     "chdir", "setgroups",
                                   "setresgid", "setresuid", "setuid(0) check", "prctl", "fexecve",
                                   "setsid",    "prctl(PR_SET_PDEATHSIG)", "cgroup.procs", "prlimit(RLIMIT_NPROC)",
                                   "seccomp", "prctl(PR_SET_DUMPABLE)"};

// The child runs on its own stack in the parent's memory: no sanitizer instrumentation (its
// bookkeeping lives in that shared memory and belongs to the parent's thread), no library call
// that takes a lock, allocates or is intercepted; only syscall(), which just sets errno (the
// parent thread's, which it does not read after a successful start).
#define ULVO_SHARED_MEMORY_CHILD __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

[[noreturn]] ULVO_SHARED_MEMORY_CHILD void child_fail(child_context& context, int step) noexcept {
    context.error = errno;
    context.failed_step = step;
    for (;;) ::syscall(SYS_exit_group, 127);
}

// The signal action as the kernel takes it; all zero is the default action.
struct kernel_signal_action {
    void* handler;
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};

[[noreturn]] ULVO_SHARED_MEMORY_CHILD int run_child(void* argument) noexcept {
    child_context& context = *static_cast<child_context*>(argument);

    // Every signal is blocked here (the parent blocked them all before starting the child), so no
    // handler of the parent runs on the shared memory. Back to the default actions, then unblock.
    const kernel_signal_action default_action{};
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, sizeof default_action.mask);
        }
    }
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

    // Normal priority, whatever the starting thread ran at (a background thread runs idle).
    // Best effort: an unprivileged caller may not be allowed to leave its class.
    const sched_param normal{};
    ::syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &normal);
    ::syscall(SYS_setpriority, PRIO_PROCESS, 0, 0);
    ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 0 /* the default class */);

    if (context.redirect_standard) {
        // Copies above 2 first, so a source that is itself 0, 1 or 2 is not overwritten early.
        int copies[3];
        for (int i = 0; i < 3; ++i) {
            copies[i] = static_cast<int>(::syscall(SYS_fcntl, context.standard[i], F_DUPFD_CLOEXEC, 3));
            if (copies[i] < 0) child_fail(context, 0);
        }
        for (int i = 0; i < 3; ++i) {
            if (::syscall(SYS_dup3, copies[i], i, 0) < 0) child_fail(context, 1);
        }
    }
    // Everything above 2 closes at exec: the child inherits nothing but its standard descriptors.
    if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(context, 2);
    if (context.directory != nullptr && ::syscall(SYS_chdir, context.directory) != 0) {
        child_fail(context, 3);
    }
    // Into the tree's control group before anything of the child runs, so nothing it starts is
    // ever outside it.
    if (context.group_procs >= 0 && ::syscall(SYS_write, context.group_procs, "0", 1) != 1) {
        child_fail(context, cgroup_procs_step);
    }
    if (context.own_process_group && ::syscall(SYS_setsid) < 0) child_fail(context, 10);
    if (context.max_tasks > 0) {
        const std::uint64_t limit[2] = {context.max_tasks, context.max_tasks};
        if (::syscall(SYS_prlimit64, 0, RLIMIT_NPROC, limit, nullptr) != 0) child_fail(context, 13);
    }
    if (context.switch_identity) {
        // Raw calls: glibc's wrappers would change the identity of every thread of the parent.
        // The effective group differs from the real one at the exec, so the kernel makes the
        // program undumpable as it starts (as for a set-group-ID program), and while they differ
        // no process of the account may trace it whatever fs.suid_dumpable says: none can attach
        // to it before it could protect itself, and keep it once it has. The program puts its
        // groups together first (make_memory_private).
        if (::syscall(SYS_setgroups, context.group_count, context.groups) != 0) child_fail(context, 4);
        if (::syscall(SYS_setresgid, context.gid, context.exec_gid, context.gid) != 0) child_fail(context, 5);
        if (::syscall(SYS_setresuid, context.uid, context.uid, context.uid) != 0) child_fail(context, 6);
        if (context.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) {
            errno = EPERM;
            child_fail(context, 7);
        }
        // This child still runs in the parent's memory, as the account now: the uid change made
        // that memory undumpable unless fs.suid_dumpable says otherwise, which it must not.
        if (::syscall(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) child_fail(context, 15);
    }
    if (context.end_with_parent) {
        // After the identity switch, which clears the setting. A parent that ended before it took
        // effect has left this child to another process: then it must not run at all.
        if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(context, 11);
        if (::syscall(SYS_getppid) != context.parent) {
            for (;;) ::syscall(SYS_exit_group, 127);
        }
    }
    if (::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(context, 8);
    // Last: the steps above include this child's own setsid.
    if (context.session_filter != nullptr &&
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, context.session_filter) != 0) {
        child_fail(context, 14);
    }
    ::syscall(SYS_execveat, context.program, "", context.argv, context.envp, AT_EMPTY_PATH);
    child_fail(context, 9);
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer wraps clone() as a fork: it resets its state in the child, which here is the
// parent's own state in shared memory. The same function under its other exported name is left
// alone, and the child runs nothing the sanitizer needs to know of.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);
int start_child(int (*function)(void*), void* stack, int flags, void* argument) noexcept {
    return __clone(function, stack, flags, argument);
}
#else
int start_child(int (*function)(void*), void* stack, int flags, void* argument) noexcept {
    return ::clone(function, stack, flags, argument);
}
#endif

// The child's stack: mapped per start, with an inaccessible page below it so an overflow faults
// instead of writing into whatever lies beneath.
class child_stack {
public:
    static constexpr std::size_t usable = 64 * 1024;

    child_stack() noexcept {
        guard_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* base = ::mmap(nullptr, guard_ + usable, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        if (::mprotect(base, guard_, PROT_NONE) != 0) {
            const int error = errno;
            ::munmap(base, guard_ + usable);
            errno = error;
            return;
        }
        base_ = static_cast<char*>(base);
    }
    ~child_stack() {
        if (base_ != nullptr) ::munmap(base_, guard_ + usable);
    }
    child_stack(const child_stack&) = delete;
    child_stack& operator=(const child_stack&) = delete;

    explicit operator bool() const noexcept { return base_ != nullptr; }
    void* top() const noexcept { return base_ + guard_ + usable; }

private:
    char* base_ = nullptr;
    std::size_t guard_ = 0;
};

// A child that switches identity makes the memory it shares with the parent undumpable (the
// kernel's answer to a changed uid), which would keep this process from ever dumping core. The
// parent puts the setting back once the child runs its own program; one such start at a time, so
// the setting is never put back while another child still runs as the account in shared memory.
std::mutex identity_start_lock;

std::vector<std::string> child_environment(const account_credentials* account) {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (account != nullptr) {
            const std::string name = variable.substr(0, variable.find('='));
            if (name == "HOME" || name == "USER" || name == "LOGNAME" || name == "TMPDIR") continue;
        }
        variables.push_back(variable);
    }
    if (account != nullptr) {
        variables.push_back("HOME=" + (account->home.empty() ? std::string("/") : account->home));
        variables.push_back("USER=" + account->name);
        variables.push_back("LOGNAME=" + account->name);
    }
    return variables;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Whether the child must change identity: always when root starts it for an account (so the
// account's groups replace root's); otherwise only when the uid or gid differ, which the
// system then refuses.
bool needs_identity_switch(const account_credentials* account) noexcept {
    if (account == nullptr) return false;
    if (::geteuid() == 0) return true;
    return account->uid != ::geteuid() || account->gid != ::getegid();
}

// The effective group of a child between its identity switch and its exec: any group but the
// account's own, held by nothing of the program, which runs with the real group alone. The
// kernel's group for unmapped ids owns nothing.
std::uint32_t exec_group_for(std::uint32_t gid) noexcept {
    constexpr std::uint32_t overflow_group = 65534;
    return gid != overflow_group ? overflow_group : overflow_group - 1;
}

// Waits for `pidfd`'s child and reaps it, then closes the descriptor.
void reap_and_close(int pidfd, close_function close_fd) noexcept {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    close_fd(pidfd);
}

}  // namespace

bool make_memory_private() noexcept {
    gid_t real = 0, effective = 0, saved = 0;
    if (::getresgid(&real, &effective, &saved) != 0) return fail(errno);
    // A change of the effective group makes the process undumpable too, unless fs.suid_dumpable
    // is 1: the setting below comes after it.
    if ((effective != real || saved != real) && ::setresgid(real, real, real) != 0) return fail(errno);
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 || fail(errno);
}

std::uint32_t parent_process_id() noexcept { return static_cast<std::uint32_t>(::getppid()); }

bool end_with_parent(std::uint32_t parent) noexcept {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return fail(errno);
    return parent_process_id() == parent || fail(ESRCH);
}

bool find_account(const std::string& name, account_credentials& account) {
    user_account found;
    if (!find_user(name, found)) return false;
    account.uid = found.who.uid;
    account.gid = found.who.gid;
    account.groups = std::move(found.who.groups);
    account.name = std::move(found.name);
    account.home = std::move(found.home);
    return true;
}

unique_fd open_program(const std::string& path) noexcept {
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) fail(errno);
    return unique_fd(fd);
}

namespace {

// The RLIMIT_NPROC of a child of `uid` whose tree has no control group that bounds it. The kernel
// weighs it against every task of the account, so it cannot be the run's alone; it must not grow
// with the runs that happen to run at its start either, or runs that start while others are at
// their peak ratchet each other up. So it is what the account runs outside worker runs, plus
// `max_tasks` for each run alive, this one included (this process's listed runs of the account
// and one for each other service with a run: a service runs one worker at a time). At most the
// hard limit this process has (which it may not raise without CAP_SYS_RESOURCE). 0: nothing to
// set. False, with `why`, when there is no room at all.
bool process_limit_for(const spawn_request& request, std::uint32_t uid, std::uint64_t& limit, std::string& why) {
    limit = 0;
    // Root is not held to the process limit.
    if (request.max_tasks == 0 || uid == 0) return true;
    details::account_tasks tasks;
    // Without /proc the bound is the run's alone, as the kernel counts it over the account.
    if (!details::count_account_tasks(uid, tasks)) tasks = {};
    const std::uint64_t runs = 1 + details::listed_trees_of(uid) + tasks.other_services_with_runs;
    limit = tasks.total - tasks.in_runs + request.max_tasks * runs;
    rlimit current{};
    if (::getrlimit(RLIMIT_NPROC, &current) == 0 && current.rlim_max != RLIM_INFINITY && current.rlim_max < limit) {
        limit = current.rlim_max;
    }
    if (limit > tasks.total) return true;
    const std::string name =
        request.account != nullptr && !request.account->name.empty() ? request.account->name : "uid " + std::to_string(uid);
    why = "The account " + name + " runs " + std::to_string(tasks.total) +
          " processes and threads, and its process limit (RLIMIT_NPROC) here is " + std::to_string(limit) +
          ": no room is left for the run.";
    return false;
}

}  // namespace

std::uint64_t other_services_with_runs(std::uint32_t uid) {
    details::account_tasks tasks;
    return details::count_account_tasks(uid, tasks) ? tasks.other_services_with_runs : 0;
}

unique_fd spawn_process(const spawn_request& request, spawn_report& report) {
    auto failed = [&report](const char* step, int error) {
        report.step = step;
        report.error = error;
        fail(error);
        return unique_fd();
    };
    if (request.program < 0 || request.arguments.empty()) return failed("arguments", EINVAL);

    // Everything the child needs is made before the child starts.
    std::vector<std::string> arguments = request.arguments;
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<std::string> variables = child_environment(request.account);
    std::vector<char*> envp = pointers_to(variables);
    const bool switch_identity = needs_identity_switch(request.account);
    std::vector<gid_t> groups;
    if (switch_identity) groups.assign(request.account->groups.begin(), request.account->groups.end());
    // The account the kernel counts the child's tasks against: its real user.
    const std::uint32_t child_uid = switch_identity ? request.account->uid : ::getuid();

    unique_fd null_fd;
    if (request.redirect_standard) {
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return failed("open /dev/null", errno);
    }
    // The child reads plain values only: even an inline accessor may stay a call, and a sanitizer's
    // instrumented call in the child would write the parent thread's bookkeeping.
    child_context context{};
    context.program = request.program;
    context.argv = argv.data();
    context.envp = envp.data();
    context.directory = request.current_directory.empty() ? nullptr : request.current_directory.c_str();
    context.redirect_standard = request.redirect_standard;
    for (int i = 0; i < 3; ++i) {
        context.standard[i] = request.standard[i] > 0 ? request.standard[i] : null_fd.get();
    }
    context.switch_identity = switch_identity;
    if (switch_identity) {
        context.uid = request.account->uid;
        context.gid = request.account->gid;
        context.exec_gid = exec_group_for(request.account->gid);
    }
    context.groups = groups.data();
    context.group_count = groups.size();
    context.own_process_group = request.own_process_group;
    context.end_with_parent = request.end_with_parent;
    context.session_filter =
        request.own_process_group && request.stay_in_session ? &details::session_filter() : nullptr;
    context.parent = ::getpid();
    child_stack stack;
    if (!stack) return failed("mmap", errno);

    // A session child is listed from the moment it exists, with what ending its tree needs.
    details::prepared_tree tree;
    tree.uid = child_uid;
    tree.stays_in_session = context.session_filter != nullptr;
    // Every process of the tree carries this process's filters and the one the child sets (where
    // the kernel does not count them, the filter mode alone). Unread, the record holds none:
    // nothing of the tree is then told by its filters.
    unsigned own_filters = 0;
    bool counted = false;
    if (context.session_filter != nullptr &&
        details::read_filter_count(AT_FDCWD, "/proc/self/status", own_filters, counted)) {
        tree.filters = counted ? own_filters + 1 : 1;
    }
    if (request.own_process_group &&
        !details::prepare_tree(request.run_groups, request.max_tasks, tree, report.swept_because)) {
        return failed("process tree", errno);
    }
    pid_t pid = -1;
    // A second round only for a child whose control group could not take it.
    for (;;) {
        context.group_procs = tree.group.procs();
        context.failed_step = -1;
        std::uint64_t limit = 0;
        if (!tree.group.bounded() && !process_limit_for(request, child_uid, limit, report.detail)) {
            return failed("process limit", EAGAIN);
        }
        context.max_tasks = limit;
        const std::string group_path = tree.group.path();

        std::unique_lock<std::mutex> identity_lock(identity_start_lock, std::defer_lock);
        int dumpable = -1;
        if (switch_identity) {
            identity_lock.lock();
            dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        }
        std::unique_lock<std::mutex> listing(details::session_list_lock(), std::defer_lock);
        if (request.own_process_group) listing.lock();

        // No signal handler of the parent may run in the child before its dispositions are reset.
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        // The child borrows the parent's memory instead of copying its page tables, and this thread
        // waits until the child has exec'd or ended.
        pid = start_child(run_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &context);
        const int clone_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (dumpable == 1 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (listing.owns_lock()) {
            if (pid >= 0) {
                try {
                    details::list_session_child(pid, tree);
                } catch (const std::bad_alloc&) {
                    // Unlisted, its tree could not be ended: it must not run.
                    ::kill(pid, SIGKILL);
                    int status = 0;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    return failed("list", ENOMEM);
                }
            }
            listing.unlock();
        }
        if (identity_lock.owns_lock()) identity_lock.unlock();
        if (pid < 0) return failed("clone", clone_error);
        if (context.failed_step != cgroup_procs_step || group_path.empty()) break;

        // The child stopped before it ran anything of its program: it starts again, swept.
        details::reap_listed_child(pid);
        report.swept_because =
            "the control group " + group_path + " cannot take the process: cgroup.procs: " + std::strerror(context.error);
        if (!details::prepare_sweep(request.run_groups, tree)) return failed("process tree", errno);
    }

    // Nothing else reaps our children, so the pid still names this child here.
    const auto reap_failed_child = [&request, pid] {
        if (request.own_process_group) {
            details::reap_listed_child(pid);
            return;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    if (context.failed_step >= 0) {
        reap_failed_child();
        const bool known_step = context.failed_step < static_cast<int>(std::size(child_steps));
        return failed(known_step ? child_steps[context.failed_step] : "child", context.error);
    }
    unique_fd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        reap_failed_child();
        return failed("pidfd_open", error);
    }
    if (request.own_process_group) details::set_session_pidfd(pid, pidfd.get());
    return pidfd;
}

process_state query_process(int pidfd, std::int32_t& exit_code) noexcept {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        fail(errno);
        return process_state::failed;
    }
    if (info.si_pid == 0) return process_state::running;
    if (info.si_code == CLD_EXITED) {
        exit_code = static_cast<std::int8_t>(info.si_status & 0xFF);
    } else {
        exit_code = 128 + info.si_status;
    }
    return process_state::ended;
}

bool kill_process(int pidfd) noexcept {
    if (::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0) != 0) {
        // An ended child that is not yet reaped answers ESRCH: it is as killed as it gets.
        if (errno == ESRCH) return true;
        return fail(errno);
    }
    return true;
}

namespace {

// The pid of a child: a listed one's as it was kept at its start, so no descriptor is needed.
bool child_pid(int pidfd, pid_t& pid, bool& listed) noexcept {
    listed = details::listed_pid(pidfd, pid);
    if (listed) return true;
    std::uint32_t value = 0;
    if (!get_process_id(pidfd, value)) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace

bool end_process_tree(int pidfd, std::chrono::milliseconds bound) noexcept {
    pid_t pid = 0;
    bool listed = false;
    if (!child_pid(pidfd, pid, listed)) return false;
    if (listed) return details::end_listed_tree(pidfd, pid, bound);
    // Not a leader of its own session: it has no tree of its own to end beyond its group.
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno);
    return true;
}

bool kill_process_group(int pidfd) noexcept {
    pid_t pid = 0;
    bool listed = false;
    if (!child_pid(pidfd, pid, listed)) return false;
    if (::kill(-pid, SIGKILL) != 0 && errno != ESRCH) return fail(errno);
    return true;
}

bool get_process_id(int pidfd, std::uint32_t& pid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    char text[1024];
    std::size_t size = 0;
    ssize_t got = 0;
    while (size < sizeof text - 1 && (got = ::read(fd, text + size, sizeof text - 1 - size)) > 0) {
        size += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text[size] = '\0';
    const char* line = std::strstr(text, "\nPid:");
    if (line == nullptr) return fail(EINVAL);  // not a pidfd
    line += 5;
    while (*line == ' ' || *line == '\t') ++line;
    if (*line < '1' || *line > '9') return fail(ESRCH);
    std::uint32_t value = 0;
    for (; *line >= '0' && *line <= '9'; ++line) value = value * 10 + static_cast<std::uint32_t>(*line - '0');
    pid = value;
    return true;
}

void release_process(int pidfd, close_function close_fd) noexcept {
    pid_t pid = 0;
    const bool listed = details::listed_pid(pidfd, pid);
    // A session child is only looked at here: it is reaped once its tree is ended.
    siginfo_t info{};
    const int wait_flags = listed ? WEXITED | WNOHANG | WNOWAIT : WEXITED | WNOHANG;
    const bool running =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, wait_flags) == 0 && info.si_pid == 0;
    if (running) {
        try {
            if (listed) {
                std::thread(details::release_listed_child, pidfd, pid, close_fd).detach();
            } else {
                std::thread(reap_and_close, pidfd, close_fd).detach();
            }
            return;
        } catch (...) {
            // No thread to spare: waiting here is the remaining way not to leave a zombie.
            if (!listed) {
                reap_and_close(pidfd, close_fd);
                return;
            }
        }
    }
    if (listed) {
        details::release_listed_child(pidfd, pid, close_fd);
        return;
    }
    close_fd(pidfd);
}

input_pipe_result make_input_pipe(const void* data, std::size_t size, unique_fd& read_end, std::size_t& written) {
    written = 0;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail(errno);
        return input_pipe_result::pipe_failed;
    }
    unique_fd reader(ends[0]);
    unique_fd writer(ends[1]);
    if (size > 0) {
        // The child does not exist yet to drain the pipe, so it must hold the whole text. Where
        // the system refuses a larger pipe, the write below comes up short instead of hanging.
        const long current = ::fcntl(writer.get(), F_GETPIPE_SZ);
        if (current >= 0 && static_cast<std::size_t>(current) < size && size <= 0x7FFFFFFF) {
            ::fcntl(writer.get(), F_SETPIPE_SZ, static_cast<int>(size));
        }
        if (::fcntl(writer.get(), F_SETFL, O_NONBLOCK) != 0) {
            fail(errno);
            return input_pipe_result::write_failed;
        }
        ssize_t done = 0;
        while ((done = ::write(writer.get(), data, size)) < 0 && errno == EINTR) {
        }
        if (done < 0) {
            if (errno != EAGAIN) {
                fail(errno);
                return input_pipe_result::write_failed;
            }
            done = 0;
        }
        written = static_cast<std::size_t>(done);
    }
    writer.reset();
    read_end = std::move(reader);
    return input_pipe_result::written;
}

bool make_output_pipe(unique_fd& read_end, unique_fd& write_end) noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(errno);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
    if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        const int error = errno;
        read_end.reset();
        write_end.reset();
        return fail(error);
    }
    return true;
}

pipe_read_result read_available(int fd, std::string& data, std::size_t limit) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return pipe_read_result::open;
            fail(errno);
            return pipe_read_result::failed;
        }
        if (got == 0) return pipe_read_result::ended;
        const auto count = static_cast<std::size_t>(got);
        if (count > limit - std::min(limit, data.size())) {
            data.append(buffer, limit - std::min(limit, data.size()));
            return pipe_read_result::too_large;
        }
        data.append(buffer, count);
    }
}

read_all_result read_to_end(int fd, std::size_t max_size, std::vector<std::uint8_t>& data) {
    data.clear();
    if (::isatty(fd) == 1) {
        fail(ENOTTY);
        return read_all_result::not_a_stream;
    }
    // The room doubles from one page: the usual text is a page or two, and room that is zeroed
    // but never read into still costs its pages.
    std::size_t size = 0;
    while (true) {
        if (data.size() == size) data.resize(size + std::clamp<std::size_t>(size, 4096, 65536));
        const std::size_t room = std::min(data.size() - size, max_size + 1 - size);
        const ssize_t got = ::read(fd, data.data() + size, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            data.clear();
            return read_all_result::failed;
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
        if (size > max_size) {
            data.clear();
            return read_all_result::too_large;
        }
    }
    data.resize(size);
    return read_all_result::done;
}

}  // namespace platform
