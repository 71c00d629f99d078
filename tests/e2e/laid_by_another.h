// What another account lays at a name where an account's lock place may stand, as a plain account
// can: a directory of its own, a symbolic link to itself or into a directory of its own that no
// other account may enter, or a FUSE mount that shows no other account a status there. Needs root;
// gone again (unmounted, removed) however the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_account.h"

namespace e2e {

enum class laid_kind { directory, link_to_itself, link_into_private, fuse_mount };

// Whether a mount stands at `path` in this process's view.
inline bool mounted_at(const std::string& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && point == path) return true;
    }
    return false;
}

class laid_by_another {
public:
    // Lays `kind` at `path` as `by`. A FUSE mount (bindfs, without allow_other) is mounted by `by`
    // where the machine lets a plain account mount one, else by root: to every other account, the
    // account whose place it is among them, either refuses a status at that name alike.
    laid_by_another(laid_kind kind, const std::string& path, const test_support::account& by)
        : kind_(kind), path_(path) {
        ::chmod(scratch_.path().c_str(), 0755);
        const std::string hers = scratch_ / "hers";
        if (::mkdir(hers.c_str(), 0700) != 0 || ::chown(hers.c_str(), by.uid, by.gid) != 0 ||
            ::mkdir((hers + "/place").c_str(), 0700) != 0 || ::chown((hers + "/place").c_str(), by.uid, by.gid) != 0) {
            failed = "could not make the other account's directory";
            return;
        }
        bool made = false;
        switch (kind) {
            case laid_kind::directory: made = ::mkdir(path.c_str(), 0700) == 0; break;
            case laid_kind::link_to_itself: made = ::symlink(path.c_str(), path.c_str()) == 0; break;
            case laid_kind::link_into_private: made = ::symlink((hers + "/place").c_str(), path.c_str()) == 0; break;
            case laid_kind::fuse_mount: made = ::mkdir(path.c_str(), 0755) == 0; break;
        }
        if (!made || ::lchown(path.c_str(), by.uid, by.gid) != 0) {
            failed = "could not lay it at " + path;
            return;
        }
        if (kind != laid_kind::fuse_mount) return;
        if (::access("/usr/bin/bindfs", X_OK) != 0) {
            not_laid = "a FUSE mount needs bindfs (and fuse3), which is not installed";
            return;
        }
        if (mount(hers, &by) || mount(hers, nullptr)) return;
        not_laid = "this machine mounts no FUSE file system (bindfs failed, as the account and as root)";
    }
    ~laid_by_another() {
        if (mounter_ > 0) {
            ::umount2(path_.c_str(), MNT_DETACH);
            ::kill(mounter_, SIGTERM);
            ::waitpid(mounter_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    laid_by_another(const laid_by_another&) = delete;
    laid_by_another& operator=(const laid_by_another&) = delete;

    // Why it could not be laid: a fault of the test (`failed`), or what this machine cannot do.
    std::string failed;
    std::string not_laid;

    // Whether it still stands at the path as it was laid.
    bool stands() const {
        if (kind_ == laid_kind::fuse_mount) return mounted_at(path_);
        std::error_code ignored;
        return std::filesystem::symlink_status(path_, ignored).type() ==
               (kind_ == laid_kind::directory ? std::filesystem::file_type::directory
                                              : std::filesystem::file_type::symlink);
    }

private:
    // bindfs in the foreground, as `who` (root when null), until its mount stands at the path.
    bool mount(const std::string& source, const test_support::account* who) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int nowhere = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd < 3; ++fd) ::dup2(nowhere, fd);
            if (who == nullptr || test_support::become(*who)) {
                ::execl("/usr/bin/bindfs", "bindfs", "-f", "--no-allow-other", source.c_str(), path_.c_str(),
                        static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        if (pid < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (mounted_at(path_)) {
                mounter_ = pid;
                return true;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return false;
    }

    laid_kind kind_;
    std::string path_;
    test_support::temp_dir scratch_;
    pid_t mounter_ = -1;
};

}  // namespace e2e
