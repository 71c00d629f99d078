#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/product_names.h"
#include "common/product_registry_settings.h"
#include "common/registry_helpers.h"
#include "common/service_management.h"
#include "diag_core/string_conversion.h"
#include "platform/descriptor.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using service_management::service_state;
using service_management::service_status_writer;
using test_support::code_of;
using test_support::exists;
using test_support::write_bytes;

class service_state_test : public testing::Test {
protected:
    bool running() const { return service_management::is_service_running(dir.wide(), L"QELT"); }

    test_support::temp_dir dir;
};

TEST_F(service_state_test, no_state_files_means_not_running) {
    EXPECT_FALSE(running());
    // The product's query finds the files through the registry's RuntimeDir (in a child: the
    // settings fix their product key once per process).
    const std::string registry = dir / "registry.reg";
    const int rc = test_support::run_in_child([&] {
        ::setenv("ULVO_REGISTRY", registry.c_str(), 1);
        product_registry_settings::set_product_key_provider(product_names::get_server_registry_key_path);
        registry_helpers::set_string_to_registry(registry_helpers::HKEY_LOCAL_MACHINE, product_names::get_server_registry_key_path(),
                                                 L"RuntimeDir", dir.wide());
        if (service_management::is_ulvo_service_running()) return 1;
        service_status_writer writer(dir.wide(), L"QELT");
        writer.set_state(service_state::running);
        return service_management::is_ulvo_service_running() ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(service_state_test, only_a_published_running_state_is_running) {
    {
        service_status_writer writer(dir.wide(), L"QELT");
        EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=2\n", 0), 0u);
        const struct {
            service_state state;
            bool running;
        } rows[] = {
            {service_state::start_pending, false},
            {service_state::running, true},
            {service_state::stop_pending, false},
            {service_state::stopped, false},
            {service_state::running, true},
        };
        for (const auto& row : rows) {
            writer.set_state(row.state);
            EXPECT_EQ(running(), row.running) << static_cast<int>(row.state);
        }
        // A client of another account sees it too (the test runs as root in CI).
        ::chmod(dir.path().c_str(), 0755);
        EXPECT_EQ(test_support::run_unprivileged([&] { return running() ? 0 : 1; }), 0);
        // A second instance cannot take the lock.
        EXPECT_EQ(code_of([&] { service_status_writer second(dir.wide(), L"QELT"); }), 1056);
        EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind(
                      "state=4\npid=" + std::to_string(::getpid()) + "\nstart_time=", 0),
                  0u);
        // The lock file is private to the service's account.
        struct stat st {};
        ASSERT_EQ(::stat((dir / "QELT.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    // The writer published its end.
    EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=1\n", 0), 0u);
    EXPECT_FALSE(running());
}

TEST_F(service_state_test, a_running_state_counts_only_while_its_process_lives_with_its_start_time) {
    const auto status = [&](const std::string& pid, const std::string& start_time) {
        write_bytes(dir / "QELT.status", "state=4\npid=" + pid + "\nstart_time=" + start_time + "\n");
    };
    // This process under another start time: the pid was reused after the service died.
    status(std::to_string(::getpid()), "1");
    EXPECT_FALSE(running());
    status("0", "0");
    EXPECT_FALSE(running());
    // A pid that no process has (above the kernel's limit).
    status("4294967295", "0");
    EXPECT_FALSE(running());
}

TEST_F(service_state_test, a_killed_service_reads_as_not_running) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        ::close(ready[0]);
        service_status_writer writer(dir.wide(), L"QELT");
        writer.set_state(service_state::running);
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_TRUE(running());

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test_support::read_bytes(dir / "QELT.status").rfind("state=4\npid=" + std::to_string(child) + "\n", 0), 0u);
    EXPECT_FALSE(running());
    // The next service starts over the stale files; the old "running" is gone with its start.
    service_status_writer next(dir.wide(), L"QELT");
    EXPECT_FALSE(running());
    next.set_state(service_state::running);
    EXPECT_TRUE(running());
}

TEST_F(service_state_test, a_status_that_cannot_be_read_is_an_error) {
    service_status_writer writer(dir.wide(), L"QELT");
    for (const char* text : {"garbage", "state=4\n", "state=4\npid=1\n", "state=4\npid=1\nstart_time=1\nmore",
                             "state=99999999999\npid=1\nstart_time=1\n",
                             "state=4\npid=1\nstart_time=99999999999999999999\n"}) {
        write_bytes(dir / "QELT.status", text);
        EXPECT_EQ(code_of([&] { running(); }), 87) << text;
    }
    // As a plain user, an unreadable status file.
    const int rc = test_support::run_unprivileged([] {
        test_support::temp_dir own;
        service_status_writer own_writer(own.wide(), L"QELT");
        own_writer.set_state(service_state::running);
        ::chmod((own / "QELT.status").c_str(), 0);
        return code_of([&] { service_management::is_service_running(own.wide(), L"QELT"); }) == 5 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(service_state_test, links_at_the_state_files_are_never_followed) {
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "QELT.lock").c_str()), 0);
    EXPECT_NE(code_of([&] { service_status_writer writer(dir.wide(), L"QELT"); }), -1);
    ::unlink((dir / "QELT.lock").c_str());
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "QELT.status").c_str()), 0);
    EXPECT_NE(code_of([&] { running(); }), -1);
    EXPECT_FALSE(exists(dir / "victim"));
}

// The locks of the directories a service writes belong to the directories themselves: a link or
// another spelling of a directory another process locks is refused, naming the directory, its
// setting and the holder; a directory listed twice, or reached through a link of its own list, is
// locked once; a missing one is covered by a shared lock of the nearest directory above it, which
// another shared holder may share and an exclusive holder refuses.
TEST_F(service_state_test, directory_locks_name_the_directory_and_its_holder) {
    using service_management::data_directory;
    using service_management::take_directory_locks;
    const std::string data = dir / "data";
    const std::string free_directory = dir / "free";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(free_directory.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(data.c_str(), (dir / "link").c_str()), 0);
    const std::wstring display = product_names::get_service_display_name();

    // A child holds `path` (exclusively or shared) until its pipe closes.
    struct holder {
        pid_t pid = -1;
        int release = -1;
        // With `account`, the child locks as that account (made non-dumpable, so that /proc/<pid> is
        // root's whoever it runs as).
        holder(const std::string& path, int how, uid_t account = static_cast<uid_t>(-1)) {
            int ready[2], hold[2];
            if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
            pid = ::fork();
            if (pid == 0) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
                if (account != static_cast<uid_t>(-1) &&
                    (::setresuid(account, account, account) != 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0)) {
                    ::_exit(1);
                }
                char c = ::flock(fd, how | LOCK_NB) == 0 ? 'y' : 'n';
                if (::write(ready[1], &c, 1) != 1) ::_exit(1);
                ::close(hold[1]);
                ::read(hold[0], &c, 1);
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(hold[0]);
            char c = 0;
            taken = ::read(ready[0], &c, 1) == 1 && c == 'y';
            ::close(ready[0]);
            release = hold[1];
        }
        ~holder() {
            ::close(release);
            int status = 0;
            if (pid > 0) ::waitpid(pid, &status, 0);
        }
        bool taken = false;
    };

    const auto refusal = [&](const std::vector<data_directory>& directories, int& code) {
        std::string text;
        code = code_of([&] {
            try {
                take_directory_locks(directories);
            } catch (const std::exception& e) {
                text = e.what();
                throw;
            }
        });
        return text;
    };
    const std::string self = ::getpwuid(::geteuid())->pw_name;
    {
        holder other(data, LOCK_EX);
        ASSERT_TRUE(other.taken);
        const std::string by = "process " + std::to_string(other.pid) + " (user " + self + ")";
        for (const std::string& spelling : {data, dir / "link", dir / "link/", dir / "./data/."}) {
            SCOPED_TRACE(spelling);
            int code = 0;
            const std::string text = refusal({{L"LogsDir", dir.wide("free")},
                                              {L"BasesDir", string_conversion::utf8_to_wide(spelling)}},
                                             code);
            EXPECT_EQ(code, 1056);
            EXPECT_EQ(text, string_conversion::wide_to_utf8(display) + " does not start: the directory " + spelling +
                                ", this instance's BasesDir, is in use by " + by +
                                ", which holds its lock (each instance locks every directory it writes); give each "
                                "instance a ConfigsDir, BasesDir, IndexPath directory and LogsDir of its own");
        }
        int code = 0;
        const std::string text = refusal({{L"LogsDir", dir.wide("data/new/logs")}}, code);
        EXPECT_EQ(code, 1056);
        EXPECT_NE(text.find("the directory " + data + ", where this instance's LogsDir " + data +
                            "/new/logs would be made, is in use by " + by),
                  std::string::npos)
            << text;
    }
    {
        // Its own list never refuses itself; a missing one below its own is covered by that one.
        std::vector<platform::unique_fd> locks = take_directory_locks(
            {{L"ConfigsDir", dir.wide("data")}, {L"BasesDir", dir.wide("link")}, {L"LogsDir", dir.wide("data/logs")},
             {L"IndexPath", dir.wide("free/www")}});
        EXPECT_EQ(locks.size(), 2u);
        EXPECT_FALSE(holder(data, LOCK_SH).taken);
        // The missing directory's parent is shared: another shared holder passes, an exclusive one not.
        EXPECT_TRUE(holder(free_directory, LOCK_SH).taken);
        EXPECT_FALSE(holder(free_directory, LOCK_EX).taken);
    }
    EXPECT_TRUE(holder(data, LOCK_EX).taken);
    EXPECT_TRUE(holder(free_directory, LOCK_EX).taken);
    if (::geteuid() == 0) {
        // An account that neither owns the directory nor runs the service is no instance: it does not
        // hold the start off, though it holds the lock, and though its /proc entry reads as root's.
        holder squatter(data, LOCK_EX, 65534);
        ASSERT_TRUE(squatter.taken);
        std::vector<platform::unique_fd> locks;
        EXPECT_NO_THROW(locks = take_directory_locks({{L"BasesDir", dir.wide("data")}}));
        EXPECT_TRUE(locks.empty());
    }
}

}  // namespace
