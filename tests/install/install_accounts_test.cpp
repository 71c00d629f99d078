// scripts/install as root makes the worker account and the administrators' group on the first
// run and reuses them on the next, under throw-away names so the real ones are never made here;
// and over an installation with those accounts the real service runs an update.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/ulvo_tree.h"
#include "install/install_script.h"

namespace {

void remove_accounts(const std::string& worker, const std::string& admin_group) {
    if (::getpwnam(worker.c_str()) != nullptr) std::system(("userdel " + worker).c_str());
    if (::getgrnam(worker.c_str()) != nullptr) std::system(("groupdel " + worker).c_str());
    if (::getgrnam(admin_group.c_str()) != nullptr) std::system(("groupdel " + admin_group).c_str());
}

// The accounts the install makes, under names derived from the fixture's; removed before and after.
class install_accounts : public testing::Test {
protected:
    void SetUp() override {
        const char* prefix = std::getenv("ULVO_TEST_ACCOUNT");
        if (::geteuid() != 0 || prefix == nullptr) GTEST_SKIP() << "needs root";
        worker = std::string(prefix) + "-w";
        admin_group = std::string(prefix) + "-a";
        remove_accounts(worker, admin_group);
    }
    void TearDown() override {
        if (!worker.empty()) remove_accounts(worker, admin_group);
    }

