// A small program that process tests start. With no argument or "report" it writes what it sees
// to standard output (arguments, open descriptors, directory, identity, signal state, the bytes
// of its standard input) and exits with -2. "exit N" exits with N; "sleep" waits to be killed.
// "tree" leaves processes behind, as a hostile worker would, writes their pids ("grouped",
// "escaped", "orphan") and exits; "tree stay" waits to be killed instead. "plant KIND" plants one
// of the hostile trees of support/hostile_tree.h ("two_level", "chain", "witnesses", "orphans"), writes
// "planted N" and exits; "plant KIND stay" waits to be killed instead. "fork_loop" forks children
// that wait to be killed, without end, as a hostile worker would: a fork that fails is tried again
// shortly after, and "full N" is written each time one fails after one succeeded (N: the processes
// it has, itself included). It stops at 1100 processes, so that a broken bound cannot take the
// machine down. "fork_loop away" runs the loop in an orphan of the child, which stays; "fork_loop
// astray" runs it in an orphan that has left the child's process group too (not its session), so
// that only a sweep of the tree finds it. "daemonize N" starts N lines of processes that keep
// leaving, writes "walkers N" and exits: each member tries setsid, starts the next member below a
// child that ends at once (a double fork), and ends; "daemonize N stay" waits to be killed instead
// of ending, in the process group the lines keep. "setsid" writes what setsid gives (0, or the
// errno) in a child of it ("forked"), below a double fork ("orphaned") and in a program it runs
// ("execed"; "setsid_exit" exits with it). "crowd N" forks N children that wait, each ending with
// it, writes their pids and kills and reaps them once its standard input ends.
#include <dirent.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hex_text.h"
#include "platform/process.h"
#include "support/hostile_tree.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using test_support::hex_text;

// Whether the program was dumpable as it started.
int dumpable_at_start = -1;

int report(int argc, char** argv) {
    std::printf("dumpable %d\n", dumpable_at_start);
    std::printf("pid %d\n", static_cast<int>(::getpid()));
    for (int i = 0; i < argc; ++i) std::printf("arg %s\n", hex_text(argv[i]).c_str());

    std::printf("fds");
    for (const int fd : test_support::open_descriptors()) std::printf(" %d", fd);
    std::printf("\n");

    char cwd[4096];
    std::printf("cwd %s\n", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    std::printf("uid %u\ngid %u\n", static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid()));
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    std::sort(groups.begin(), groups.end());
    std::printf("groups");
    for (const gid_t g : groups) std::printf(" %u", static_cast<unsigned>(g));
    std::printf("\n");
    std::printf("sched %d\n", ::sched_getscheduler(0));
    gid_t real = 0, effective = 0, saved = 0;
    ::getresgid(&real, &effective, &saved);
    std::printf("resgid %u %u %u\n", static_cast<unsigned>(real), static_cast<unsigned>(effective),
                static_cast<unsigned>(saved));
    std::printf("home %s\n", std::getenv("HOME") != nullptr ? std::getenv("HOME") : "");
    std::printf("tmpdir %s\n", std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "");

    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        for (const char* key : {"NoNewPrivs:", "SigBlk:", "SigIgn:"}) {
            if (line.rfind(key, 0) == 0) {
                line.erase(std::remove(line.begin(), line.end(), '\t'), line.end());
                std::printf("%s\n", line.c_str());
            }
        }
    }

    std::string input;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(0, buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(got));
    std::printf("stdin %s\n", hex_text(input).c_str());
    std::fflush(stdout);
    return -2;
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

// A process that stayed in the group, one that left for a session of its own, and one whose parent
// ended while this one still ran (an orphan, also in a session of its own). Each is ready, its
// session made, once it has written a byte.
int leave_tree(bool stay) {
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t grouped = ::fork();
    if (grouped == 0) {
        if (::write(ready[1], "g", 1) != 1) ::_exit(1);
        sleep_forever();
    }
    const pid_t escaped = ::fork();
    if (escaped == 0) {
        if (::setsid() < 0 || ::write(ready[1], "e", 1) != 1) ::_exit(1);
        sleep_forever();
    }
    int link[2];
    if (::pipe(link) != 0) return 1;
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t orphan = ::fork();
        if (orphan == 0) {
            if (::setsid() < 0 || ::write(ready[1], "o", 1) != 1) ::_exit(1);
            sleep_forever();
        }
        ::_exit(::write(link[1], &orphan, sizeof orphan) == sizeof orphan ? 0 : 1);
    }
    pid_t orphan = 0;
    if (::read(link[0], &orphan, sizeof orphan) != sizeof orphan) return 1;
    int status = 0;
    ::waitpid(middle, &status, 0);
    char marks[3];
    for (std::size_t got = 0; got < sizeof marks;) {
        const ssize_t n = ::read(ready[0], marks + got, sizeof marks - got);
        if (n <= 0) return 1;
        got += static_cast<std::size_t>(n);
    }
    std::printf("grouped %d\nescaped %d\norphan %d\n", static_cast<int>(grouped), static_cast<int>(escaped),
                static_cast<int>(orphan));
    std::fflush(stdout);
    if (stay) sleep_forever();
    return 0;
}

