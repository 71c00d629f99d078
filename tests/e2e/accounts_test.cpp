// The real service and a client of another account (root and the fixture's throw-away account;
// skips otherwise): the client takes the users' socket, and the administrators' socket keeps that
// account out by its file mode and, with the mode loosened, by the server's check of its peer.
// Settings that cannot work are named at the start.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_account.h"
#include "laid_by_another.h"
#include "sandbox_mounts.h"
#include "ulvo_tree.h"

namespace {

using e2e::mount_step;
using e2e::private_tmp;
using e2e::run_result;
using e2e::set_mounts;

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

// A plain user's server at the administrators' socket path, with a status file that says the
// service runs: it counts the connections it takes and the bytes that reach it, and ends a
// connection once a whole request frame came.
class squatter {
public:
    squatter(const test_support::account& who, const std::string& runtime_dir) {
        const std::string socket_path = runtime_dir + "/update_service_management_vazuva.sock";
        int ready[2], stop[2], report[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            ::close(report[0]);
            serve(who, runtime_dir.c_str(), socket_path.c_str(), ready[1], stop[0], report[1]);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
        char byte = 0;
        ready_ = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (ready_) {
            test_support::write_bytes(runtime_dir + "/QELT.status", "state=4\npid=" + std::to_string(pid_) +
                                                                        "\nstart_time=" + start_time(pid_) + "\n");
        }
    }
    ~squatter() { finish(); }

    bool ready() const { return ready_; }

    // Ends the server: {connections taken, bytes received}.
    std::pair<std::uint32_t, std::uint32_t> finish() {
        std::uint32_t counts[2] = {99, 99};
        if (stop_ >= 0) ::close(stop_);
        stop_ = -1;
        if (report_ >= 0) {
            if (::read(report_, counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) counts[0] = 99;
            ::close(report_);
            report_ = -1;
        }
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return {counts[0], counts[1]};
    }

private:
    // Field 22 of /proc/<pid>/stat, as the service's status file holds it.
    static std::string start_time(pid_t pid) {
        const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
        // Field 3 follows the name's closing parenthesis.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string field;
        for (int number = 3; number <= 22; ++number) fields >> field;
        return field;
    }

    // The child, as `who`: only system calls from here on.
    [[noreturn]] static void serve(const test_support::account& who, const char* runtime_dir, const char* path,
                                   int ready, int stop, int report) {
        if (!test_support::become(who)) ::_exit(99);
        ::mkdir(runtime_dir, 0755);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        for (std::size_t i = 0; path[i] != 0 && i + 1 < sizeof address.sun_path; ++i) address.sun_path[i] = path[i];
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path, 0666) != 0 || ::listen(listener, 8) != 0 || ::write(ready, "r", 1) != 1) {
            ::_exit(98);
        }
        std::uint32_t counts[2] = {0, 0};  // connections, bytes
        int connection = -1;
        std::uint8_t frame[4096];
        std::size_t got = 0;
        // Once told to stop, it still takes what is pending, then ends.
        bool stopping = false;
        for (;;) {
            pollfd watched[2] = {{stop, POLLIN, 0}, {connection >= 0 ? connection : listener, POLLIN, 0}};
            if (::poll(watched, 2, stopping ? 0 : -1) < 0) continue;
            if (watched[0].revents != 0) stopping = true;
            if (watched[1].revents == 0) {
                if (stopping) break;
                continue;
            }
            if (connection < 0) {
                connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) ++counts[0];
                got = 0;
                continue;
            }
            const ssize_t n = ::read(connection, frame + (got < 4 ? got : 4), got < 4 ? 4 - got : sizeof frame - 4);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                counts[1] += static_cast<std::uint32_t>(n);
            }
            std::uint32_t size = 0;
            for (int i = 3; got >= 4 && i >= 0; --i) size = size << 8 | frame[i];
            if (n <= 0 || (got >= 4 && got - 4 >= size)) {
                ::close(connection);
                connection = -1;
            }
        }
        ::_exit(::write(report, counts, sizeof counts) == sizeof counts ? 0 : 97);
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
    bool ready_ = false;
};

