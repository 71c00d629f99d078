// Mounts that a program start lays in a mount namespace of its own before it takes on its account,
// as a service manager's sandbox lays them over the host: systemd's private /tmp and the file
// systems ProtectHome= lays over the homes. Needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_account.h"
#include "ulvo_tree.h"

namespace e2e {

struct mount_step {
    std::string source;
    std::string target;
    std::string type;  // "mkdir": a directory made at `target`
    unsigned long flags = 0;
    std::string options = "";  // the file system's ("mode=0755")
};

// Every later program start of `tree` lays `steps` in a mount namespace of its own first.
inline void set_mounts(ulvo_tree& tree, const std::vector<mount_step>& steps) {
    tree.child_setup = [steps] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        for (const mount_step& step : steps) {
            const bool made = step.type == "mkdir"
                                  ? ::mkdir(step.target.c_str(), 0755) == 0
                                  : ::mount(step.source.empty() ? nullptr : step.source.c_str(), step.target.c_str(),
                                            step.type.empty() ? nullptr : step.type.c_str(), step.flags,
                                            step.options.empty() ? nullptr : step.options.c_str()) == 0;
            if (!made) return false;
        }
        return true;
    };
}

// systemd's private /tmp, as PrivateTmp=yes lays it: a directory "systemd-private-*/tmp" of mode
// 1777 bound over /tmp, with the tree and the copy of `program` that another account runs (both in
// the host's /tmp) bound into it, so that they stay in sight.
inline std::vector<mount_step> private_tmp(const ulvo_tree& tree, const std::string& program) {
    const std::string own = tree.dir / "systemd-private-0a1b2c-ulvo.service-Xy12/tmp";
    std::filesystem::create_directories(own);
    ::chmod(own.c_str(), 01777);
    std::vector<mount_step> steps;
    for (const std::string& kept :
         {tree.dir.path(), std::filesystem::path(test_support::reachable_copy(program)).parent_path().string()}) {
        const std::string inside = own + "/" + std::filesystem::path(kept).filename().string();
        std::filesystem::create_directories(inside);
        steps.push_back({kept, inside, "", MS_BIND});
    }
    steps.push_back({own, "/tmp", "", MS_BIND | MS_REC});
    return steps;
}

// ProtectHome=yes: an inaccessible directory (mode 0000) bound over /home and /root.
inline std::vector<mount_step> protect_home(const ulvo_tree& tree) {
    const std::string inaccessible = tree.dir / "systemd/inaccessible/dir";
    std::filesystem::create_directories(inaccessible);
    ::chmod(inaccessible.c_str(), 0);
    std::vector<mount_step> steps;
    for (const char* homes : {"/home", "/root"}) {
        if (std::filesystem::is_directory(homes)) steps.push_back({inaccessible, homes, "", MS_BIND});
    }
    return steps;
}

}  // namespace e2e
