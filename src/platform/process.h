// Child processes: starting one under a chosen identity, its status, its end, and the pipe that
// carries its input.
//
// A process is held by its pidfd, so it can be polled like any descriptor (readable once the
// child has ended) and signalled without any risk of hitting a reused pid. Its exit status is read
// without reaping, so the answer can be asked again; release_process reaps it.
//
// The rules the whole program keeps, on which ending a child's tree rests (see
// spawn_request::own_process_group):
// - Nothing reaps a child but the code that started it: nothing calls wait() or waitpid(-1), and
//   SIGCHLD is never ignored, or statuses are lost and a pid this code still reads as its child
//   could name another process.
// - Every child that leaves this process's session is started through spawn_process: a child
//   outside the session that spawn_process did not start is taken for an orphan of a tree and
//   ended.
// - The orphan-reaper setting (PR_SET_CHILD_SUBREAPER) lasts for the rest of the process, once the
//   first child whose tree is not in a control group of its own has started.
// - A start that asked for a control group and finds that its group cannot take the child starts
//   the child once more, swept: the first child ran nothing of its program.
//
// Failures return false (or an invalid descriptor) with errno and the thread's Win32 last error
// set. Nothing here logs or throws, except std::bad_alloc. Every function may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"

namespace platform {

class control_groups;

// An identity a child can take on.
struct account_credentials {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> groups;  // supplementary groups
    std::string name;
    std::string home;
};

// Looks an account up by name (the password and group databases). An unknown name fails with
// ENOENT and the last error 1332 (ERROR_NONE_MAPPED).
bool find_account(const std::string& name, account_credentials& account);

// Opens a program file for spawn_request::program (O_PATH, close-on-exec).
unique_fd open_program(const std::string& path) noexcept;

struct spawn_request {
    // The program file, run by descriptor (fexecve), so the file that was opened (and perhaps
    // checked) is the file that runs.
    int program = -1;
    std::vector<std::string> arguments;  // argv, argv[0] included
    std::string current_directory;       // empty: the caller's
    // false: the child keeps the caller's descriptors 0-2. true: `standard` go to 0, 1 and 2; a
    // value of -1 (or 0) stands for /dev/null.
    bool redirect_standard = false;
    int standard[3] = {-1, -1, -1};
    // null: the caller's identity. Otherwise the child switches to it (groups, gid, uid), which
    // only root can do unless it is the caller's own uid and gid. Started so by root, the program
    // is undumpable from its first instruction on: no other process of the account can trace it
    // or read its memory, not even before it could protect itself. For that it starts with the
    // account's group as its real group and another as its effective and saved one: the program
    // calls make_memory_private first, which puts the account's group in their place (and
    // end_with_parent, where it is to end with its parent).
    const account_credentials* account = nullptr;
    // The child leads a session and process group of its own (its pgid is its pid), so that
    // kill_process_group reaches it and every process it starts that stays in the group, and its
    // tree can be ended whole (end_process_tree). Unless the tree is in a control group of its
    // own (run_groups), this process becomes the reaper of orphans: a process the child's
    // tree leaves behind becomes this process's child, never init's, so end_process_tree finds
    // it, and an orphan that has ended is reaped within a fraction of a second by a thread of
    // this module. A child of this process in this process's session is never touched, so other
    // code's waits on its own children keep their statuses.
    bool own_process_group = false;
    // With own_process_group: no process of the child's tree can leave the session the child
    // leads (setsid fails with EPERM, through a seccomp filter set before the program runs, which
    // no exec removes), so that the session alone finds the whole tree, this process's own end
    // included: a run recorded by its session is ended whole by the next start whatever the tree
    // did after this process was killed. For programs that never need a session of their own.
    bool stay_in_session = false;
    // The child is killed when the thread that started it ends (with it the whole process). The
    // starting thread must outlive the child's run. A child whose parent ended before the setting
    // took effect ends at once.
    bool end_with_parent = false;
    // With own_process_group: the child and every process it starts live in a control group
    // (cgroup v2) of its own, made through `run_groups` where runs get groups there (see
    // platform/control_groups.h). Its tree is then ended by the kernel in one step (cgroup.kill)
    // that no fork outruns, and its orphans never come to this process. Where it gets none (none
    // asked for, none to be had here, or one that cannot be made or cannot take the child) its
    // tree is swept instead, the start says why (spawn_report::swept_because), and, where
    // `run_groups` keeps a record directory and the tree is kept in its session
    // (stay_in_session), the tree is recorded there while it runs, so that the next start ends
    // what it left should this process be killed.
    const control_groups* run_groups = nullptr;
    // The most tasks (processes and threads) the child's tree may run at once; 0: no bound. Where
    // the child's control group bounds tasks it is that group's pids.max, and nothing else.
    // Otherwise, for a child that runs as an account other than root, it is the child's
    // RLIMIT_NPROC, which the kernel weighs against every task of the account: what the account
    // runs outside worker runs at the start, plus max_tasks for each run then alive, this one and
    // another service's included (at most the hard limit this process has), so that it does not
    // grow with the runs that start while others run. A start that finds no room at all fails
    // (step "process limit", EAGAIN, with a detail naming the account, its tasks and the limit). A
    // fork beyond the bound fails in the tree, never in this process.
    std::uint32_t max_tasks = 0;
};

// How many other services of this program have a worker run alive as `uid` now, recognised as the
// rule of spawn_request::max_tasks recognises them; 0 also when /proc cannot be read. Where runs
// get no control group that bounds their tasks, those services share the account's process limit
// with this one.
std::uint64_t other_services_with_runs(std::uint32_t uid);

// What a start reports: for a failure, which step failed (for the log) and, where the step has
// more to say, a sentence for the administrator; for a start whose child asked for a control
// group and is swept instead, why.
struct spawn_report {
    const char* step = "";
    int error = 0;  // errno
    std::string detail;
    std::string swept_because;
};

// Makes this process undumpable: no other process of its account may trace it or read its memory
// (/proc/PID/mem, process_vm_readv), and it writes no core file. Only a process with
// CAP_SYS_PTRACE still may. A process whose effective or saved group differs from its real one
// (a start as an account, see spawn_request::account) takes the real one for both first. Lasts
// until the process execs. False (errno set) when the kernel refuses.
bool make_memory_private() noexcept;

// This process's parent now.
std::uint32_t parent_process_id() noexcept;

// SIGKILL to this process when the thread that started it ends, as spawn_request::end_with_parent
// sets it in a child: for a program started as an account, which loses that setting at its exec
// (the kernel clears it where the groups differ) and again in make_memory_private. `parent` is the
// parent the program saw as it started; a parent that has ended since (the process is now
// another's child) fails with ESRCH, and the process must end. A parent that ended between the
// exec and that first look goes unnoticed: the run then ends by itself or at the next start.
bool end_with_parent(std::uint32_t parent) noexcept;

// Starts the program. The child gets default signal dispositions and an empty signal mask, normal
// scheduling, exactly the descriptors 0-2, the given directory and identity, no_new_privs, and
// the caller's environment, except that for another account HOME, USER and LOGNAME are set and
// TMPDIR is dropped. A program started as another account by root (spawn_request::account) runs
// in the C library's secure mode (AT_SECURE, as a set-group-id program does), which is what keeps
// it undumpable from its first instruction; so what it sees of that environment is less:
// - the loader removes GCONV_PATH, GETCONF_DIR, HOSTALIASES, LD_AUDIT, LD_DEBUG, LD_DEBUG_OUTPUT,
//   LD_DYNAMIC_WEAK, LD_HWCAP_MASK, LD_LIBRARY_PATH, LD_ORIGIN_PATH, LD_PRELOAD, LD_PROFILE,
//   LD_SHOW_AUXV, LOCALDOMAIN, LOCPATH, MALLOC_CHECK_, MALLOC_TRACE, NIS_PATH, NLSPATH,
//   RESOLV_HOST_CONF, RES_OPTIONS, TMPDIR and TZDIR before the program's first instruction (the
//   list of glibc 2.36), and ignores the LD_ variables it keeps;
// - of GLIBC_TUNABLES only the tunables marked safe for it take effect, and a TZ that names a file
//   outside the system's time zone directory is ignored;
// - libraries that read the environment through secure_getenv (OpenSSL's OPENSSL_CONF,
//   OPENSSL_MODULES, OPENSSL_ENGINES, SSL_CERT_FILE and SSL_CERT_DIR among them) find nothing;
//   the variables are there, and the program may read them itself where its caller's values are
//   to count.
// Every other variable (PATH, TZ naming a zone, LANG, the proxy variables) arrives as it was.
// Returns the child's pidfd. A failure in the child before the program runs (a missing
// directory, a refused identity, a file that cannot be executed) is reported here, and the
// child is then already reaped.
unique_fd spawn_process(const spawn_request& request, spawn_report& report);

enum class process_state { running, ended, failed };

// The state of the child held by `pidfd`, without reaping it. For an ended child `exit_code` is
// its 8-bit exit status sign-extended (exit(-2) reads -2), or 128 + n after signal n.
process_state query_process(int pidfd, std::int32_t& exit_code) noexcept;

// SIGKILL to the child. Killing a child that has already ended succeeds.
bool kill_process(int pidfd) noexcept;

// SIGKILL to every process of the group the child leads (spawn_request::own_process_group), the
// child included. The child must not have been reaped yet (release_process), so that its pid, the
// group's id, cannot name another group. A group with nobody left succeeds.
bool kill_process_group(int pidfd) noexcept;

// How long end_process_tree and release_process try to end a tree before they give up.
inline constexpr std::chrono::milliseconds default_tree_end_bound{10000};

// Ends what is left of the tree of the child held by `pidfd`, which leads a session of its own
// (spawn_request::own_process_group), trying for at most `bound`.
// - In a control group of its own: every process of the group, the child included, is killed
//   at once, and the call returns when the group is empty.
// - Otherwise: SIGKILL to its group, the child included, and, once the child has ended, to every
//   orphan its tree left and every process below those: each is first stopped (so a process
//   cannot answer its parent's end by starting another), then all are killed and reaped. An
//   orphan that left the child's group and session is still found; a process outside the trees
//   of this process's own children is never signalled. An orphan in a session of its own does
//   not tell which tree it came from: while another such child still runs it is left for that
//   child's end. While the child still runs only its group is ended: its release
//   (release_process) ends the rest once it has ended.
// Fails with ETIMEDOUT when processes of the tree are left at the bound. The child must not have
// been reaped yet.
bool end_process_tree(int pidfd, std::chrono::milliseconds bound = default_tree_end_bound) noexcept;

// The child's pid as the pidfd records it.
bool get_process_id(int pidfd, std::uint32_t& pid) noexcept;

// Reaps an ended child and then closes its pidfd with `close_fd`. A child still running is handed
// to a reaper thread that waits for it and then closes, so no zombie is left either way. A child
// that leads its own session has its tree ended (end_process_tree) once it has ended, before it
// is reaped; what that needs was kept when it started, so a release with no descriptor to spare
// still ends the tree.
using close_function = void (*)(int fd) noexcept;
void release_process(int pidfd, close_function close_fd = close_owned) noexcept;

enum class input_pipe_result { written, pipe_failed, write_failed };

// A pipe holding `size` bytes of `data`, its write end closed: the reader sees the bytes and then
// end of file. The pipe is enlarged to hold the data where the system allows; the write is done
// once and never blocks, so `written` is less than `size` when the pipe cannot hold it all.
input_pipe_result make_input_pipe(const void* data, std::size_t size, unique_fd& read_end,
                                  std::size_t& written);

// A pipe that carries a child's output: both ends close-on-exec, the read end non-blocking.
bool make_output_pipe(unique_fd& read_end, unique_fd& write_end) noexcept;

enum class pipe_read_result { open, ended, too_large, failed };

// Appends what the pipe holds now to `data`, without waiting: `open` when it is empty for the
// moment, `ended` at end of file, `too_large` once `data` would pass `limit` bytes (it keeps
// at most `limit`).
pipe_read_result read_available(int fd, std::string& data, std::size_t limit);

enum class read_all_result { done, too_large, not_a_stream, failed };

// Reads `fd` to end of file, at most `max_size` bytes (one more is too_large). A terminal is
// refused (not_a_stream) rather than waited on.
read_all_result read_to_end(int fd, std::size_t max_size, std::vector<std::uint8_t>& data);

}  // namespace platform