// A plain user who puts a directory of their own at RuntimeDir's path, with a socket under the
// administrators' socket's name and a status file that says the service runs: where RuntimeDir's
// parent is a sticky directory of root's and the user came before the service's first start, and
// where the parent is the user's own. The service refuses to start there, and an administrator's
// client sends the proxy password nowhere: it connects, finds the server end held by neither root
// nor the account the setting ServiceAccount names, and says which socket and which account. Once
// ServiceAccount names that account, its server is the service's and the request reaches it.
TEST(ulvo_accounts, a_client_sends_only_to_the_service_its_configuration_names) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    struct row {
        const char* what;
        mode_t parent_mode;
        bool parent_of_the_user;
        bool named_in_service_account;
        std::string start_refused;  // after "Refusing the runtime directory <run>"; empty: no start tried
        bool registry_of_the_user = false;  // the user owns the registry file that names them
    };
    const row rows[] = {
        {"made in a sticky directory of root's before the first start", 01777, false, false,
         ": it is a directory of " + user->name + ", not of the account the service runs as (root)"},
        {"put below the user's own directory", 0755, true, false,
         ": its parent {p} (owner " + user->name + ", mode 0755)"},
        {"served by the account ServiceAccount names", 01777, false, true, ""},
        {"named in a registry file the user may write", 01777, false, true, "", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::ulvo_tree tree;
        ::chmod(tree.dir.path().c_str(), 0755);
        const std::string parent = tree.dir / "parent";
        const std::string run = parent + "/run";
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chown(parent.c_str(), r.parent_of_the_user ? user->uid : 0, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(parent.c_str(), r.parent_mode), 0);
        tree.write_registry("\"RuntimeDir\"=\"" + run + "\"\n" +
                            (r.named_in_service_account ? "\"ServiceAccount\"=\"" + user->name + "\"\n" : ""));
        if (r.registry_of_the_user) {
            ASSERT_EQ(::chown(tree.registry_path().c_str(), user->uid, static_cast<gid_t>(-1)), 0);
        }
        squatter server(*user, run);
        ASSERT_TRUE(server.ready());

        if (!r.start_refused.empty()) {
            std::string said = r.start_refused;
            if (const std::size_t at = said.find("{p}"); at != std::string::npos) said.replace(at, 3, parent);
            bool overran = false;
            const run_result refused = tree.run_within({"-service"}, std::chrono::seconds(90), overran);
            ASSERT_FALSE(overran) << "the service did not end within 90 s";
            EXPECT_EQ(refused.status, 70);
            EXPECT_NE(refused.err.find("Refusing the runtime directory " + run + said), std::string::npos)
                << refused.err;
        }

        const run_result sent = tree.run({"-c:set_update_source_parameters", "-proxy_authentication:yes",
                                          "-proxy_user_name:admin", "-proxy_password:Secret-4711"});
        const auto [connections, bytes] = server.finish();
        EXPECT_NE(sent.status, 0);
        EXPECT_EQ(connections, 1u) << sent.err;
        if (r.named_in_service_account && !r.registry_of_the_user) {
            EXPECT_GT(bytes, 4u);
            continue;
        }
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(sent.status, 1396 & 0xFF);
        EXPECT_EQ(sent.err.find("Secret"), std::string::npos);
        if (r.registry_of_the_user) {
            // Whoever may write the registry file could name themselves: root's client trusts root alone.
            struct stat st {};
            ASSERT_EQ(::stat(tree.registry_path().c_str(), &st), 0);
            const group* file_group = ::getgrgid(st.st_gid);
            ASSERT_NE(file_group, nullptr);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            EXPECT_NE(sent.err.find("Refusing the socket " + run + "/update_service_management_vazuva.sock: it is served by \"" +
                                    user->name + "\" (uid " + std::to_string(user->uid) +
                                    "), whom the setting ServiceAccount names, but that setting is not taken, because "
                                    "the registry file that holds it may be changed by another account (the "
                                    "registry file " +
                                    tree.registry_path() + " may be written by its owner, the user " + user->name +
                                    ": the file itself (owner " + user->name + ", group " + file_group->gr_name +
                                    ", mode " + mode + ")), so only root's server end is trusted; nothing was sent to it"),
                      std::string::npos)
                << sent.err;
            continue;
        }
        EXPECT_NE(sent.err.find("Refusing the socket " + run +
                                "/update_service_management_vazuva.sock: it is served by \"" + user->name +
                                "\" (uid " + std::to_string(user->uid) +
                                "), neither root nor the account that the setting ServiceAccount names "
                                "(\"root\"); nothing was sent to it. If the service runs as \"" + user->name +
                                "\", name that account: ulvo-registry-set --file " + tree.registry_path() +
                                " server ServiceAccount=sz:" + user->name + "\n"),
                  std::string::npos)
            << sent.err;
        EXPECT_EQ(sent.err.find("Secret"), std::string::npos);
    }
}

}  // namespace

