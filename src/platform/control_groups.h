// The control groups (cgroup v2) that hold the trees of the runs a service starts: one object,
// made once when the service starts, over the group the service sits in, and handed to every
// start of a run (spawn_request::control_groups).
//
// At its making it decides once, by the kernel's and systemd's delegation rules, whether runs get
// groups of their own, and where:
// - The hierarchy's root group (it has no cgroup.type) is exempt from the rule that a group with
//   processes hands no controller to its children: run groups are made in it, beside this process.
// - A group delegated to this process is its own: systemd marks the group of a unit with
//   Delegate=yes with the extended attributes trusted.delegate and user.delegate (only the
//   second is readable without CAP_SYS_ADMIN). This process first moves itself, all its threads,
//   into a leaf of its own ("service"); then the group holds no process, the pids controller is
//   enabled there, and each run's group is made beside the leaf with its pids.max.
// - Any other group (a session scope, another unit's group, one not delegated) is not this
//   process's: nothing is written there, and what runs leave is swept through /proc instead.
// No controller is ever enabled in a group this process is a member of: pids is a threaded
// controller, and the kernel would make such a group a thread root, whose new children cannot take
// a process.
//
// At its making it also ends what an earlier instance that was killed left running: its run
// groups (in its own group every run group is such; in the root group those whose maker no longer
// runs: a run group's name carries its maker's pid and start time, so a killed instance's group is
// told from a live one's even once another process has the pid), and, where runs were swept, the
// sessions recorded in `swept_runs` (see platform/process.h). That happens before the first run
// can start, so nothing of a killed service outlives the next start.
//
// Nothing here logs: what was decided, and why, is read from the object. Methods may run on any
// thread at once; the object must outlive every start that is handed it, not the runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// One run's control group: its descriptors, opened when it is made so that its tree can be ended
// with no descriptor to spare, and the group's removal when it is dropped. Move-only.
class run_group {
public:
    run_group() = default;
    ~run_group();
    run_group(run_group&& other) noexcept;
    run_group& operator=(run_group&& other) noexcept;
    run_group(const run_group&) = delete;
    run_group& operator=(const run_group&) = delete;

    bool made() const noexcept { return kill_ >= 0; }
    // The path of the group, for messages.
    const std::string& path() const noexcept { return path_; }
    // pids.max was set on it.
    bool bounded() const noexcept { return bounded_; }
    // The group's cgroup.procs, which the child writes to join it; -1 once closed.
    int procs() const noexcept { return procs_; }
    void close_procs() noexcept;
    // Kills every process of the group at once (cgroup.kill) and waits until it is empty. False
    // with ETIMEDOUT when processes are left at `deadline`.
    bool end(std::chrono::steady_clock::time_point deadline) noexcept;
    // Closes the descriptors and removes the group (a group that still holds a process stays).
    void drop() noexcept;

private:
    friend class control_groups;
    int base_ = -1;  // the directory the group was made in
    std::string name_;
    std::string path_;
    int procs_ = -1;
    int kill_ = -1;
    int events_ = -1;
    bool bounded_ = false;
};

class control_groups {
public:
    // Over the group at `own_group` (its directory in a cgroup2 mount), which this process is a
    // member of. `swept_runs`: a directory of this service's own (its parent must exist; it is
    // made 0700), where each swept run is recorded while it runs; empty: none is recorded.
    // `runs_parent`: the directory that holds it, open, through which alone it is made and opened
    // (the service's checked runtime directory); -1: it is reached by its path.
    control_groups(std::string own_group, std::string swept_runs, int runs_parent = -1);
    // Over the group /proc/self/cgroup names, in the cgroup2 mount /proc/self/mountinfo shows.
    static std::unique_ptr<control_groups> of_this_process(std::string swept_runs, int runs_parent = -1);
    ~control_groups();
    control_groups(const control_groups&) = delete;
    control_groups& operator=(const control_groups&) = delete;

    // Runs get groups of their own, made in base().
    bool runs_get_groups() const noexcept { return base_ >= 0; }
    // The group this process sat in when the object was made, and where run groups are made.
    const std::string& base() const noexcept { return path_; }
    // Why runs get no group; empty when they get one.
    const std::string& reason() const noexcept { return reason_; }
    // Its group is this process's own (the root group, writable, or one delegated to it): runs
    // ought to get groups, and a reason() is a fault to report.
    bool owns_group() const noexcept { return owns_group_; }
    // Run groups get a pids.max; else why not.
    bool bounds_tasks() const noexcept { return bounds_tasks_; }
    const std::string& unbounded_reason() const noexcept { return unbounded_reason_; }
    // The leaf this process moved into; empty when it stayed where it was.
    const std::string& leaf() const noexcept { return leaf_; }
    // What an earlier instance left: run groups ended and removed, run groups that still held a
    // process at the bound, processes of recorded swept runs ended.
    unsigned leftover_groups_ended() const noexcept { return leftovers_ended_; }
    unsigned leftover_groups_left() const noexcept { return leftovers_left_; }
    unsigned leftover_processes_ended() const noexcept { return swept_processes_ended_; }
    // Where swept runs are recorded; empty: nowhere. Its descriptor (-1 when it could not be
    // opened, and why), for the starts of runs.
    const std::string& swept_runs() const noexcept { return swept_runs_; }
    int swept_runs_descriptor() const noexcept { return runs_; }
    const std::string& swept_runs_reason() const noexcept { return swept_runs_reason_; }

    // Makes a group for one run's tree, with pids.max = `max_tasks` where tasks are bounded (0: no
    // bound). A name already taken tries the next number. False, with `why` naming the group and
    // the cause, when none can be made.
    bool make_run_group(std::uint32_t max_tasks, run_group& group, std::string& why) const;

private:
    void decide();
    void take_own_group(int own);
    void end_leftovers(bool every_run_group);
    void enable_pids();

    int base_ = -1;
    std::string path_;
    std::string reason_;
    bool owns_group_ = false;
    bool bounds_tasks_ = false;
    std::string unbounded_reason_;
    std::string leaf_;
    std::string swept_runs_;
    int runs_ = -1;
    std::string swept_runs_reason_;
    unsigned leftovers_ended_ = 0;
    unsigned leftovers_left_ = 0;
    unsigned swept_processes_ended_ = 0;
    std::string name_prefix_;  // "ulvo-<pid>-<start time>-", the run groups' names before their number
    mutable std::atomic<unsigned> counter_{0};
};

}  // namespace platform
