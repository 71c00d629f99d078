// The channel between real accounts: the server keeps a plain user out of the administrators'
// socket whatever its file mode says, and the client sends nothing to a socket another account
// serves. Runs as root with the fixture's throw-away account; skips otherwise.
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_account.h"
#include "pipe_channel_fixture.h"

namespace {

using namespace channel_test;

using test_support::account;
using test_support::test_account;

class channel_privileged : public channel_fixture {
protected:
    void SetUp() override {
        user = test_account();
        if (!user) GTEST_SKIP() << "needs root and the test account";
        channel_fixture::SetUp();
    }

    // What the peer program prints after one call as the test account.
    std::string call_as_user(const std::string& name) { return test_support::output_as(*user, {ULVO_PIPE_PEER, name}); }

    std::optional<account> user;
};

TEST_F(channel_privileged, a_plain_user_needs_the_admin_group_whatever_the_file_mode_says) {
    write_registry("daemon");
    test_server server(L"admin", [](const std::uint8_t*, const std::uint8_t*, std::uint32_t) { return bytes{4, 2}; },
                       {}, plan::administrators);
    struct stat st {};
    ASSERT_EQ(::stat(socket_path("admin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getgrnam("daemon")->gr_gid);

    EXPECT_EQ(call_as_user("admin"), "5642");

    ::chmod(socket_path("admin").c_str(), 0666);
    test_support::log_capture log(true);
    EXPECT_EQ(call_as_user("admin"), "5155");
    EXPECT_TRUE(log.wait_for(L"Refused a connection to the pipe admin"));

    write_registry(user->name + "-x");
    EXPECT_EQ(call_as_user("admin"), "ok");
}

TEST_F(channel_privileged, a_socket_another_account_serves_never_sees_the_request) {
    ASSERT_EQ(::mkdir(runtime_dir.c_str(), 0755), 0);
    ::chmod(runtime_dir.c_str(), 01777);
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const std::string path = socket_path("squat");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The squatter: listens at the service's path and counts what reaches it.
        if (!test_support::become(*user)) ::_exit(99);
        const int listener = raw_listener(path);
        if (listener < 0 || ::write(ready[1], "r", 1) != 1) ::_exit(98);
        pollfd p{listener, POLLIN, 0};
        std::uint32_t received = 0;
        if (::poll(&p, 1, 5000) == 1) {
            const int fd = ::accept(listener, nullptr, nullptr);
            char buffer[64];
            pollfd q{fd, POLLIN, 0};
            while (::poll(&q, 1, 1000) == 1) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                received += static_cast<std::uint32_t>(n);
            }
        }
        ::_exit(::write(report[1], &received, sizeof received) == sizeof received ? 0 : 97);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);

    const std::string secret = "password";
    try {
        pipe_channel::details::call_named_pipe(L"squat", reinterpret_cast<const std::uint8_t*>(secret.data()),
                                               secret.size(), {}, fast_client());
        ADD_FAILURE() << "the call went through";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.code().category().name(), "win32");
        EXPECT_EQ(e.code().value(), 1396);  // the wrong server, not a refusal by the service
    }
    std::uint32_t received = 99;
    EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
    EXPECT_EQ(received, 0u);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);
}

}  // namespace