namespace {

// A service that runs as an account ServiceAccount does not name would be refused by the clients
// of root and of every other account but its own: its start says so and ends, naming both accounts
// and the command that names the right one. A client that meets such a service (ServiceAccount
// changed since its start) refuses it with the same names, escaped, so that a look-alike letter
// shows, and the same command.
TEST(ulvo_accounts, a_service_running_as_an_account_service_account_does_not_name) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    const std::string name = user->name;
    const std::string uid = std::to_string(user->uid);
    // The account's name with the o of "ulvo" in Cyrillic (U+043E), which reads the same.
    const std::string look_alike = name.substr(0, 3) + "\xD0\xBE" + name.substr(4);
    const std::string look_alike_codes = name.substr(0, 3) + "\\u043E" + name.substr(4);
    e2e::ulvo_tree tree;
    // The service's account writes the tree's directories and administers it; the registry file and
    // the directory that holds it stay root's, so that root's client takes ServiceAccount from it.
    const auto settings = [&](const std::string& service_account) {
        tree.write_registry("\"AdminGroup\"=\"" + name + "\"\n" +
                            (service_account.empty() ? "" : "\"ServiceAccount\"=\"" + service_account + "\"\n"));
        ::chown(tree.registry_path().c_str(), 0, 0);
    };
    settings(name);
    ::chmod(tree.dir.path().c_str(), 0755);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.dir.path())) {
        ::lchown(entry.path().c_str(), user->uid, user->gid);
    }
    ::chown(tree.registry_path().c_str(), 0, 0);
    const std::string command =
        "ulvo-registry-set --file " + tree.registry_path() + " server ServiceAccount=sz:" + name;

    ASSERT_TRUE(tree.start_service("", {}, &*user)) << test_support::read_bytes(tree.service_error_path());
    const run_result served = tree.run({"-c:get_updates_destination_dir", "-script"});
    EXPECT_EQ(served.status, 0) << served.err;

    settings(look_alike);
    const run_result refused = tree.run({"-c:get_updates_destination_dir"});
    EXPECT_EQ(refused.status, 1396 & 0xFF);
    EXPECT_NE(refused.err.find("Refusing the socket " + (tree.dir / "run/update_service_management_vazuva.sock") +
                               ": it is served by \"" + name + "\" (uid " + uid +
                               "), neither root nor the account that the setting ServiceAccount names (\"" +
                               look_alike_codes + "\", which is no account; its name holds characters outside ASCII, "
                               "shown as codes; the nearest existing account is \"" + name +
                               "\"); nothing was sent to it. If the service runs as \"" + name +
                               "\", name that account: " + command + "\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find(look_alike), std::string::npos) << refused.err;
    EXPECT_EQ(tree.stop_service(), 0);

    struct row {
        std::string setting;  // empty: unset (root)
        std::string said;     // what ServiceAccount names, as the start says it
    };
    const row rows[] = {
        {look_alike, "\"" + look_alike_codes + "\", which is no account (its name holds characters outside ASCII, "
                     "shown as codes; the nearest existing account is \"" + name + "\")"},
        {"", "the account \"root\" (uid 0)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.setting.empty() ? "unset" : "a look-alike");
        settings(r.setting);
        const std::size_t before = test_support::read_bytes(tree.service_error_path()).size();
        tree.launch_service("", {}, &*user);
        EXPECT_FALSE(tree.wait_until_serving());
        EXPECT_EQ(tree.stop_service(), 70);
        const std::vector<std::string> lines =
            e2e::lines_of(test_support::read_bytes(tree.service_error_path()).substr(before));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "The service runs as the account \"" + name + "\" (uid " + uid +
                                    "), but the setting ServiceAccount names " + r.said +
                                    ": clients of root and of every other account would refuse to send commands to "
                                    "it (error 1396); name the account the service runs as: " + command);
    }
}

}  // namespace

namespace {

// A process of `who` that locks each of `directories` every way an account that may read a
// directory can (flock, shared and exclusive, and an OFD read lock), and tries the lock place's
// files; with `forked`, the locker forks a child that keeps the locks and ends itself, so that the
// kernel lists a pid that is gone. Released (the keeper ends and is reaped) when it goes out of
// scope.
class directory_locker {
public:
    directory_locker(const test_support::account& who, const std::vector<std::string>& directories, bool forked)
        : forked_(forked) {
        // The keeper a forked locker leaves comes to this process, which reaps it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
        locker_ = ::fork();
        if (locker_ == 0) {
            ::close(ready[0]);
            ::close(hold_[1]);
            if (!test_support::become(who)) ::_exit(99);
            char taken = 0;
            for (const std::string& directory : directories) {
                const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);  // kept open, without close-on-exec
                if (fd < 0) continue;
                struct flock record {};
                record.l_type = F_RDLCK;
                record.l_whence = SEEK_SET;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || ::fcntl(fd, F_OFD_SETLK, &record) == 0) ++taken;
            }
            pid_t keeper = ::getpid();
            if (forked) {
                keeper = ::fork();
                if (keeper < 0) ::_exit(98);
            }
            if (keeper == 0 || !forked) {
                // The keeper: reports itself, then holds everything until the test lets go.
                const pid_t self = ::getpid();
                if (::write(ready[1], &taken, 1) != 1 || ::write(ready[1], &self, sizeof self) != sizeof self) ::_exit(97);
                char c;
                (void)::read(hold_[0], &c, 1);
                ::_exit(0);
            }
            ::_exit(0);  // the locker ends; its child keeps the locks
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char count = 0;
        if (::read(ready[0], &count, 1) == 1 && ::read(ready[0], &keeper_, sizeof keeper_) == sizeof keeper_) {
            taken = count;
        }
        ::close(ready[0]);
        if (forked && locker_ > 0) {
            ::waitpid(locker_, nullptr, 0);
            locker_ = -1;
        }
    }
    ~directory_locker() {
        ::close(hold_[1]);
        if (keeper_ > 0) ::kill(keeper_, SIGKILL);
        if (locker_ > 0) ::waitpid(locker_, nullptr, 0);
        // A forked keeper was adopted by this process, the subreaper.
        if (forked_ && keeper_ > 0) ::waitpid(keeper_, nullptr, 0);
    }
    directory_locker(const directory_locker&) = delete;
    directory_locker& operator=(const directory_locker&) = delete;

    int taken = 0;

private:
    int hold_[2] = {-1, -1};
    bool forked_ = false;
    pid_t locker_ = -1;
    pid_t keeper_ = -1;
};

}  // namespace

