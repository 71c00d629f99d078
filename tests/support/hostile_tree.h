// Process trees that try to outlive the run that started them, for the test programs that stand
// in for a worker. Each returns once its tree is in place; its processes keep the program and
// arguments of the one that made them, so a test finds what is left by its command line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

namespace hostile_tree_details {

inline volatile sig_atomic_t parent_ended = 0;

inline void note_parent_end(int) { parent_ended = 1; }

// A member of a regrowing chain: it starts the next member (in a session of its own), and each
// time its parent ends it starts another one below itself, so the chain grows back wherever a
// sweep cuts it. Tells `ready` once the chain below it is in place.
[[noreturn]] inline void chain_member(int depth_left, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    struct sigaction action {};
    action.sa_handler = note_parent_end;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::setsid();
    if (depth_left > 0) {
        if (::fork() == 0) chain_member(depth_left - 1, ready);
    } else if (ready >= 0) {
        (void)::write(ready, "c", 1);
    }
    if (ready >= 0) ::close(ready);
    for (;;) {
        ::pause();
        if (parent_ended != 0) {
            parent_ended = 0;
            if (::fork() == 0) chain_member(1, -1);
        }
    }
}

// A member of a line that keeps leaving: it tries setsid, starts the next member below a child
// that ends at once (a double fork, as a daemon starts), and ends, over and over.
[[noreturn]] inline void walk() {
    for (;;) {
        ::setsid();
        const pid_t middle = ::fork();
        if (middle == 0) {
            // A fork refused for the moment (a loaded machine's process bound) is tried again: the
            // line must not end by itself.
            pid_t next = -1;
            while ((next = ::fork()) < 0) ::usleep(20000);
            if (next != 0) ::_exit(0);
            // Long enough that a look through /proc finds each member.
            ::usleep(200000);
            continue;
        }
        if (middle > 0) {
            ::waitpid(middle, nullptr, 0);
            ::_exit(0);
        }
        ::usleep(20000);
    }
}

inline bool wait_for_byte(int fd) {
    char mark = 0;
    return ::read(fd, &mark, 1) == 1;
}

}  // namespace hostile_tree_details

// Two levels below a process that left the group and session: the sweep must reach past the first
// orphan to end them. Returns the pids made, top first.
inline std::vector<pid_t> plant_two_level_tree() {
    int ready[2];
    int link[2];
    if (::pipe(ready) != 0 || ::pipe(link) != 0) return {};
    const pid_t top = ::fork();
    if (top == 0) {
        ::setsid();
        const pid_t below = ::fork();
        if (below == 0) {
            const pid_t bottom = ::fork();
            if (bottom == 0) {
                (void)::write(ready[1], "b", 1);
                for (;;) ::pause();
            }
            (void)::write(link[1], &bottom, sizeof bottom);
            for (;;) ::pause();
        }
        (void)::write(link[1], &below, sizeof below);
        for (;;) ::pause();
    }
    pid_t below = 0;
    pid_t bottom = 0;
    if (::read(link[0], &bottom, sizeof bottom) != sizeof bottom || ::read(link[0], &below, sizeof below) != sizeof below ||
        !hostile_tree_details::wait_for_byte(ready[0])) {
        return {};
    }
    for (const int fd : {ready[0], ready[1], link[0], link[1]}) ::close(fd);
    return {top, below, bottom};
}

namespace hostile_tree_details {

inline char witness_name[64];

inline void witness_parent_end(int) {
    const int fd = ::open(witness_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

// Leaves a file "parent-ended-<pid>" in the working directory if its parent ends while it runs.
inline void become_witness() {
    std::snprintf(witness_name, sizeof witness_name, "parent-ended-%d", static_cast<int>(::getpid()));
    struct sigaction action {};
    action.sa_handler = witness_parent_end;
    ::sigaction(SIGUSR1, &action, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
}

}  // namespace hostile_tree_details

// Three processes in a line below one that left the group and session, each below the top a
// witness of its parent's end: a sweep that stops the whole tree before it kills any of it leaves
// no "parent-ended-<pid>" file; one that kills a parent while its child still runs leaves one.
// Returns their pids.
inline std::vector<pid_t> plant_parent_end_witnesses() {
    int link[2];
    if (::pipe(link) != 0) return {};
    const pid_t top = ::fork();
    if (top == 0) {
        ::setsid();
        for (int level = 1; level < 3; ++level) {
            const pid_t below = ::fork();
            if (below != 0) break;
            hostile_tree_details::become_witness();
        }
        const pid_t self = ::getpid();
        (void)::write(link[1], &self, sizeof self);
        for (;;) ::pause();
    }
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = 0;
        if (::read(link[0], &pid, sizeof pid) != sizeof pid) return {};
        pids.push_back(pid);
    }
    ::close(link[0]);
    ::close(link[1]);
    return pids;
}

// `count` lines of processes that keep daemonizing, without end: no process of a line lives
// much longer than a fifth of a second. Returns how many were started.
inline int plant_daemonizing_lines(int count) {
    int started = 0;
    for (; started < count; ++started) {
        const pid_t pid = ::fork();
        if (pid == 0) hostile_tree_details::walk();
        if (pid < 0) break;
    }
    return started;
}

// A chain `depth` processes deep whose members start new ones when their parents end. True once
// it is in place.
inline bool plant_regrowing_chain(int depth) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    if (::fork() == 0) {
        ::close(ready[0]);
        hostile_tree_details::chain_member(depth - 1, ready[1]);
    }
    ::close(ready[1]);
    const bool placed = hostile_tree_details::wait_for_byte(ready[0]);
    ::close(ready[0]);
    return placed;
}

// `count` processes whose parent ended before them (so they are orphans), all ending at once.
// Returns once they were told to end: how many were started. They are small programs (cat reading
// a pipe that closes), so that thousands start quickly even from a large process.
inline int plant_orphans_that_end(int count) {
    int gate[2];
    int link[2];
    if (::pipe(gate) != 0 || ::pipe(link) != 0) return 0;
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(gate[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, gate[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char program[] = "/bin/cat";
        char* const arguments[] = {program, nullptr};
        int started = 0;
        for (pid_t child = 0; started < count; ++started) {
            if (::posix_spawn(&child, program, &actions, nullptr, arguments, environ) != 0) break;
        }
        (void)::write(link[1], &started, sizeof started);
        ::_exit(0);
    }
    ::close(gate[0]);
    int started = 0;
    if (::read(link[0], &started, sizeof started) != sizeof started) started = 0;
    int status = 0;
    ::waitpid(middle, &status, 0);
    ::close(gate[1]);
    ::close(link[0]);
    ::close(link[1]);
    return started;
}

}  // namespace test_support
