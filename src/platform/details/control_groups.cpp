#include "platform/control_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/details/proc_files.h"
#include "platform/mounts.h"
#include "platform/details/swept_runs.h"

namespace platform {
namespace {

using clock = std::chrono::steady_clock;

// The leaf a service that owns its group moves into.
constexpr const char* leaf_name = "service";
// How long a start waits for the groups an earlier instance left to empty.
constexpr std::chrono::seconds leftover_end_bound{10};
// How deep a group left behind may nest groups of its own before its removal gives up.
constexpr int max_removal_depth = 16;

void close_if_open(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string error_text(int error) { return std::strerror(error); }

bool write_fd(int fd, const char* text) noexcept {
    const std::size_t length = std::strlen(text);
    ssize_t done = 0;
    while ((done = ::write(fd, text, length)) < 0 && errno == EINTR) {
    }
    return done == static_cast<ssize_t>(length);
}

// One write into a file of a group; false with errno.
bool write_file(int directory, const char* name, const char* text) noexcept {
    const int fd = ::openat(directory, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write_fd(fd, text);
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

bool has_word(const std::string& text, const std::string& word) {
    std::size_t at = 0;
    while ((at = text.find(word, at)) != std::string::npos) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        const std::size_t end = at + word.size();
        if (starts && (end == text.size() || text[end] == ' ' || text[end] == '\n')) return true;
        at = end;
    }
    return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// systemd marks the group of a unit with Delegate=yes with both attributes; a service without
// CAP_SYS_ADMIN (the shipped unit's) can read only user.delegate.
bool delegated(int group) noexcept {
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8] = {};
        const ssize_t got = ::fgetxattr(group, name, value, sizeof value - 1);
        if (got == 1 && value[0] == '1') return true;
    }
    return false;
}

bool group_empty(int events) noexcept {
    char text[256];
    const ssize_t got = ::pread(events, text, sizeof text - 1, 0);
    if (got <= 0) return false;
    text[got] = '\0';
    return std::strstr(text, "populated 0") != nullptr;
}

// Kills every process of the group and waits until it is empty.
bool end_group(int kill, int events, clock::time_point deadline) noexcept {
    for (;;) {
        // Repeated while waiting: harmless, and it covers a kernel that left a racing fork out.
        if (!write_fd(kill, "1")) return false;
        if (group_empty(events)) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd changed{events, POLLPRI, 0};
        ::poll(&changed, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
}

// Removes the group `name` below `directory` with any group made inside it. A group that still
// holds a process stays.
bool remove_group(int directory, const char* name, int depth) noexcept {
    if (::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if ((errno != EBUSY && errno != ENOTEMPTY) || depth >= max_removal_depth) return false;
    const int inner = ::openat(directory, name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return false;
    DIR* entries = ::fdopendir(inner);
    if (entries == nullptr) {
        ::close(inner);
        return false;
    }
    try {
        std::vector<std::string> groups;
        while (const dirent* entry = ::readdir(entries)) {
            if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                groups.emplace_back(entry->d_name);
            }
        }
        for (const std::string& group : groups) remove_group(::dirfd(entries), group.c_str(), depth + 1);
    } catch (const std::bad_alloc&) {
    }
    ::closedir(entries);
    return ::unlinkat(directory, name, AT_REMOVEDIR) == 0;
}

// The start time of the process `pid` now; false with ESRCH when it no longer runs (a zombie has
// ended), or with another errno when it cannot be read.
bool start_time_of(pid_t pid, std::uint64_t& start_time) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    details::process_stat stat;
    if (!details::read_process_stat(AT_FDCWD, path, stat)) return false;
    if (stat.state == 'Z' || stat.state == 'X') {
        errno = ESRCH;
        return false;
    }
    start_time = stat.start_time;
    return true;
}

// In the shared root group a run group is left over when the process that made it no longer
// runs: its pid is free, or another process has it now, with another start time. A group named in
// the older form counts as left over when its pid is free or is this process's, whose pid an
// earlier process had. A process that cannot be read is taken to run.
bool left_by_an_ended_process(pid_t owner, std::uint64_t made_by, pid_t self) noexcept {
    std::uint64_t start_time = 0;
    if (start_time_of(owner, start_time)) return made_by == 0 ? owner == self : start_time != made_by;
    return errno == ENOENT || errno == ESRCH;
}

// The directory of this process's group in the cgroup2 mount that shows the whole hierarchy, or
// empty with `why`.
std::string own_group_directory(std::string& why) {
    const std::string path = details::read_cgroup2_group(AT_FDCWD, "/proc/self/cgroup");
    if (path.empty() || path[0] != '/') {
        why = "this process is in no cgroup2 hierarchy";
        return {};
    }
    std::vector<platform::mount_view> mounts;
    if (platform::read_mounts(mounts)) {
        for (const platform::mount_view& mount : mounts) {
            if (mount.type == "cgroup2" && mount.root == "/") return mount.mount_point + (path == "/" ? "" : path);
        }
    }
    why = "no cgroup2 file system is mounted with its whole hierarchy";
    return {};
}

}  // namespace

run_group::~run_group() { drop(); }

run_group::run_group(run_group&& other) noexcept { *this = std::move(other); }

run_group& run_group::operator=(run_group&& other) noexcept {
    if (this != &other) {
        drop();
        base_ = std::exchange(other.base_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        procs_ = std::exchange(other.procs_, -1);
        kill_ = std::exchange(other.kill_, -1);
        events_ = std::exchange(other.events_, -1);
        bounded_ = std::exchange(other.bounded_, false);
        other.name_.clear();
        other.path_.clear();
    }
    return *this;
}

void run_group::close_procs() noexcept { close_if_open(procs_); }

bool run_group::end(clock::time_point deadline) noexcept {
    if (!made()) {
        errno = EBADF;
        return false;
    }
    return end_group(kill_, events_, deadline);
}

void run_group::drop() noexcept {
    close_if_open(procs_);
    close_if_open(kill_);
    close_if_open(events_);
    if (base_ >= 0 && !name_.empty()) remove_group(base_, name_.c_str(), 0);
    close_if_open(base_);
    bounded_ = false;
}

control_groups::control_groups(std::string own_group, std::string swept_runs, int runs_parent)
    : swept_runs_(std::move(swept_runs)) {
    // What a killed instance left is ended whether or not runs get groups now.
    if (!swept_runs_.empty()) {
        runs_ = details::open_swept_runs(runs_parent, swept_runs_, swept_processes_ended_);
        if (runs_ < 0) swept_runs_reason_ = swept_runs_ + ": " + error_text(errno);
    }
    path_ = std::move(own_group);
    if (!path_.empty()) decide();
}

std::unique_ptr<control_groups> control_groups::of_this_process(std::string swept_runs, int runs_parent) {
    std::string why;
    std::string own = own_group_directory(why);
    auto groups = std::make_unique<control_groups>(std::move(own), std::move(swept_runs), runs_parent);
    if (groups->path_.empty()) groups->reason_ = why;
    return groups;
}

control_groups::~control_groups() {
    close_if_open(base_);
    close_if_open(runs_);
}

void control_groups::decide() {
    std::uint64_t start_time = 0;
    if (!start_time_of(::getpid(), start_time)) {
        reason_ = std::string("this process's start time cannot be read from /proc: ") + error_text(errno);
        return;
    }
    name_prefix_ = "ulvo-" + std::to_string(::getpid()) + "-" + std::to_string(start_time) + "-";
    const int own = ::open(path_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (own < 0) {
        reason_ = "its control group " + path_ + " cannot be opened: " + error_text(errno);
        return;
    }
    // Only the hierarchy's root group lacks a type.
    if (::faccessat(own, "cgroup.type", F_OK, 0) != 0 && errno == ENOENT) {
        if (::faccessat(own, "cgroup.procs", W_OK, AT_EACCESS) != 0) {
            reason_ = "the root control group " + path_ + " is not writable by this process";
            ::close(own);
            return;
        }
        owns_group_ = true;
        base_ = own;
        end_leftovers(false);
        enable_pids();
        return;
    }
    if (!delegated(own)) {
        reason_ = "its control group " + path_ + " was not delegated to it";
        ::close(own);
        return;
    }
    owns_group_ = true;
    take_own_group(own);
}

void control_groups::take_own_group(int own) {
    if (::faccessat(own, "cgroup.subtree_control", W_OK, AT_EACCESS) != 0 || ::faccessat(own, ".", W_OK, AT_EACCESS) != 0) {
        reason_ = "its delegated control group " + path_ + " is not writable by this process";
        ::close(own);
        return;
    }
    base_ = own;
    // Every run group here is an earlier instance's: only one runs in a unit's group.
    end_leftovers(true);
    // A threaded controller left enabled by a killed instance makes the group, which now holds
    // this process again, a thread root: no new group below it could take a process.
    if (has_word(details::read_small_file(own, "cgroup.subtree_control"), "pids")) write_file(own, "cgroup.subtree_control", "-pids");
    const bool made = ::mkdirat(own, leaf_name, 0755) == 0;
    const std::string leaf = path_ + "/" + leaf_name;
    const auto refuse = [&](const std::string& why) {
        reason_ = why;
        if (made) ::unlinkat(own, leaf_name, AT_REMOVEDIR);
        close_if_open(base_);
    };
    if (!made && errno != EEXIST) return refuse("the leaf " + leaf + " cannot be made: " + error_text(errno));
    const int inner = ::openat(own, leaf_name, O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return refuse("the leaf " + leaf + " cannot be opened: " + error_text(errno));
    // All threads of this process move at once.
    const bool moved = write_file(inner, "cgroup.procs", "0");
    const int error = errno;
    const std::string type = first_line(details::read_small_file(inner, "cgroup.type"));
    ::close(inner);
    if (!moved) {
        return refuse("this process cannot move into the leaf " + leaf + " (cgroup.type " + type +
                      "): cgroup.procs: " + error_text(error));
    }
    leaf_ = leaf;
    if (!details::read_small_file(own, "cgroup.procs").empty()) {
        unbounded_reason_ = path_ + " still holds other processes, so no controller is enabled there";
        return;
    }
    enable_pids();
}

void control_groups::enable_pids() {
    if (!has_word(details::read_small_file(base_, "cgroup.controllers"), "pids")) {
        unbounded_reason_ = "the pids controller is not offered in " + path_;
        return;
    }
    if (has_word(details::read_small_file(base_, "cgroup.subtree_control"), "pids") ||
        write_file(base_, "cgroup.subtree_control", "+pids")) {
        bounds_tasks_ = true;
        return;
    }
    unbounded_reason_ = "the pids controller cannot be enabled in " + path_ + ": " + error_text(errno);
}

void control_groups::end_leftovers(bool every_run_group) {
    std::vector<std::string> names;
    const int listing = ::openat(base_, ".", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0) ::close(listing);
        return;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(entries)) {
        pid_t owner = 0;
        std::uint64_t made_by = 0;
        if (!details::parse_run_group_name(entry->d_name, owner, made_by)) continue;
        if (every_run_group || left_by_an_ended_process(owner, made_by, self)) names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    const clock::time_point deadline = clock::now() + leftover_end_bound;
    for (const std::string& name : names) {
        const int group = ::openat(base_, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (group < 0) continue;
        const int kill = ::openat(group, "cgroup.kill", O_WRONLY | O_CLOEXEC);
        const int events = ::openat(group, "cgroup.events", O_RDONLY | O_CLOEXEC);
        ::close(group);
        const bool emptied = kill >= 0 && events >= 0 && end_group(kill, events, deadline);
        if (kill >= 0) ::close(kill);
        if (events >= 0) ::close(events);
        if (emptied && remove_group(base_, name.c_str(), 0)) {
            ++leftovers_ended_;
        } else {
            ++leftovers_left_;
        }
    }
}

bool control_groups::make_run_group(std::uint32_t max_tasks, run_group& group, std::string& why) const {
    group.drop();
    if (base_ < 0) {
        why = reason_;
        return false;
    }
    std::string name;
    for (int attempt = 0;; ++attempt) {
        name = name_prefix_ + std::to_string(++counter_);
        if (::mkdirat(base_, name.c_str(), 0755) == 0) break;
        // A name taken already (by another object of this process) is passed over.
        if (errno != EEXIST || attempt >= 1000) {
            why = "the control group " + path_ + "/" + name + " cannot be made: " + error_text(errno);
            return false;
        }
    }
    group.name_ = name;
    group.path_ = path_ + "/" + name;
    group.base_ = ::fcntl(base_, F_DUPFD_CLOEXEC, 3);
    if (group.base_ < 0) {
        why = "the control group " + group.path_ + " cannot be used: " + error_text(errno);
        ::unlinkat(base_, name.c_str(), AT_REMOVEDIR);
        group.name_.clear();
        return false;
    }
    const int directory = ::openat(base_, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        why = "the control group " + group.path_ + " cannot be opened: " + error_text(errno);
        group.drop();
        return false;
    }
    const struct {
        const char* file;
        int flags;
        int& fd;
    } files[] = {{"cgroup.procs", O_WRONLY, group.procs_},
                 {"cgroup.kill", O_WRONLY, group.kill_},
                 {"cgroup.events", O_RDONLY, group.events_}};
    for (const auto& f : files) {
        f.fd = ::openat(directory, f.file, f.flags | O_CLOEXEC);
        if (f.fd < 0) {
            why = "the control group " + group.path_ + " cannot be used: " + f.file + ": " + error_text(errno);
            ::close(directory);
            group.drop();
            return false;
        }
    }
    if (bounds_tasks_ && max_tasks > 0) {
        group.bounded_ = write_file(directory, "pids.max", std::to_string(max_tasks).c_str());
    }
    ::close(directory);
    return true;
}

}  // namespace platform