namespace {

std::string last_line(const std::string& text) {
    const std::vector<std::string> lines = e2e::lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// The last line a refused start of `tree` wrote.
std::string last_said(const e2e::ulvo_tree& tree) { return last_line(test_support::read_bytes(tree.service_error_path())); }

// How a refusal names the instance of `tree`, whose claim the lock place `place` holds.
std::string held_by(const e2e::ulvo_tree& tree, const std::string& place) {
    return "another instance, process " + std::to_string(tree.service_pid()) + " (registry " + tree.registry_path() +
           "), which holds its lock in " + place +
           "; give each instance a ConfigsDir, BasesDir, IndexPath directory, LogsDir and RuntimeDir of its own, none "
           "inside another instance's";
}

// Whether `said` refuses the start for the BasesDir `bases` that the instance of `tree` writes (by
// whichever of its claims the refusal met first), naming that instance and `place`.
testing::AssertionResult refused_for_bases(const std::string& said, const std::string& bases,
                                           const e2e::ulvo_tree& tree, const std::string& place) {
    const std::string opening = "ulvo does not start: the directory " + bases + ", this instance's BasesDir, ";
    const std::string closing = " of " + held_by(tree, place);
    if (said.rfind(opening, 0) == 0 && said.size() >= closing.size() &&
        said.compare(said.size() - closing.size(), closing.size(), closing) == 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << said << "\nopens otherwise than: " << opening
                                       << "\nor ends otherwise than: " << closing;
}

}  // namespace

// Every instance of an account finds the others' claims in one place that no login session
// changes: a second instance of the account on the first's BasesDir is refused whether the
// account's session directory (/run/user/<uid>) came or went between the two starts.
TEST(ulvo_accounts, instances_of_one_account_find_each_others_claims_whatever_its_sessions) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    const std::string uid = std::to_string(user->uid);
    const std::string place = "/tmp/ulvo-locks-" + uid;  // the test account has no home
    const std::string session = "/run/user/" + uid;
    // Gone again however the test ends, and /run/user with it when the test made it.
    struct session_cleanup {
        std::string session;
        bool made_parent;
        ~session_cleanup() {
            std::filesystem::remove_all(session);
            if (made_parent) ::rmdir("/run/user");
        }
    } const cleanup{session, ::mkdir("/run/user", 0755) == 0};
    // The account's session directory as a login makes it, or gone as a logout leaves it.
    const auto set_session = [&](bool present) {
        std::filesystem::remove_all(session);
        if (!present) return true;
        return ::mkdir(session.c_str(), 0700) == 0 && ::chown(session.c_str(), user->uid, user->gid) == 0;
    };
    const struct {
        const char* name;
        bool before;  // a session directory at the first start
        bool after;   // and at the second
    } rows[] = {
        {"a session begun between the starts", false, true},
        {"a session ended between the starts", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::ulvo_tree first;
        e2e::ulvo_tree second;
        e2e::own_tree(first, *user);
        e2e::own_tree(second, *user, "\"BasesDir\"=\"" + (first.dir / "www/update") + "\"\n");
        ASSERT_TRUE(set_session(row.before));
        ASSERT_TRUE(first.start_service("", {}, &*user)) << test_support::read_bytes(first.service_error_path());
        ASSERT_TRUE(set_session(row.after));
        second.launch_service("", {}, &*user);
        EXPECT_FALSE(second.wait_until_serving());
        EXPECT_EQ(second.stop_service(), 70);
        const std::vector<std::string> lines = e2e::lines_of(test_support::read_bytes(second.service_error_path()));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ulvo does not start: the directory " + (first.dir / "www/update") +
                                    ", this instance's BasesDir, is the BasesDir of another instance, process " +
                                    std::to_string(first.service_pid()) + " (registry " + first.registry_path() +
                                    "), which holds its lock in " + place +
                                    "; give each instance a ConfigsDir, BasesDir, IndexPath directory, LogsDir and "
                                    "RuntimeDir of its own, none inside another instance's");
        EXPECT_EQ(first.stop_service(), 0);
    }
    std::filesystem::remove_all(session);
}

// A sandbox's mounts hide the account's lock place, and the start is refused naming it; the host's
// own mounts do not, a place bound onto itself (as a unit's ReadWritePaths= binds it) included: that
// instance runs, and a second instance of the account beside it is refused naming its place.
TEST(ulvo_accounts, only_a_sandboxs_mounts_keep_an_instance_from_the_accounts_lock_place) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    const std::string uid = std::to_string(user->uid);
    const std::string place = "/tmp/ulvo-locks-" + uid;  // the test account has no home

    e2e::ulvo_tree sandboxed;
    e2e::own_tree(sandboxed, *user);
    set_mounts(sandboxed, private_tmp(sandboxed, ULVO_PROGRAM));
    // A start that goes on after all is ended after 90 s.
    sandboxed.launch_service("", {}, &*user);
    EXPECT_FALSE(sandboxed.wait_until_serving());
    EXPECT_EQ(sandboxed.stop_service(), 70);
    EXPECT_EQ(last_said(sandboxed).rfind("ulvo does not start: its account " + user->name + " (uid " + uid +
                                         ") has no home of its own, so it keeps its lock place in " + place +
                                         ", but what this instance sees at /tmp is a private /tmp (a ",
                                         0),
              0u)
        << last_said(sandboxed);

