#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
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
#include <cstring>
#include <iterator>
#include <thread>

#include "error_lib/last_error.h"
#include "platform/accounts.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::uint32_t error_none_mapped = 1332;

bool fail(int error) noexcept {
    errno = error;
    win32::set_last_error_from_errno(error);
    return false;
}

// What the child reports through the close-on-exec pipe when a step before exec fails.
struct child_report {
    int step;
    int error;
};

const char* const child_steps[] = {"dup", "dup2", "close_range", "chdir", "setgroups",
                                   "setresgid", "setresuid", "setuid(0) check", "prctl", "fexecve"};

[[noreturn]] void child_fail(int report_fd, int step) noexcept {
    const child_report report{step, errno};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

// The child's part: only plain system calls (no allocation, no locks) between fork and exec.
[[noreturn]] void run_child(const spawn_request& request, char* const* argv, char* const* envp, int null_fd,
                            int report_fd, bool switch_identity, const gid_t* groups, std::size_t group_count) noexcept {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // Normal priority, whatever the starting thread ran at (a background thread runs idle).
    // Best effort: an unprivileged caller may not be allowed to leave its class.
    const sched_param normal{};
    ::sched_setscheduler(0, SCHED_OTHER, &normal);
    ::setpriority(PRIO_PROCESS, 0, 0);
    ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 0 /* the default class */);

    if (request.redirect_standard) {
        // Copies above 2 first, so a source that is itself 0, 1 or 2 is not overwritten early.
        int copies[3];
        for (int i = 0; i < 3; ++i) {
            const int source = request.standard[i] > 0 ? request.standard[i] : null_fd;
            copies[i] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
            if (copies[i] < 0) child_fail(report_fd, 0);
        }
        for (int i = 0; i < 3; ++i) {
            if (::dup2(copies[i], i) < 0) child_fail(report_fd, 1);
        }
    }
    // Everything above 2 closes at exec: the child inherits nothing but its standard descriptors.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(report_fd, 2);
    if (!request.current_directory.empty() && ::chdir(request.current_directory.c_str()) != 0) {
        child_fail(report_fd, 3);
    }
    if (switch_identity) {
        const account_credentials& account = *request.account;
        // Raw calls: the process has one thread here, and glibc's wrappers would try to reach
        // threads that only exist in the parent.
        if (::syscall(SYS_setgroups, group_count, groups) != 0) child_fail(report_fd, 4);
        if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) child_fail(report_fd, 5);
        if (::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) child_fail(report_fd, 6);
        if (account.uid != 0 && ::syscall(SYS_setresuid, 0, 0, 0) == 0) {
            errno = EPERM;
            child_fail(report_fd, 7);
        }
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(report_fd, 8);
    ::fexecve(request.program, argv, envp);
    child_fail(report_fd, 9);
}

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

// Waits for `pidfd`'s child and reaps it, then closes the descriptor.
void reap_and_close(int pidfd, close_function close_fd) noexcept {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    close_fd(pidfd);
}

}  // namespace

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

unique_fd spawn_process(const spawn_request& request, spawn_failure& failure) {
    auto failed = [&failure](const char* step, int error) {
        failure.step = step;
        failure.error = error;
        fail(error);
        return unique_fd();
    };
    if (request.program < 0 || request.arguments.empty()) return failed("arguments", EINVAL);

    // Everything the child needs is made before the fork.
    std::vector<std::string> arguments = request.arguments;
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<std::string> variables = child_environment(request.account);
    std::vector<char*> envp = pointers_to(variables);
    const bool switch_identity = needs_identity_switch(request.account);
    std::vector<gid_t> groups;
    if (switch_identity) groups.assign(request.account->groups.begin(), request.account->groups.end());

    unique_fd null_fd;
    if (request.redirect_standard) {
        null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) return failed("open /dev/null", errno);
    }
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failed("pipe2", errno);
    unique_fd report_read(report_pipe[0]);
    unique_fd report_write(report_pipe[1]);

    // No signal handler of the parent may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) {
        run_child(request, argv.data(), envp.data(), null_fd.get(), report_write.get(), switch_identity,
                  groups.data(), groups.size());
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return failed("fork", fork_error);
    report_write.reset();

    // Nothing else reaps our children, so the pid still names this child here.
    unique_fd pidfd(static_cast<int>(::pidfd_open(pid, 0)));
    if (!pidfd) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return failed("pidfd_open", error);
    }

    child_report report{};
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got == 0) return pidfd;  // the pipe closed at exec: the program runs
    reap_and_close(pidfd.release(), close_owned);
    if (got != static_cast<ssize_t>(sizeof report)) return failed("read", got < 0 ? errno : EIO);
    const bool known_step = report.step >= 0 && report.step < static_cast<int>(std::size(child_steps));
    return failed(known_step ? child_steps[report.step] : "child", report.error);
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
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid == 0) {
        try {
            std::thread(reap_and_close, pidfd, close_fd).detach();
            return;
        } catch (...) {
            // No thread to spare: waiting here is the remaining way not to leave a zombie.
            reap_and_close(pidfd, close_fd);
            return;
        }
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

read_all_result read_to_end(int fd, std::size_t max_size, std::vector<std::uint8_t>& data) {
    data.clear();
    if (::isatty(fd) == 1) {
        fail(ENOTTY);
        return read_all_result::not_a_stream;
    }
    std::size_t size = 0;
    while (true) {
        if (data.size() - size < 65536) data.resize(size + 65536);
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
