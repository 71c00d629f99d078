// The fixture's throw-away account (see test_accounts.sh): who tests that switch users become.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every group it belongs to, its own and "<name>-x"
    std::string name;
};

// The account named by ULVO_TEST_ACCOUNT; nullopt unless the test runs as root and it exists.
inline std::optional<account> test_account() {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) return std::nullopt;
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(name, entry->pw_gid, groups.data(), &count) < 0) return std::nullopt;
    groups.resize(static_cast<std::size_t>(count));
    return account{entry->pw_uid, entry->pw_gid, groups, name};
}

}  // namespace test_support