    if (::mkdir(place.c_str(), 0700) == 0) {
        ASSERT_EQ(::chown(place.c_str(), user->uid, user->gid), 0);
    }
    e2e::ulvo_tree bound;
    e2e::own_tree(bound, *user);
    set_mounts(bound, {{place, place, "", MS_BIND}});
    ASSERT_TRUE(bound.start_service("", {}, &*user)) << test_support::read_bytes(bound.service_error_path());
    e2e::ulvo_tree second;
    e2e::own_tree(second, *user, "\"BasesDir\"=\"" + (bound.dir / "www/update") + "\"\n");
    second.launch_service("", {}, &*user);
    EXPECT_FALSE(second.wait_until_serving());
    EXPECT_EQ(second.stop_service(), 70);
    EXPECT_TRUE(refused_for_bases(last_said(second), bound.dir / "www/update", bound, place));
    EXPECT_EQ(bound.stop_service(), 0);
}

// Whatever becomes of an account's home between two starts (made, given to the account, taken from
// it), the second instance of the account on the first's BasesDir is refused, naming the place the
// first keeps its claims in; a home that another account may write holds no place, and one the
// account cannot make its place in is named with its owner and mode, and a /tmp place that cannot be
// made with what makes it at boot. A home that a sandbox made, in place of the account's, refuses the
// start.
TEST(ulvo_accounts, instances_of_one_account_find_each_other_whatever_becomes_of_its_home) {
    const std::optional<test_support::account> fixture = test_support::test_account();
    if (!fixture) GTEST_SKIP() << "needs root and the test account";
    const test_support::account_with_home row_account(fixture->name, "p1");
    ASSERT_TRUE(row_account.account);
    const test_support::account& user = *row_account.account;
    const std::string& home = row_account.home;
    const std::string& tmp_place = row_account.tmp_place;
    const std::string home_place = home + "/.ulvo-locks";
    const auto set_home = [&](bool made, uid_t owner, mode_t mode) { return row_account.set_home(made, owner, mode); };
    const struct {
        const char* name;
        bool made_before;
        uid_t owner_before;
        bool made_after;
        uid_t owner_after;
        const std::string& first_place;
    } rows[] = {
        {"a home made between the starts", false, 0, true, user.uid, tmp_place},
        {"a home given to the account between the starts", true, 0, true, user.uid, tmp_place},
        {"a home taken from the account between the starts", true, user.uid, true, 0, home_place},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::ulvo_tree first;
        e2e::ulvo_tree second;
        e2e::own_tree(first, user);
        e2e::own_tree(second, user, "\"BasesDir\"=\"" + (first.dir / "www/update") + "\"\n");
        ASSERT_TRUE(set_home(row.made_before, row.owner_before, 0755));
        ASSERT_TRUE(first.start_service("", {}, &user)) << test_support::read_bytes(first.service_error_path());
        // Only a chown: the place the first made in the home stays where it was.
        if (row.made_before && row.made_after) {
            ASSERT_EQ(::chown(home.c_str(), row.owner_after, user.gid), 0);
        } else {
            ASSERT_TRUE(set_home(row.made_after, row.owner_after, 0755));
        }
        second.launch_service("", {}, &user);
        EXPECT_FALSE(second.wait_until_serving());
        EXPECT_EQ(second.stop_service(), 70);
        EXPECT_TRUE(refused_for_bases(last_said(second), first.dir / "www/update", first, row.first_place));
        EXPECT_EQ(first.stop_service(), 0);
    }

    const struct {
        const char* name;
        mode_t mode;
        bool starts;
        std::string said;  // the refusal's last line, or a line of the log
    } homes_of_its_own[] = {
        {"a home others may write", 0777, true,
         "The lock place " + home_place + " in the home of account " + user.name + " (uid " + std::to_string(user.uid) +
             ") is not used, since its parent " + home},
        {"a home the account may not write", 0555, false,
         "Could not open the lock place " + home_place +
             ", where each instance of the service locks the directories it writes: this account cannot make it in "
             "its parent " + home + " (owner the account " + user.name + " (uid " + std::to_string(user.uid) +
             "), mode 0555); let the account write there, or make the place for it (install -d -m 0700 -o <account> " +
             home_place + ")"},
    };
    for (const auto& row : homes_of_its_own) {
        SCOPED_TRACE(row.name);
        e2e::ulvo_tree tree;
        e2e::own_tree(tree, user);
        ASSERT_TRUE(set_home(true, user.uid, row.mode));
        tree.launch_service("", {}, &user);
        EXPECT_EQ(tree.wait_until_serving(), row.starts);
        EXPECT_EQ(tree.stop_service(), row.starts ? 0 : 70);
        if (row.starts) {
            EXPECT_FALSE(std::filesystem::exists(home_place));
            EXPECT_NE(test_support::read_bytes(tree.dir / "logs/ulvo.log").find(row.said), std::string::npos);
        } else {
            EXPECT_EQ(last_said(tree), row.said);
        }
    }

    // /tmp read-only (ProtectSystem=strict without the place named writable): the place cannot be
    // made, and the text says who makes a place in /tmp, which is emptied at every boot.
    ASSERT_TRUE(set_home(false, 0, 0755));
    std::filesystem::remove_all(tmp_place);
    e2e::ulvo_tree read_only;
    e2e::own_tree(read_only, user);
    set_mounts(read_only, {{"/tmp", "/tmp", "", MS_BIND | MS_REC}, {"", "/tmp", "", MS_REMOUNT | MS_BIND | MS_RDONLY}});
    read_only.launch_service("", {}, &user);
    EXPECT_FALSE(read_only.wait_until_serving());
    EXPECT_EQ(read_only.stop_service(), 70);
    EXPECT_EQ(last_said(read_only),
              "Could not open the lock place " + tmp_place +
                  ", where each instance of the service locks the directories it writes: the file system is read-only "
                  "here; under systemd the unit names it writable (ReadWritePaths=-" + tmp_place +
                  "), and systemd-tmpfiles makes it at every boot, since /tmp is emptied then (a line \"d " + tmp_place +
                  " 0700 <account> <its group> -\" in /etc/tmpfiles.d)");

    // ProtectHome=tmpfs with the place named writable: systemd makes the home, root's, in a read-only
    // tmpfs over /home, where the account's own home does not show.
    if (!std::filesystem::is_directory("/home")) return;
    const std::string hidden = "/home/" + user.name;
    ASSERT_EQ(std::system(("usermod --home " + hidden + " " + user.name).c_str()), 0);
    e2e::ulvo_tree sandboxed;
    e2e::own_tree(sandboxed, user);
    set_mounts(sandboxed, {{"tmpfs", "/home", "tmpfs", MS_NOSUID | MS_NODEV},
                           {"", hidden, "mkdir"},
                           {"", "/home", "", MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV}});
    sandboxed.launch_service("", {}, &user);
    EXPECT_FALSE(sandboxed.wait_until_serving());
    EXPECT_EQ(sandboxed.stop_service(), 70);
    EXPECT_EQ(last_said(sandboxed).rfind("ulvo does not start: the home " + hidden + " of its account " + user.name +
                                         " (uid " + std::to_string(user.uid) + "), which holds the account's lock place " +
                                         hidden + "/.ulvo-locks when the home is its own, shows here as a directory "
                                         "that is not the account's, in a file system laid over the homes (a tmpfs "
                                         "mounted at /home, as ProtectHome=tmpfs or TemporaryFileSystem= makes it)",
                                         0),
              0u)
        << last_said(sandboxed);

    // A writable tmpfs over /home, as systemd 252's ProtectHome=tmpfs lays it (mode 1777) or
    // TemporaryFileSystem=/home (0755), hides the account's own home: the start is refused, whether
    // an instance of the account runs on the host already or starts after it.
    const struct home_cleanup {
        std::string path;
        ~home_cleanup() { std::filesystem::remove_all(path); }
    } made_home{hidden};
    ASSERT_EQ(::mkdir(hidden.c_str(), 0755), 0);
    ASSERT_EQ(::chown(hidden.c_str(), user.uid, user.gid), 0);
    for (const char* options : {"mode=1777", "mode=0755"}) {
        for (const bool host_first : {true, false}) {
            SCOPED_TRACE(std::string(options) + (host_first ? ", the host's instance first" : ", the host's instance after"));
            e2e::ulvo_tree host;
            e2e::own_tree(host, user);
            if (host_first) {
                ASSERT_TRUE(host.start_service("", {}, &user)) << test_support::read_bytes(host.service_error_path());
            }
            e2e::ulvo_tree hidden_home;
            e2e::own_tree(hidden_home, user, "\"BasesDir\"=\"" + (host.dir / "www/update") + "\"\n");
            set_mounts(hidden_home, {{"tmpfs", "/home", "tmpfs", MS_NOSUID | MS_NODEV, options}});
            hidden_home.launch_service("", {}, &user);
            EXPECT_FALSE(hidden_home.wait_until_serving());
            EXPECT_EQ(hidden_home.stop_service(), 70);
            EXPECT_EQ(last_said(hidden_home).rfind("ulvo does not start: the home " + hidden + " of its account " +
                                                       user.name + " (uid " + std::to_string(user.uid) +
                                                       "), which holds the account's lock place " + hidden +
                                                       "/.ulvo-locks when the home is its own, does not show here, where "
                                                       "a file system laid over the homes (a tmpfs mounted at /home, ",
                                                   0),
                      0u)
                << last_said(hidden_home);
            if (!host_first) {
                ASSERT_TRUE(host.start_service("", {}, &user)) << test_support::read_bytes(host.service_error_path());
            }
            EXPECT_EQ(host.stop_service(), 0);
        }
    }
}