    std::string worker;
    std::string admin_group;
    test_support::temp_dir scratch;
};

TEST_F(install_accounts, made_once_then_reused) {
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

// Takes on the identity of `uid` with exactly `groups`: only async-signal-safe calls (it runs
// in a forked child).
bool become(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// An update by the real service over the installation, with the worker's developer log on: the
// worker (not a member of the admin group) writes its log through its passage in LogsDir, a member
// of the admin group reads it, and the worker still makes, renames and removes no name in LogsDir.
TEST_F(install_accounts, the_worker_writes_its_own_log_which_the_admin_group_reads) {
    // The worker passes through the staged tree, as it does through /.
    ::chmod(scratch.path().c_str(), 0755);
    const std::string root = scratch / "root";
    const install_test::script_result installed = install_test::install(root, worker, admin_group, scratch);
    ASSERT_EQ(installed.status, 0) << installed.output;
    const passwd* account = ::getpwnam(worker.c_str());
    const group* admins = ::getgrnam(admin_group.c_str());
    ASSERT_NE(account, nullptr);
    ASSERT_NE(admins, nullptr);
    const uid_t worker_uid = account->pw_uid;
    const gid_t worker_gid = account->pw_gid;
    const gid_t admin_gid = admins->gr_gid;
    std::vector<gid_t> worker_groups(64);
    int count = static_cast<int>(worker_groups.size());
    ASSERT_GE(::getgrouplist(worker.c_str(), worker_gid, worker_groups.data(), &count), 0);
    worker_groups.resize(static_cast<std::size_t>(count));
    ASSERT_EQ(std::count(worker_groups.begin(), worker_groups.end(), admin_gid), 0) << "the worker is no admin";

    const std::string logs = root + "/var/log/ulvo";
    const std::string developer_log = "<log_settings><developer_log use_developer_log=\"true\" level=\"DEBUG\" "
                                      "max_backup_index=\"4\" max_file_size=\"1048576\"/>"
                                      "<history_log max_buffer_size=\"1048576\"/></log_settings>";
    test_support::write_bytes(root + "/var/lib/ulvo/config/fetchwright.xml", developer_log);
    test_support::write_bytes(root + "/var/lib/ulvo/config/ulvo.xml", developer_log);
    const std::string source = scratch / "source";
    std::filesystem::create_directory(source);

    // The service's own tree (runtime directory, syslog) with the installation's directories.
    e2e::ulvo_tree tree;
    ::chmod(tree.dir.path().c_str(), 0755);
    test_support::write_bytes(
        tree.registry_path(),
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell]\n"
        "\"InstallDir\"=\"" + root + "/usr/lib/ulvo\"\n"
        "\"TextResources\"=\"ulvo_messages.xml\"\n"
        "\"ConfigsDir\"=\"" + root + "/var/lib/ulvo/config\"\n"
        "\"LogsDir\"=\"" + logs + "\"\n"
        "\"BasesDir\"=\"" + root + "/var/lib/ulvo/www/update\"\n"
        "\"IndexPath\"=\"" + root + "/var/lib/ulvo/www/index.html\"\n"
        "\"RuntimeDir\"=\"" + (tree.dir / "run") + "\"\n"
        "\"SyslogSocket\"=\"" + (tree.dir / "syslog") + "\"\n"
        "\"WorkerAccount\"=\"" + worker + "\"\n"
        "\"AdminGroup\"=\"" + admin_group + "\"\n"
        "\"PublisherCaFile\"=\"" + root + "/usr/lib/ulvo/codesign-ca.pem\"\n"
        "\"PublisherCertificateFile\"=\"" + root + "/usr/lib/ulvo/codesign.pem\"\n"
        "\"updates_public_key\"=hex:02,ff,10\n");
    ASSERT_TRUE(tree.start_service());
    ASSERT_EQ(tree.run({"-c:set_update_source_parameters", "-source:directory", "-updates_source_directory:" + source})
                  .status,
              0);
    const std::vector<std::string> job = e2e::lines_of(tree.run({"-c:new_update_job", "-script"}).out);
    ASSERT_FALSE(job.empty());
    // The empty source fails the update; the worker has run and logged all the same.
    tree.run({"-c:wait", "-update_job_id:" + job[0], "-timeout:120", "-script"});
    EXPECT_EQ(tree.stop_service(), 0);

    std::vector<std::string> worker_logs;
    for (const auto& entry : std::filesystem::directory_iterator(logs + "/fetchwright")) {
        if (entry.path().extension() == ".log") worker_logs.push_back(entry.path().filename());
    }
    ASSERT_FALSE(worker_logs.empty()) << "no log in " << logs << "/fetchwright; the service's log:\n"
                                      << test_support::read_bytes(logs + "/ulvo.log");
    for (const std::string& name : worker_logs) {
        SCOPED_TRACE(name);
        const std::string path = logs + "/fetchwright/" + name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, worker_uid);
        EXPECT_EQ(st.st_gid, admin_gid);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_GT(st.st_size, 0);
        // A member of the admin group (nobody else) finds and reads it.
        const int read_as_admin = test_support::run_in_child([&] {
            if (!become(65534, 65534, {admin_gid})) return 99;
            DIR* listing = ::opendir((logs + "/fetchwright").c_str());
            if (listing == nullptr) return 1;
            ::closedir(listing);
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char byte = 0;
            return fd >= 0 && ::read(fd, &byte, 1) == 1 ? 0 : 2;
        });
        EXPECT_EQ(read_as_admin, 0);
    }

    // The worker passes through LogsDir and no more: no listing, no name made, renamed or removed.
    const int as_worker = test_support::run_in_child([&] {
        if (!become(worker_uid, worker_gid, worker_groups)) return 99;
        int failures = 0;
        if (::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0 || errno != EACCES) failures |= 1;
        if (::open((logs + "/planted.log").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0 ||
            errno != EACCES) {
            failures |= 2;
        }
        if (::rename((logs + "/ulvo.log").c_str(), (logs + "/moved.log").c_str()) == 0 || errno != EACCES) {
            failures |= 4;
        }
        if (::unlink((logs + "/ulvo.log").c_str()) == 0 || errno != EACCES) failures |= 8;
        if (::rename((logs + "/fetchwright").c_str(), (logs + "/moved").c_str()) == 0 || errno != EACCES) {
            failures |= 16;
        }
        return failures;
    });
    EXPECT_EQ(as_worker, 0);
    EXPECT_TRUE(test_support::exists(logs + "/ulvo.log"));
}

}  // namespace
