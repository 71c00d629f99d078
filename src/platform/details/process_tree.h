// The trees of the children that lead a session of their own (spawn_request::own_process_group):
// their listing from start to reaping, their control groups, the sweep of their orphans and the
// reaping of orphans that ended. Used by process.cpp only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace platform::details {

// What a session child's start prepares before the child exists. Descriptors are owned here
// until list_session_child takes them.
struct prepared_tree {
    prepared_tree() = default;
    prepared_tree(const prepared_tree&) = delete;
    prepared_tree& operator=(const prepared_tree&) = delete;
    ~prepared_tree();

    int group_procs = -1;   // the group's cgroup.procs, written by the child to join it
    int group_kill = -1;    // the group's cgroup.kill
    int group_events = -1;  // the group's cgroup.events ("populated 0" once empty)
    std::string group_name;  // under the control-group base; empty: no group
    int spares[2] = {-1, -1};  // descriptors given back for the sweep at the tree's end
};

// Makes what a child's tree needs: a control group when `own_control_group` and one can be made
// (with pids.max = `max_tasks` where the pids controller can be used), else the orphan-reaper
// setting of this process and descriptors to spare. False with errno when neither can be had.
bool prepare_tree(bool own_control_group, std::uint32_t max_tasks, prepared_tree& tree) noexcept;

// Held from before a session child exists until it is listed, so a sweep that sees the child
// finds it listed.
std::mutex& session_list_lock() noexcept;

// Lists the child (session_list_lock held): its tree's resources move into the listing.
void list_session_child(pid_t pid, prepared_tree& tree);

// Records the child's pidfd once it is open (takes session_list_lock).
void set_session_pidfd(pid_t pid, int pidfd) noexcept;

// Reaps a listed child that ended (or failed to start) and drops its listing, its control group
// included. Takes the sweep's lock.
void reap_listed_child(pid_t pid) noexcept;

// The pid of the listed child held by `pidfd`; false when it is not listed.
bool listed_pid(int pidfd, pid_t& pid) noexcept;

// end_process_tree for a listed child.
bool end_listed_tree(int pidfd, pid_t pid, std::chrono::milliseconds bound) noexcept;

// The end of a listed child's life: waits for it to end, ends its tree, reaps it, closes `pidfd`.
void release_listed_child(int pidfd, pid_t pid, close_function close_fd) noexcept;

}  // namespace platform::details