// What another account lays at an account's other lock place is no place of the account: a
// directory of its own there (which the account may not read), in /tmp beside a home of the
// account's own or in a home others may write; a link in /tmp, to itself or into a directory of its
// own that the account may not enter; a FUSE mount of its own in /tmp, which refuses the account a
// status there. The account's instance starts, says so once, and a second instance of the account
// on the same data is still refused, naming the first.
TEST(ulvo_accounts, what_another_account_lays_at_an_accounts_other_lock_place_holds_none_of_its_instances_off) {
    const std::optional<test_support::account> fixture = test_support::test_account();
    if (!fixture) GTEST_SKIP() << "needs root and the test account";
    const test_support::account_with_home row_account(fixture->name, "p2");
    ASSERT_TRUE(row_account.account);
    const test_support::account& user = *row_account.account;
    const std::string& tmp_place = row_account.tmp_place;
    const std::string home_place = row_account.home + "/.ulvo-locks";
    const struct {
        const char* name;
        e2e::laid_kind kind;
        mode_t home_mode;
        const std::string& laid;  // where the other account lays it
        const std::string& own;   // the place the account's instances use
    } rows[] = {
        {"a directory in /tmp, beside a home of its own", e2e::laid_kind::directory, 0755, tmp_place, home_place},
        {"a directory in its home, which others may write", e2e::laid_kind::directory, 0777, home_place, tmp_place},
        {"a link to itself in /tmp", e2e::laid_kind::link_to_itself, 0755, tmp_place, home_place},
        {"a link in /tmp into a directory the account may not enter", e2e::laid_kind::link_into_private, 0755,
         tmp_place, home_place},
        {"a FUSE mount in /tmp", e2e::laid_kind::fuse_mount, 0755, tmp_place, home_place},
    };
    std::string skipped;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(tmp_place);
        ASSERT_TRUE(row_account.set_home(true, user.uid, row.home_mode));
        const e2e::laid_by_another laid(row.kind, row.laid, *fixture);
        ASSERT_EQ(laid.failed, "");
        if (!laid.not_laid.empty()) {
            skipped += std::string(skipped.empty() ? "" : "; ") + row.name + ": " + laid.not_laid;
            continue;
        }
        e2e::ulvo_tree first;
        e2e::ulvo_tree second;
        e2e::own_tree(first, user);
        e2e::own_tree(second, user, "\"BasesDir\"=\"" + (first.dir / "www/update") + "\"\n");
        ASSERT_TRUE(first.start_service("", {}, &user)) << test_support::read_bytes(first.service_error_path());
        second.launch_service("", {}, &user);
        EXPECT_FALSE(second.wait_until_serving());
        EXPECT_EQ(second.stop_service(), 70);
        EXPECT_TRUE(refused_for_bases(last_said(second), first.dir / "www/update", first, row.own));
        EXPECT_EQ(first.stop_service(), 0);
        const std::string log = test_support::read_bytes(first.dir / "logs/ulvo.log");
        const std::string passed_over = "What stands at " + row.laid + " is no lock place of the account " + user.name;
        const std::size_t said = log.find(passed_over);
        EXPECT_NE(said, std::string::npos);
        EXPECT_EQ(log.find(passed_over, said + 1), std::string::npos) << "said more than once";
        EXPECT_TRUE(laid.stands()) << "what the other account laid is left as it was";
    }
    std::filesystem::remove_all(tmp_place);
    if (!skipped.empty()) GTEST_SKIP() << "rows this machine cannot lay: " << skipped;
}

