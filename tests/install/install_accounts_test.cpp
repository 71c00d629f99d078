// scripts/install as root makes the worker account and the administrators' group on the first
// run and reuses them on the next, under throw-away names so the real ones are never made here.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "install/install_script.h"

namespace {

void remove_accounts(const std::string& worker, const std::string& admin_group) {
    if (::getpwnam(worker.c_str()) != nullptr) std::system(("userdel " + worker).c_str());
    if (::getgrnam(worker.c_str()) != nullptr) std::system(("groupdel " + worker).c_str());
    if (::getgrnam(admin_group.c_str()) != nullptr) std::system(("groupdel " + admin_group).c_str());
}

TEST(install_accounts, made_once_then_reused) {
    const char* prefix = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || prefix == nullptr) GTEST_SKIP() << "needs root";
    const std::string worker = std::string(prefix) + "-w";
    const std::string admin_group = std::string(prefix) + "-a";
    remove_accounts(worker, admin_group);
    struct cleanup {
        std::string worker, admin_group;
        ~cleanup() { remove_accounts(worker, admin_group); }
    } const removal{worker, admin_group};

    test_support::temp_dir scratch;
    const install_test::script_result first = install_test::install(scratch / "first", worker, admin_group, scratch);
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_NE(first.output.find("Account " + worker + ": made"), std::string::npos) << first.output;
    EXPECT_NE(first.output.find("Group " + admin_group + ": made"), std::string::npos) << first.output;

    const passwd* account = ::getpwnam(worker.c_str());
    ASSERT_NE(account, nullptr);
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    EXPECT_LT(uid, 1000u) << "a system account";
    EXPECT_STREQ(account->pw_shell, "/usr/sbin/nologin");
    struct stat st {};
    EXPECT_NE(::stat(account->pw_dir, &st), 0) << "no home: " << account->pw_dir;
    const group* own_group = ::getgrgid(gid);
    ASSERT_NE(own_group, nullptr);
    EXPECT_EQ(std::string(own_group->gr_name), worker);
    const group* admins = ::getgrnam(admin_group.c_str());
    ASSERT_NE(admins, nullptr);
    const gid_t admin_gid = admins->gr_gid;
    EXPECT_LT(admin_gid, 1000u) << "a system group";

    const install_test::script_result second = install_test::install(scratch / "second", worker, admin_group, scratch);
    ASSERT_EQ(second.status, 0) << second.output;
    EXPECT_NE(second.output.find("Account " + worker + ": reused"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("Group " + admin_group + ": reused"), std::string::npos) << second.output;
    ASSERT_NE(::getpwnam(worker.c_str()), nullptr);
    EXPECT_EQ(::getpwnam(worker.c_str())->pw_uid, uid);
    EXPECT_EQ(::getgrnam(admin_group.c_str())->gr_gid, admin_gid);
}

}  // namespace
