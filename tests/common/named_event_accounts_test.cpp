// A named event crosses accounts: the service creates it for the worker's account, which opens
// it by name to wait on it, while other users cannot open it at all.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "common/security_attributes.h"
#include "common/sync_helpers.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using test_support::code_of;

// The FIFO's group and mode, as the security module's plan for the worker's event gives them.
class group_plan : public security::security_attributes {
public:
    explicit group_plan(gid_t group) : group_(group) {}
    bool apply_to(int fd) const override {
        return ::fchown(fd, static_cast<uid_t>(-1), group_) == 0 && ::fchmod(fd, 0660) == 0;
    }

private:
    gid_t group_;
};

struct account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The test fixture's throw-away account, which stands for the worker's.
std::optional<account> test_account() {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) return std::nullopt;
    const passwd* entry = ::getpwnam(name);
    if (entry == nullptr) return std::nullopt;
    return account{entry->pw_uid, entry->pw_gid};
}

// An account in none of the test's groups.
const account nobody{65534, 65534};

// Runs `body` in a child that has become `who`; `ready` is written once the body says so. The
// child's exit code comes back.
class child_as {
public:
    child_as(const account& who, const std::function<int(int ready_fd)>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int code = 90;
            try {
                const bool switched =
                    ::setgroups(0, nullptr) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0;
                code = switched ? body(fds[1]) : 91;
            } catch (...) {
                code = 92;
            }
            ::_exit(code);
        }
        ::close(fds[1]);
        ready_ = fds[0];
    }
    ~child_as() {
        if (ready_ >= 0) ::close(ready_);
    }
    // True once the child reported ready (false if it ended first).
    bool wait_ready() {
        char byte = 0;
        return ::read(ready_, &byte, 1) == 1;
    }
    int exit_code() {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
};

class named_event_accounts_test : public testing::Test {
protected:
    void SetUp() override {
        worker_ = test_account();
        if (!worker_) GTEST_SKIP() << "needs root and the test account";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
        const std::wstring runtime = dir_.wide();
        sync_helpers::set_runtime_directory_provider([runtime] { return runtime; });
    }
    void TearDown() override { sync_helpers::set_runtime_directory_provider(nullptr); }

    test_support::temp_dir dir_;
    std::optional<account> worker_;
};

TEST_F(named_event_accounts_test, the_worker_account_waits_and_cannot_signal) {
    const group_plan plan(worker_->gid);
    std::wstring name;
    const handle_holder event = sync_helpers::create_random_name_event(name, &plan);

    child_as worker(*worker_, [&](int ready) {
        const handle_holder opened = sync_helpers::open_event_for_sync(name);
        if (code_of([&] { sync_helpers::set_event(opened); }) != 5) return 20;
        if (sync_helpers::is_event_set(opened)) return 21;
        (void)!::write(ready, "r", 1);
        return sync_helpers::wait(opened.get(), 30000) ? 0 : 22;
    });
    ASSERT_TRUE(worker.wait_ready());
    sync_helpers::set_event(event);
    EXPECT_EQ(worker.exit_code(), 0);

    // Someone outside the event's group cannot open it.
    child_as outsider(nobody, [&](int) {
        return code_of([&] { sync_helpers::open_event_for_sync(name); });
    });
    EXPECT_EQ(outsider.exit_code(), 5);
}

}  // namespace
