// The records of runs whose trees are swept rather than held in a control group: one file per
// running tree in a directory of the service's own, named after the tree's leader, which leads a
// session of its own that no process of the tree can leave (see session_filter.h). A service that
// is killed leaves its records behind; its next start ends every process that still runs in a
// recorded session (started no earlier than its leader, under the recorded account, since the same
// boot, in the control group the run was recorded in), and every process of the account below one
// of those that started after the run, and removes the records. A run's record holds the leader's
// start time, the account, the run's filters, the service's last sign of life, refreshed while the
// run runs, and the run's control group where its account cannot move out of it. The last sign
// of life bounds the run from above: a process of a recorded session that started after it (by
// more than the second the service may have lived on unseen) is the run's only when it carries
// the filters the run's processes carry (the tree makes no session of its own after the service
// is killed, but its processes go on starting others there), or it is below one of the run's
// processes; otherwise it is another party's that found the session's number free. Another
// instance's run that took the number carries the same filters: it is told by its control group,
// which is not the one recorded wherever the two instances' groups differ. (A record of an
// earlier version may also list further sessions, one a line, each with its leader's start time.)
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform::details {

// Opens `directory` (made 0700 when missing; a symbolic link or another owner's directory is
// refused) and ends what the recorded runs left. `parent` >= 0: the directory is its last
// component in the directory open as `parent`, reached through that descriptor alone; -1: it is
// reached by its path. Only records are removed: regular files named as a leader is. Returns the
// descriptor of the directory, or -1 with errno; `ended` counts the processes ended.
int open_swept_runs(int parent, const std::string& directory, unsigned& ended);

// Records the running tree led by `leader` (running as `uid`, kept in its session) in the directory
// `runs`, with now as the service's last sign of life. `filters`: how many seccomp filters every
// process of the tree carries (0: none that this service set). False with errno when it cannot be
// written.
bool record_swept_run(int runs, pid_t leader, std::uint32_t uid, unsigned filters);

// Sets the last sign of life in the record of `leader` to now. False with errno when it cannot be
// written.
bool refresh_swept_run(int runs, pid_t leader) noexcept;

// Removes the record of `leader`.
void forget_swept_run(int runs, pid_t leader) noexcept;

// Whether the directory open as `runs`, which the process `holder` holds open, records a run of
// `uid` that `holder` started: a record, a regular file owned by `owner` (the holder's effective
// user, never `uid`), whose leader is still `holder`'s child (ended or not, it is not reaped while
// its record lasts) with the recorded start time. Nothing a process of `uid` can write or start
// makes one. `proc` is /proc, open.
bool records_a_run_of(int proc, int runs, pid_t holder, std::uint32_t owner, std::uint32_t uid);

// Test seam: called in every look at a recorded run between its listing of /proc and the signals
// that follow, with how many looks at the run came before, so that a look can be made slower than
// the run's processes live; empty (the default): nothing is called.
void set_sweep_look_hook(std::function<void(unsigned looks_before)> hook);

}  // namespace platform::details
