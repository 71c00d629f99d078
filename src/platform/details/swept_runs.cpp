#include "platform/details/swept_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/details/proc_files.h"

namespace platform::details {
namespace {

using clock = std::chrono::steady_clock;

// How long a start tries to end what one recorded run left.
constexpr std::chrono::seconds session_end_bound{10};

struct run_record {
    pid_t leader = 0;
    std::uint64_t start_time = 0;
    std::uint32_t uid = 0;
    char boot[40] = {};
};

// This boot's id: a record of another boot (a runtime directory on disk) names no process.
bool read_boot_id(char (&id)[40]) noexcept {
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, id, sizeof id - 1);
    ::close(fd);
    if (got <= 0) return false;
    id[got] = '\0';
    id[std::strcspn(id, "\n")] = '\0';
    return true;
}

bool read_record(int runs, const char* name, run_record& record) {
    const int fd = ::openat(runs, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    int leader = 0;
    unsigned long long start_time = 0;
    unsigned uid = 0;
    char extra = 0;
    if (std::sscanf(name, "%d%c", &leader, &extra) != 1 || leader <= 0 ||
        std::sscanf(text, "%llu %u %39s", &start_time, &uid, record.boot) != 3) {
        return false;
    }
    record.leader = leader;
    record.start_time = start_time;
    record.uid = uid;
    return true;
}

// The processes that still run in the recorded session: started no earlier than its leader, as
// its account.
std::vector<pid_t> session_members(int proc, const run_record& record) {
    std::vector<pid_t> all;
    std::vector<pid_t> members;
    if (::lseek(proc, 0, SEEK_SET) != 0 || !numbered_entries(proc, all)) return members;
    for (const pid_t pid : all) {
        char path[32];
        process_stat stat;
        std::uint32_t uid = 0;
        std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
        if (!read_process_stat(proc, path, stat) || stat.session != record.leader ||
            stat.start_time < record.start_time || stat.state == 'Z' || stat.state == 'X') {
            continue;
        }
        std::snprintf(path, sizeof path, "%d/status", static_cast<int>(pid));
        if (read_real_uid(proc, path, uid) && uid == record.uid) members.push_back(pid);
    }
    return members;
}

// Signals `pid` through a pidfd while it is still in the session: a process that ended meanwhile
// is not mistaken for one that took its pid.
void signal_member(int proc, pid_t pid, pid_t session, int signal) noexcept {
    const int pidfd = static_cast<int>(::pidfd_open(pid, 0));
    if (pidfd < 0) return;
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
    process_stat stat;
    if (read_process_stat(proc, path, stat) && stat.session == session) ::pidfd_send_signal(pidfd, signal, nullptr, 0);
    ::close(pidfd);
}

// Stops every member, and kills them all once a look finds no new one, until none is left.
unsigned end_session(int proc, const run_record& record) {
    // The kernel reuses no pid while a session of that number exists: a leader that runs with
    // another start time means the recorded session has ended, and this one is another party's (a
    // second instance's run under the same account).
    char path[32];
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(record.leader));
    process_stat leader;
    if (read_process_stat(proc, path, leader) && leader.start_time != record.start_time) return 0;
    const clock::time_point deadline = clock::now() + session_end_bound;
    std::vector<pid_t> before;
    unsigned ended = 0;
    while (clock::now() < deadline) {
        std::vector<pid_t> members = session_members(proc, record);
        if (members.empty()) break;
        std::sort(members.begin(), members.end());
        for (const pid_t pid : members) signal_member(proc, pid, record.leader, SIGSTOP);
        if (members == before) {
            for (const pid_t pid : members) signal_member(proc, pid, record.leader, SIGKILL);
            ended += static_cast<unsigned>(members.size());
            before.clear();
            // Killed processes leave the session once their new parent reaps them.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        before.swap(members);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended;
}

// A record's name is its leader's pid, and a record is a regular file: nothing else in the
// directory is this service's to remove.
bool is_record(int runs, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > 10 || name[0] == '0' || std::strspn(name, "0123456789") != length) return false;
    struct stat status {};
    return ::fstatat(runs, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

int open_swept_runs(int parent, const std::string& directory, unsigned& ended) {
    ended = 0;
    const int at = parent < 0 ? AT_FDCWD : parent;
    const std::string name = parent < 0 ? directory : directory.substr(directory.rfind('/') + 1);
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    const int runs = ::openat(at, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (runs < 0) return -1;
    struct stat status {};
    if (::fstat(runs, &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        ::close(runs);
        errno = EACCES;
        return -1;
    }
    const int listing = ::fcntl(runs, F_DUPFD_CLOEXEC, 3);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (entries == nullptr) {
        if (listing >= 0) ::close(listing);
        return runs;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(entries)) {
        if (is_record(runs, entry->d_name)) names.emplace_back(entry->d_name);
    }
    ::closedir(entries);
    char boot[40] = {};
    const bool booted = read_boot_id(boot);
    const int proc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    for (const std::string& name : names) {
        run_record record;
        if (proc >= 0 && booted && read_record(runs, name.c_str(), record) && std::strcmp(record.boot, boot) == 0) {
            ended += end_session(proc, record);
        }
        ::unlinkat(runs, name.c_str(), 0);
    }
    if (proc >= 0) ::close(proc);
    return runs;
}

bool record_swept_run(int runs, pid_t leader, std::uint32_t uid) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(leader));
    process_stat stat;
    char boot[40] = {};
    if (!read_process_stat(AT_FDCWD, path, stat) || !read_boot_id(boot)) return false;
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
    char text[96];
    const int length = std::snprintf(text, sizeof text, "%llu %u %s\n",
                                     static_cast<unsigned long long>(stat.start_time), uid, boot);
    const int fd = ::openat(runs, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const ssize_t done = ::write(fd, text, static_cast<std::size_t>(length));
    const int error = done < 0 ? errno : ENOSPC;
    ::close(fd);
    if (done != length) {
        ::unlinkat(runs, name, 0);
        errno = error;
        return false;
    }
    return true;
}

void forget_swept_run(int runs, pid_t leader) noexcept {
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(leader));
    ::unlinkat(runs, name, 0);
}

}  // namespace platform::details
