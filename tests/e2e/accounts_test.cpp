// The real service and a client of another account (root and the fixture's throw-away account;
// skips otherwise): the client takes the users' socket, and the administrators' socket keeps that
// account out by its file mode and, with the mode loosened, by the server's check of its peer.
// Settings that cannot work are named at the start.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Settings that cannot work, each named at the start where the administrator looks: a worker
// account that is root, missing or a member of the admin group refuses the start of a root
// service, in this system's words alone (the account quoted, so that a blank shows, a look-alike
// letter as its code, with the existing account it stands for), and so does
// a runtime directory whose socket paths pass the kernel's limit (exit 70 and a text on standard
// error, and never "started"); groups that do not exist, and values no program reads, are warned
// of (the warning event, on standard error without a system log) and the service starts.
TEST(ulvo_accounts, a_setting_that_cannot_work_is_named_at_the_start) {
    e2e::ulvo_tree tree;
    const std::optional<test_support::account> user = test_support::test_account();
    const std::string sockets = "/update_service_management_for_users_vazuva.sock";
    // RuntimeDir names whose users' socket path has 105 bytes (the most a socket path may have)
    // and one more.
    const std::string base = tree.dir / "r";
    const auto runtime_dir_of = [&](std::size_t bytes) { return base + std::string(bytes - base.size(), 'r'); };
    ASSERT_LT(base.size(), 57u);
    const std::string longest = runtime_dir_of(105 - sockets.size());
    const std::string too_long = runtime_dir_of(106 - sockets.size());
    struct row {
        std::string what;
        bool needs_root;
        bool needs_account;
        std::string registry;
        bool starts;
        std::string said;
    };
    const std::string name = user ? user->name : "";
    // The account's name with the o of "ulvo" in Cyrillic (U+043E), which reads the same.
    const std::string look_alike = name.empty() ? "" : name.substr(0, 3) + "\xD0\xBE" + name.substr(4);
    const std::string look_alike_codes = name.empty() ? "" : name.substr(0, 3) + "\\u043E" + name.substr(4);
    const row rows[] = {
        {"root as the worker", true, false, "\"WorkerAccount\"=\"root\"\n", false,
         "The setting WorkerAccount names \"root\", an account with uid 0, and the worker never runs as root; name a "
         "dedicated account.\n"},
        {"a worker account that does not exist", true, false, "\"WorkerAccount\"=\"ulvo-no-such-account\"\n", false,
         "The setting WorkerAccount names \"ulvo-no-such-account\", an account that does not exist; name the worker's "
         "dedicated account.\n"},
        {"a worker account with a trailing blank", true, true, "\"WorkerAccount\"=\"" + name + " \"\n", false,
         "The setting WorkerAccount names \"" + name + " \", an account that does not exist (the nearest existing "
         "account is \"" + name + "\"); name the worker's dedicated account.\n"},
        {"a worker account with a look-alike letter", true, true,
         "\"WorkerAccount\"=\"" + look_alike + "\"\n", false,
         "The setting WorkerAccount names \"" + look_alike_codes + "\", an account that does not exist (its name "
         "holds characters outside ASCII, shown as codes; the nearest existing account is \"" + name +
             "\"); name the worker's dedicated account.\n"},
        {"a worker in the admin group (a further group)", true, true,
         "\"WorkerAccount\"=\"" + name + "\"\n\"AdminGroup\"=\"" + name + "-x\"\n", false,
         "The setting WorkerAccount names \"" + name + "\", a member of the group \"" + name +
             "-x\" that the setting AdminGroup names, and the worker never has administrators' rights; name a "
             "dedicated account.\n"},
        {"a worker in the admin group (its own group)", true, true,
         "\"WorkerAccount\"=\"" + name + "\"\n\"AdminGroup\"=\"" + name + "\"\n", false,
         "The setting WorkerAccount names \"" + name + "\", a member of the group \"" + name +
             "\" that the setting AdminGroup"},
        {"a runtime directory one byte too long", false, false, "\"RuntimeDir\"=\"" + too_long + "\"\n", false,
         "The socket path " + too_long + sockets + " has 106 bytes, more than the 105 a socket path may have here"},
        {"the longest runtime directory", false, false, "\"RuntimeDir\"=\"" + longest + "\"\n", true, ""},
        {"an admin group that does not exist", false, false, "\"AdminGroup\"=\"ulvo-no-such-group\"\n", true,
         "The setting AdminGroup names the group ulvo-no-such-group, which does not exist. Only root can use the "
         "administrators' socket and read the logs."},
        {"a web group that does not exist", false, false, "\"WebGroup\"=\"ulvo-no-such-group\"\n", true,
         "The setting WebGroup names the group ulvo-no-such-group, which does not exist. The published bases get no "
         "group, and the web server may not be able to read them."},
        {"a setting's name with a look-alike letter", false, false, "\"Wor\xE2\x84\xAA" "erAccount\"=\"x\"\n", true,
         "The registry key SOFTWARE\\Orvelle\\Talvern\\Server\\Basewell holds the value \"Wor\\u212AerAccount\", which "
         "no program reads: it is ignored. Did you mean WorkerAccount?"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if ((r.needs_root && ::geteuid() != 0) || (r.needs_account && !user)) continue;
        tree.write_registry(r.registry);
        const std::size_t before = test_support::read_bytes(tree.service_error_path()).size();
        std::string said;
        if (r.starts) {
            ASSERT_TRUE(tree.start_service());
            EXPECT_EQ(tree.stop_service(), 0);
            said = test_support::read_bytes(tree.service_error_path()).substr(before);
            EXPECT_NE(said.find("The update service started."), std::string::npos) << said;
        } else {
            // A start that should be refused and goes on is ended and fails here, not at CTest's time-out.
            bool overran = false;
            const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
            ASSERT_FALSE(overran) << "the service was still running after 90 s: " << refused.err;
            EXPECT_EQ(refused.status, 70);
            said = refused.err;
            // A refusal ends in its own words, without a code's text after them.
            EXPECT_EQ(said.find(" Code: "), std::string::npos) << said;
            EXPECT_EQ(said.find("The update service started."), std::string::npos) << said;
        }
        EXPECT_NE(said.find(r.said), std::string::npos) << said;
    }
}

}  // namespace
