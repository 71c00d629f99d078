// The seccomp filter that keeps a child's tree in the session the child leads: setsid fails with
// EPERM in every process of the tree, whatever program it runs and whatever it execs, so the tree
// cannot leave the session by which it is found and ended. A filter cannot be removed and passes
// to every child, so the processes of such a tree also carry a mark no later process of the same
// account lacks by accident: their count of seccomp filters. Used by process.cpp and
// swept_runs.cpp only.
#pragma once

#include <linux/filter.h>

namespace platform::details {

// The program. Installing it (seccomp SECCOMP_SET_MODE_FILTER) needs no_new_privs or
// CAP_SYS_ADMIN. A system call of an ABI the program does not know ends the process: it could
// reach setsid by a number the program does not check.
const sock_fprog& session_filter() noexcept;

// How many seccomp filters the process whose status file is at `path` below `directory`
// ("PID/status" below /proc) carries: the kernel's count where it gives one (`counted`), else 1 for
// a process in filter mode and 0 otherwise. False when the file cannot be read or holds neither
// line.
bool read_filter_count(int directory, const char* path, unsigned& count, bool& counted);

}  // namespace platform::details
