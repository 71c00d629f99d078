// The real service and a client of another account (root and the fixture's throw-away account;
// skips otherwise): the client takes the users' socket, and the administrators' socket keeps that
// account out by its file mode and, with the mode loosened, by the server's check of its peer. A
// service running as root refuses root as its worker account.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_account.h"
#include "ulvo_tree.h"

namespace {

using e2e::run_result;

// The errno of a connect to the socket at `path` as `who` (0 when it connected).
int connect_error_as(const test_support::account& who, const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!test_support::become(who)) ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

TEST(ulvo_accounts, a_plain_users_client_takes_the_users_socket_and_is_kept_out_of_the_administrators) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    e2e::ulvo_tree tree;
    ::chmod(tree.dir.path().c_str(), 0755);  // the client reads the registry file and the catalogue
    ASSERT_TRUE(tree.start_service());

    const run_result read = tree.run_as(*user, {"-c:get_updates_destination_dir", "-script"});
    EXPECT_EQ(read.status, 0) << read.out << read.err;
    EXPECT_EQ(read.out, tree.dir / "www/update" + "\n");

    const std::string administrators = tree.dir / "run/update_service_management_vazuva.sock";
    EXPECT_EQ(connect_error_as(*user, administrators), EACCES);
    const run_result refused = tree.run_as(*user, {"-c:cancel_update_job", "-update_job_id:1", "-script"});
    // The refused connection ends in the access-denied alert's code.
    EXPECT_EQ(refused.status, 5082 & 0xFF);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.substr(0, 5), "5082\n");

    // With the file mode loosened the connection is made, and the server refuses the peer.
    ::chmod(administrators.c_str(), 0666);
    EXPECT_EQ(connect_error_as(*user, administrators), 0);
    const run_result checked = tree.run_as(*user, {"-c:cancel_update_job", "-update_job_id:1", "-script"});
    // The server closes it without a reply.
    EXPECT_EQ(checked.status, 5155 & 0xFF);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err.substr(0, 5), "5155\n");
    EXPECT_NE(test_support::read_bytes(tree.dir / "logs/ulvo.log").find("Refused a connection to the pipe update_service_management_vazuva"),
              std::string::npos);
    EXPECT_EQ(tree.stop_service(), 0);
}

// A service running as root never starts its worker as root: the start ends, naming the setting.
TEST(ulvo_accounts, a_service_running_as_root_refuses_root_as_its_worker_account) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    e2e::ulvo_tree tree;
    tree.write_registry("\"WorkerAccount\"=\"root\"\n");
    const run_result refused = tree.run({"-service"});
    EXPECT_EQ(refused.status, 70);
    EXPECT_NE(refused.err.find("The setting WorkerAccount names root, an account with uid 0"), std::string::npos)
        << refused.err;
}

}  // namespace
