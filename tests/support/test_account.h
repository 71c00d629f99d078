// The fixture's throw-away account (see test_accounts.sh): who tests that switch users become.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

struct account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every group it belongs to, its own and "<name>-x"
    std::string name;
};

// The account `name` with its groups; nullopt when it does not exist.
inline std::optional<account> account_named(const char* name) {
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name, entry->pw_gid, groups.data(), &count) < 0) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
    return account{entry->pw_uid, entry->pw_gid, groups, name};
}

// The account named by ULVO_TEST_ACCOUNT; nullopt unless the test runs as root and it exists.
inline std::optional<account> test_account() {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) return std::nullopt;
    return account_named(name);
}

// A throw-away account "<fixture's account>-<row>" ("-p1", "-p2", ...) whose home is `home`, in a
// folder of the object's own (not made until set_home makes it), removed again with the lock place
// its services made in /tmp; the fixture's cleanup removes one a killed test left.
class account_with_home {
public:
    account_with_home(const std::string& base, const std::string& row) : name_(base + "-" + row) {
        ::chmod(homes_.path().c_str(), 0755);
        home = homes_ / "home";
        remove();
        if (std::system(("useradd --system --user-group --no-create-home --home-dir " + home +
                         " --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) == 0) {
            account = account_named(name_.c_str());
            if (account) tmp_place = "/tmp/ulvo-locks-" + std::to_string(account->uid);
        }
    }
    ~account_with_home() { remove(); }
    account_with_home(const account_with_home&) = delete;
    account_with_home& operator=(const account_with_home&) = delete;

    // The home made anew as a directory of `owner` (the account's group) with `mode`, or removed.
    bool set_home(bool made, uid_t owner, mode_t mode) const {
        std::filesystem::remove_all(home);
        if (!made) return true;
        return ::mkdir(home.c_str(), mode) == 0 && ::chown(home.c_str(), owner, account->gid) == 0 &&
               ::chmod(home.c_str(), mode) == 0;
    }

    std::optional<test_support::account> account;
    std::string home;
    std::string tmp_place;  // the account's lock place in /tmp

private:
    void remove() const {
        if (const passwd* entry = ::getpwnam(name_.c_str())) {
            // A mount a killed test left there first.
            const std::string place = "/tmp/ulvo-locks-" + std::to_string(entry->pw_uid);
            ::umount2(place.c_str(), MNT_DETACH);
            std::filesystem::remove_all(place);
            std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
        }
    }
    temp_dir homes_;
    std::string name_;
};

// Takes on the account's identity. Only async-signal-safe calls: it runs between fork and exec in
// a process with threads.
inline bool become(const account& who) {
    return ::setgroups(who.groups.size(), who.groups.data()) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0;
}

// A copy of `program` that every account can execute. The build tree may lie in a directory only
// root can enter (a clone in a private temporary directory), where another account cannot reach
// the program. One copy per program and process, under the same file name, removed at exit.
inline std::string reachable_copy(const std::string& program) {
    static std::mutex mutex;
    static std::map<std::string, std::string> copies;
    static temp_dir directory;
    const std::lock_guard lock(mutex);
    const auto found = copies.find(program);
    if (found != copies.end()) return found->second;
    ::chmod(directory.path().c_str(), 0755);
    const std::string copy = directory / std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    return copies.emplace(program, copy).first->second;
}

// Starts the program argv[0] (run from a reachable copy) as `who`, its standard output going to `out_fd` (-1: this process's).
// The child's pid, to be waited for by the caller; -1 when fork fails.
inline pid_t start_as(const account& who, const std::vector<std::string>& argv, int out_fd = -1) {
    const std::string program = reachable_copy(argv.at(0));
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out_fd >= 0) ::dup2(out_fd, 1);
        if (become(who)) ::execv(args[0], args.data());
        ::_exit(99);
    }
    return pid;
}

// Runs argv[0] as `who` to its end; what it wrote to standard output. The child's pid goes to
// `started` when given.
inline std::string output_as(const account& who, const std::vector<std::string>& argv, pid_t* started = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = start_as(who, argv, out[1]);
    if (started != nullptr) *started = pid;
    ::close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return text;
}

// The account's processes now, ended ones not yet reaped included (the kernel counts them against
// its process limit until they are).
inline long processes_of(uid_t uid) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        struct stat owner {};
        if (name.find_first_not_of("0123456789") == std::string::npos && ::stat(entry.path().c_str(), &owner) == 0 &&
            owner.st_uid == uid) {
            ++count;
        }
    }
    return count;
}

// Sleepers of the account, killed and reaped on every exit of the scope that holds them, and by
// the kernel when the thread that made them ends (a test killed at its time-out included). Each has
// switched to the account before the constructor returns, so that the account's count holds it;
// their output goes nowhere, so that none holds CTest's output pipe.
struct sleeper_crowd {
    std::vector<pid_t> pids;

    sleeper_crowd(const account& who, int count) {
        const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char* const argv[] = {program, seconds, nullptr};
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::dup2(nowhere, 1);
                ::dup2(nowhere, 2);
                // After the switch: a change of identity clears the setting.
                if (become(who) && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent) {
                    ::execv(argv[0], argv);
                }
                ::_exit(99);
            }
            if (pid > 0) pids.push_back(pid);
        }
        ::close(nowhere);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (const pid_t pid : pids) {
            while (!switched(pid, who.uid) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ~sleeper_crowd() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
    sleeper_crowd(const sleeper_crowd&) = delete;
    sleeper_crowd& operator=(const sleeper_crowd&) = delete;

    // Whether `pid` runs with the real user `uid` (or has ended, and will never).
    static bool switched(pid_t pid, uid_t uid) {
        std::string status;
        char buffer[4096];
        const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) status.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        const std::size_t at = status.find("\nUid:");
        return at == std::string::npos || std::strtoul(status.c_str() + at + 5, nullptr, 10) == uid ||
               status.find("\nState:\tZ") != std::string::npos;
    }
};

}  // namespace test_support
