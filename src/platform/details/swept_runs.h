// The records of runs whose trees are swept rather than held in a control group: one file per
// running tree in a directory of the service's own, named after the tree's leader, which leads a
// session of its own. A service that is killed leaves its records behind; its next start ends
// every process that still runs in a recorded session (started no earlier than its leader, under
// the recorded account, since the same boot), and every process of the account below one of those
// that started after the run, and removes the records. A run's record holds the session its leader
// leads and every other session found in the run's tree while it ran (a process that left the
// session with setsid, a daemon), each with its leader's start time (or, when the leader was
// gone, the earliest start time of its members then). The service's last sign of life, refreshed
// while the run runs, bounds the run from above: a process of a recorded session that started
// after it (by more than the second the service may have lived on unseen) is the run's only when it carries the filters the run's processes carry (a tree kept in
// its session, see session_filter.h, makes none of its own after the service is killed, but its
// processes go on starting others there), or it is below one of the run's processes; otherwise it
// is another party's that found the session's number free.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace platform::details {

// Opens `directory` (made 0700 when missing; a symbolic link or another owner's directory is
// refused) and ends what the recorded runs left. `parent` >= 0: the directory is its last
// component in the directory open as `parent`, reached through that descriptor alone; -1: it is
// reached by its path. Only records are removed: regular files named as a leader is. Returns the
// descriptor of the directory, or -1 with errno; `ended` counts the processes ended.
int open_swept_runs(int parent, const std::string& directory, unsigned& ended);

// Records the running tree led by `leader` (running as `uid`) in the directory `runs`, with now as
// the service's last sign of life. `filters`: how many seccomp filters every process of the tree
// carries (0: none that this service set). False with errno when it cannot be written.
bool record_swept_run(int runs, pid_t leader, std::uint32_t uid, unsigned filters) noexcept;

// Sets the last sign of life in the record of `leader` to now. False with errno when it cannot be
// written.
bool refresh_swept_run(int runs, pid_t leader) noexcept;

// A session found in a run's tree other than the one its leader leads.
struct swept_session {
    pid_t session = 0;
    std::uint64_t start_time = 0;
};

// Adds `found` to the record of `leader`. False with errno when it cannot be written.
bool record_swept_session(int runs, pid_t leader, const swept_session& found) noexcept;

// Removes the record of `leader`.
void forget_swept_run(int runs, pid_t leader) noexcept;

}  // namespace platform::details