// A lock file of another owner in a place that an account's instance reads, its own or its other,
// is no claim of the account's, held or not, readable to the account or not, whatever it names:
// here the instance's own BasesDir. The instance starts, and a second instance of the account on
// the same data is still refused, naming the first.
TEST(ulvo_accounts, a_lock_file_of_another_owner_in_an_accounts_lock_place_is_no_claim) {
    const std::optional<test_support::account> fixture = test_support::test_account();
    if (!fixture) GTEST_SKIP() << "needs root and the test account";
    const test_support::account_with_home row_account(fixture->name, "p4");
    ASSERT_TRUE(row_account.account);
    const test_support::account& user = *row_account.account;
    const std::string home_place = row_account.home + "/.ulvo-locks";
    ASSERT_TRUE(row_account.set_home(true, user.uid, 0755));
    e2e::ulvo_tree first;
    e2e::ulvo_tree second;
    e2e::own_tree(first, user);
    e2e::own_tree(second, user, "\"BasesDir\"=\"" + (first.dir / "www/update") + "\"\n");
    const std::string record = "pid=" + std::to_string(::getpid()) +
                               "\nsetting=BasesDir\nregistry=/etc/ulvo/registry.reg\npath=" +
                               std::filesystem::canonical(first.dir / "www/update").string() +
                               "\nexists=1\ndevice=0\ninode=0\n";
    // Root's, held by this process (an OFD lock, which another process sees as held).
    std::vector<int> held;
    const struct held_cleanup {
        std::vector<int>& fds;
        ~held_cleanup() {
            for (const int fd : fds) ::close(fd);
        }
    } cleanup{held};
    for (const std::string& place : {home_place, row_account.tmp_place}) {
        ASSERT_EQ(::mkdir(place.c_str(), 0700), 0) << place;
        ASSERT_EQ(::chown(place.c_str(), user.uid, user.gid), 0);
        for (const mode_t mode : {0600, 0644}) {
            const std::string file = place + (mode == 0600 ? "/ffffffffffffff00.lock" : "/ffffffffffffff01.lock");
            test_support::write_bytes(file, record);
            ASSERT_EQ(::chmod(file.c_str(), mode), 0);
            const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
        }
    }
    ASSERT_TRUE(first.start_service("", {}, &user)) << test_support::read_bytes(first.service_error_path());
    second.launch_service("", {}, &user);
    EXPECT_FALSE(second.wait_until_serving());
    EXPECT_EQ(second.stop_service(), 70);
    EXPECT_TRUE(refused_for_bases(last_said(second), first.dir / "www/update", first, home_place));
    EXPECT_EQ(first.stop_service(), 0);
}

