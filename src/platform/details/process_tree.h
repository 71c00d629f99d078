// The trees of the children that lead a session of their own (spawn_request::own_process_group):
// their listing from start to reaping, the sweep of their orphans where no control group holds
// them, and the reaping of orphans that ended. Used by process.cpp only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/control_groups.h"
#include "platform/process.h"

namespace platform::details {

// What a session child's start prepares before the child exists. Descriptors are owned here
// until list_session_child takes them.
struct prepared_tree {
    prepared_tree() = default;
    prepared_tree(const prepared_tree&) = delete;
    prepared_tree& operator=(const prepared_tree&) = delete;
    ~prepared_tree();

    run_group group;           // the tree's control group; not made: the tree is swept
    int spares[2] = {-1, -1};  // descriptors given back for the sweep at the tree's end
    int swept_runs = -1;       // where a swept tree is recorded while it runs, or -1
    std::uint32_t uid = 0;     // the account the tree runs as, for its record
    unsigned filters = 0;      // seccomp filters every process of the tree carries, for its record
    bool stays_in_session = false;  // no process of the tree can leave the child's session
};

// Makes what a child's tree needs: a control group made through `groups` where runs get one (with
// pids.max = `max_tasks` where tasks are bounded there), else what the sweep needs (prepare_sweep),
// with the reason in `swept_because` when a group was asked for. False with errno when neither can
// be had.
bool prepare_tree(const control_groups* groups, std::uint32_t max_tasks, prepared_tree& tree,
                  std::string& swept_because) noexcept;

// Drops the tree's control group, if any, and makes what the sweep needs: the orphan-reaper
// setting of this process, descriptors to spare, and, for a tree kept in its session, a copy of
// `groups`' record directory. False
// with errno when it cannot be had.
bool prepare_sweep(const control_groups* groups, prepared_tree& tree) noexcept;

// Held from before a session child exists until it is listed, so a sweep that sees the child
// finds it listed.
std::mutex& session_list_lock() noexcept;

// Lists the child (session_list_lock held): its tree's resources move into the listing, and a
// swept tree is recorded.
void list_session_child(pid_t pid, prepared_tree& tree);

// How many listed children run as `uid` (takes session_list_lock).
std::size_t listed_trees_of(std::uint32_t uid) noexcept;

// Records the child's pidfd once it is open (takes session_list_lock).
void set_session_pidfd(pid_t pid, int pidfd) noexcept;

// Reaps a listed child that ended (or failed to start) and drops its listing, its control group
// and its record included. Takes the sweep's lock.
void reap_listed_child(pid_t pid) noexcept;

// The pid of the listed child held by `pidfd`; false when it is not listed.
bool listed_pid(int pidfd, pid_t& pid) noexcept;

// end_process_tree for a listed child.
bool end_listed_tree(int pidfd, pid_t pid, std::chrono::milliseconds bound) noexcept;

// The end of a listed child's life: waits for it to end, ends its tree, reaps it, closes `pidfd`.
void release_listed_child(int pidfd, pid_t pid, close_function close_fd) noexcept;

// The stages of the orphan reaper's look.
enum class orphan_look {
    listed,   // this process's children are listed, none waited for yet; the sweep's lock is held
    decided,  // the look is over and whether to look again not yet recorded; no lock is held
};

// Test seam: called by the orphan reaper's thread at each stage of each look, so that a test can
// end processes between the stages; null (the default): nothing is called.
void set_orphan_look_hook(void (*hook)(orphan_look stage)) noexcept;

}  // namespace platform::details