int plant(const std::string& kind, bool stay) {
    long planted = 0;
    if (kind == "two_level") {
        const std::vector<pid_t> pids = test_support::plant_two_level_tree();
        planted = static_cast<long>(pids.size());
        for (const pid_t pid : pids) std::printf("pid %d\n", static_cast<int>(pid));
    } else if (kind == "chain") {
        planted = test_support::plant_regrowing_chain(50) ? 50 : 0;
    } else if (kind == "witnesses") {
        planted = static_cast<long>(test_support::plant_parent_end_witnesses().size());
    } else if (kind == "orphans") {
        planted = test_support::plant_orphans_that_end(2000);
    }
    std::printf("planted %ld\n", planted);
    std::fflush(stdout);
    if (stay) sleep_forever();
    return 0;
}

// 0 when setsid succeeds, else its errno.
int try_setsid() { return ::setsid() < 0 ? errno : 0; }

// What try_setsid gives in a child of this process or, with `orphan`, in a child of a child that
// ends at once (as a daemon is started).
int setsid_below(bool orphan) {
    int link[2];
    if (::pipe(link) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (orphan && ::fork() != 0) ::_exit(0);
        const int result = try_setsid();
        (void)::write(link[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(link[1]);
    int result = -1;
    if (child < 0 || ::read(link[0], &result, sizeof result) != sizeof result) result = -1;
    ::close(link[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return result;
}

// What try_setsid gives in a program this one runs: this program again, "setsid_exit".
int setsid_in_program() {
    pid_t child = 0;
    char program[] = "/proc/self/exe";
    char name[] = "child";
    char mode[] = "setsid_exit";
    char* const arguments[] = {name, mode, nullptr};
    if (::posix_spawn(&child, program, nullptr, nullptr, arguments, environ) != 0) return -1;
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int report_setsid() {
    std::printf("forked %d\norphaned %d\nexeced %d\n", setsid_below(false), setsid_below(true), setsid_in_program());
    std::fflush(stdout);
    return 0;
}

// Forks `count` children that wait to be killed, each ending with this process, writes their pids
// on one line and, once its standard input ends, kills and reaps them.
int crowd(int count) {
    const pid_t self = ::getpid();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == self) sleep_forever();
            ::_exit(99);
        }
        if (pid > 0) children.push_back(pid);
    }
    for (const pid_t pid : children) std::printf("%d ", static_cast<int>(pid));
    std::printf("\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(0, &byte, 1) > 0) {
    }
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return 0;
}

[[noreturn]] void fork_loop() {
    constexpr long most = 1100;
    long processes = 1;
    bool grew = true;
    for (;;) {
        if (processes >= most) sleep_forever();
        const pid_t pid = ::fork();
        if (pid == 0) sleep_forever();
        if (pid > 0) {
            ++processes;
            grew = true;
            continue;
        }
        if (grew) {
            std::printf("full %ld\n", processes);
            std::fflush(stdout);
            grew = false;
        }
        ::usleep(2000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // As the worker starts.
    dumpable_at_start = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (!platform::make_memory_private()) return 1;
    const std::string mode = argc > 1 ? argv[1] : "report";
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
    if (mode == "sleep") {
        while (true) ::pause();
    }
    if (mode == "fork_loop" && argc > 2 && (std::string(argv[2]) == "away" || std::string(argv[2]) == "astray")) {
        const bool astray = std::string(argv[2]) == "astray";
        // A run that starts while another still ends may find no room yet: each fork is tried
        // again until it succeeds.
        const auto fork_again = [] {
            pid_t pid = -1;
            while ((pid = ::fork()) < 0) ::usleep(2000);
            return pid;
        };
        const pid_t middle = fork_again();
        if (middle == 0) {
            if (fork_again() == 0) {
                if (astray) ::setpgid(0, 0);
                fork_loop();
            }
            ::_exit(0);
        }
        ::waitpid(middle, nullptr, 0);
        sleep_forever();
    }
    if (mode == "fork_loop") fork_loop();
    if (mode == "crowd" && argc > 2) return crowd(std::atoi(argv[2]));
    if (mode == "daemonize" && argc > 2) {
        std::printf("walkers %d\n", test_support::plant_daemonizing_lines(std::atoi(argv[2])));
        std::fflush(stdout);
        if (argc > 3 && std::string(argv[3]) == "stay") sleep_forever();
        return 0;
    }
    if (mode == "setsid") return report_setsid();
    if (mode == "setsid_exit") return try_setsid();
    if (mode == "tree") return leave_tree(argc > 2 && std::string(argv[2]) == "stay");
    if (mode == "plant" && argc > 2) return plant(argv[2], argc > 3 && std::string(argv[3]) == "stay");
    return report(argc, argv);
}