// A root instance takes no directory that another account owns or may write, so it never runs
// beside an account's instance on one directory, whichever lock places it can see: started on the
// BasesDir of an account's running instance, on the host or under the shipped unit's PrivateTmp and
// ProtectHome (which hide every account's places), it is refused, naming the account's directory.
TEST(ulvo_accounts, a_root_instance_is_refused_a_directory_that_an_accounts_instance_may_write) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    e2e::ulvo_tree accounts;
    e2e::own_tree(accounts, *user);
    ASSERT_TRUE(accounts.start_service("", {}, &*user)) << test_support::read_bytes(accounts.service_error_path());
    const std::string bases = accounts.dir / "www/update";
    const test_support::account root{0, 0, {0}, "root"};
    for (const bool sandboxed : {false, true}) {
        SCOPED_TRACE(sandboxed ? "under the unit's PrivateTmp=yes and ProtectHome=yes" : "on the host");
        e2e::ulvo_tree roots;
        roots.write_registry("\"BasesDir\"=\"" + bases + "\"\n");
        if (sandboxed) {
            std::vector<mount_step> steps = private_tmp(roots, ULVO_PROGRAM);
            // The account's tree in sight too, as the unit's ReadWritePaths= would keep it: bound into
            // the private /tmp before that is laid over the host's.
            const std::string inside = roots.dir / ("systemd-private-0a1b2c-ulvo.service-Xy12/tmp/" +
                                                    std::filesystem::path(accounts.dir.path()).filename().string());
            std::filesystem::create_directories(inside);
            steps.insert(steps.end() - 1, mount_step{accounts.dir.path(), inside, "", MS_BIND});
            for (const mount_step& step : e2e::protect_home(roots)) steps.push_back(step);
            set_mounts(roots, steps);
        }
        // From the copy of the program that the private /tmp keeps in sight; a start that goes on
        // after all is ended after 90 s.
        roots.launch_service("", {}, &root);
        EXPECT_FALSE(roots.wait_until_serving());
        EXPECT_EQ(roots.stop_service(), 70);
        const std::string said = last_said(roots);
        EXPECT_EQ(said.rfind("ulvo does not start: the directory " + bases + ", this instance's BasesDir: its parent " +
                                 (accounts.dir / "www") + " (owner " + user->name + ", group ",
                             0),
                  0u)
            << said;
        EXPECT_NE(said.find("; a service running as root takes no directory that another account owns or may write"),
                  std::string::npos)
            << said;
    }
    EXPECT_EQ(accounts.stop_service(), 0);
}

// No other account holds a service off, or takes its directories from it, by locking them: a plain
// user and the worker account lock every data directory, live or through a forked child whose
// locker has ended, and the service starts; it is then the only instance, and a second start on
// the same data is refused naming the service, never the locker.
TEST(ulvo_accounts, no_other_account_holds_a_service_off_by_locking_its_directories) {
    const std::optional<test_support::account> user = test_support::test_account();
    if (!user) GTEST_SKIP() << "needs root and the test account";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The tree's worker account as root.
    const test_support::account worker{nobody->pw_uid, nobody->pw_gid, {nobody->pw_gid}, "nobody"};
    const struct {
        const char* name;
        const test_support::account* who;
        bool forked;
    } rows[] = {
        {"a plain user, live", &*user, false},
        {"a plain user, through a child of an ended locker", &*user, true},
        {"the worker account, live", &worker, false},
        {"the worker account, through a child of an ended locker", &worker, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        e2e::ulvo_tree tree;
        ::chmod(tree.dir.path().c_str(), 0755);
        std::vector<std::string> directories;
        for (const char* name : {"configs", "logs", "www", "www/update"}) directories.push_back(tree.dir / name);
        const directory_locker holder(*row.who, directories, row.forked);
        ASSERT_EQ(holder.taken, 4);
        ASSERT_TRUE(tree.start_service()) << test_support::read_bytes(tree.service_error_path());
        const run_result second = tree.run({"-service"});
        EXPECT_EQ(second.status, 70);
        EXPECT_EQ(second.err.rfind("ulvo does not start: the directory " + (tree.dir / "configs") +
                                       ", this instance's ConfigsDir, is the ConfigsDir of another instance, process " +
                                       std::to_string(tree.service_pid()) + " (registry " + tree.registry_path() + ")",
                                   0),
                  0u)
            << second.err;
        EXPECT_EQ(test_support::read_bytes(tree.service_error_path()).find("locked by"), std::string::npos);
        EXPECT_EQ(tree.stop_service(), 0);
    }
}
