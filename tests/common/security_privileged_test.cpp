// Identities decided for real accounts: the socket peer check against the client's own choice of
// channel, what the worker's account may write under the access lists, and a kept worker account
// whose uid changed hands.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs_utils.h"
#include "common/security.h"
#include "diag_core/on_exit.h"
#include "diag_core/string_conversion.h"
#include "error_lib/win32_error.h"
#include "support/temp_dir.h"
#include "support/test_account.h"

namespace {

using namespace security;
using test_support::temp_dir;

// The credentials a forked child takes on in run_as: a label that failure messages print, the uid
// and primary gid, and the supplementary groups handed to setgroups.
struct identity {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// The fixture's throw-away account (in its own group and in "<name>-x").
std::optional<identity> test_account() {
    // Empty when the support layer finds no test account, which SetUp turns into a skip for every
    // test of the fixture.
    const auto account = test_support::test_account();
    if (!account) return std::nullopt;
    return identity{"test account", account->uid, account->gid, account->groups};
}

// Two fixed identities. Root's only supplementary group is 0. The second uses uid and gid 65534 as
// plain numbers; it is never looked up by name.
const identity root{"root", 0, 0, {0}};
const identity nobody{"nobody", 65534, 65534, {65534}};

// Runs `body` in a child under `who`; its result comes back (99: the switch failed).
int run_as(const identity& who, const std::function<int()>& body) {
    // Forking leaves the parent's credentials untouched, so one test can loop over several
    // identities. The child leaves through _exit, so it runs no exit handlers or test teardown of
    // the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order is groups, then gid, then uid: once setuid has left root, the child could no
        // longer change its groups or gid.
        if (::setgroups(who.groups.size(), who.groups.data()) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that dies by a signal, for example a crash inside body, reports 98. That keeps it
    // apart from 99 (the switch failed) and from the small codes that body returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// The fixture needs root and the throw-away account. Each test gets a fresh temporary directory
// and its own name for that account.
class security_privileged : public testing::Test {
protected:
    // The directory is opened to 0755 so that children running under other uids can reach the
    // socket and files inside it.
    void SetUp() override {
        account = test_account();
        if (!account) GTEST_SKIP() << "needs root and the test account";
        ::chmod(dir.path().c_str(), 0755);
        // The account's name from the environment. Its group "<name>-x" serves as the admin group
        // in the tests below.
        name = std::getenv("ULVO_TEST_ACCOUNT");
    }
    // Clears the provider that use_settings installed, so no later test sees this fixture's
    // settings.
    void TearDown() override { set_identity_settings_provider(nullptr); }

    // Installs a provider that returns one fixed copy of the worker account, the admin group, and
    // this fixture's directory as runtime directory. The lambda captures by value, so the settings
    // outlive this call.
    void use_settings(const std::string& worker, const std::string& admin_group) {
        identity_settings settings;
        settings.worker_account = string_conversion::utf8_to_wide(worker);
        settings.admin_group = string_conversion::utf8_to_wide(admin_group);
        settings.runtime_dir = dir.wide();
        set_identity_settings_provider([settings] { return settings; });
    }

    temp_dir dir;
    std::optional<identity> account;
    std::string name;
};

// Returns a connected descriptor, or -1 with connect's errno.
int connect_to(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the zero-filled address always keeps a
    // terminating NUL.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved around close so the caller still sees connect's error; the plain-user
        // case checks it against EACCES.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// A real listening socket is checked from both sides. The client decides from its own identity
// whether it is privileged and sends that as one byte. The server then judges the same peer
// through its token, against the admin pipe's list.
TEST_F(security_privileged, the_peer_check_admits_whom_the_client_sends_to_the_administrators) {
    // The worker is a system account and the admin group is the test account's "-x" group. The
    // test account is therefore an administrator only through that group.
    use_settings("daemon", name + "-x");
    const std::string path = dir / "admin.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // The socket file must exist before the list is applied, because the list goes onto it by
    // path.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Owned from here on, so the listener is closed even when an ASSERT below ends the test early.
    const platform::unique_fd listening(listener);

    // The descriptor is copied out of the callback so that is_allowed can use it after the builder
    // has returned.
    security_descriptor admin_plan;
    process_sec_attributes_for_internal_pipe([&](const access_list_attributes& attributes) {
        admin_plan = *attributes.descriptor();
        attributes.apply_to_path(string_conversion::utf8_to_wide(path));
    });
    struct stat st {};
    ::stat(path.c_str(), &st);
    // 0660 with the "-x" group: the owner and that group may connect, everyone else is refused by
    // the file mode alone.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, ::getgrnam((name + "-x").c_str())->gr_gid);

    // The access checked for every peer. The admin socket must grant both read and write.
    const std::uint32_t read_write = generic_read | generic_write;
    // Each identity connects from its own child. The parent then accepts, reads the byte, and
    // judges the same connection from the server's side.
    for (const identity& who : {root, *account}) {
        // The client's choice of channel, made under its own identity, travels as one byte.
        const int child = run_as(who, [&] {
            const int fd = connect_to(path);
            if (fd < 0) return 10;
            // The child judges its own privilege with the thread-membership check. The byte
            // therefore records the client's own view, which is compared below with the server's
            // view of the peer.
            const char choice = check_current_thread_membership_in_any_group(details::get_privileged_sid_types()) ? 1 : 0;
            return ::write(fd, &choice, 1) == 1 ? 0 : 11;
        });
        ASSERT_EQ(child, 0) << who.what;
        // The child has already exited, but its connection waits in the listen backlog with the
        // byte buffered, so accept and read still succeed.
        const platform::unique_fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        char choice = -1;
        ASSERT_EQ(::read(connection.get(), &choice, 1), 1);
        // The token is built from the connected socket, not from the parent. The checks below
        // therefore judge the child's identity, even though the parent is root.
        const handle_holder peer = get_socket_peer_token(connection.get());
        // Root and the test account must both have seen themselves as privileged.
        EXPECT_EQ(choice, 1) << who.what;
        EXPECT_TRUE(is_allowed(admin_plan, peer, read_write)) << who.what;
        // Impersonating the peer lets the thread check answer for the client. revert_to_self must
        // come before the next iteration, or that iteration would judge under this peer.
        impersonate(peer);
        EXPECT_TRUE(check_current_thread_membership_in_any_group(details::get_privileged_sid_types())) << who.what;
        revert_to_self();
    }

    // A plain user is kept out by the file mode, and by the peer check once the mode is loosened.
    EXPECT_EQ(run_as(nobody, [&] { return connect_to(path) < 0 && errno == EACCES ? 0 : 1; }), 0);
    ::chmod(path.c_str(), 0666);
    // With the mode loosened to 0666, nobody's connect succeeds. The refusal must now come from
    // is_allowed on the peer token.
    EXPECT_EQ(run_as(nobody, [&] {
                  const int fd = connect_to(path);
                  if (fd < 0) return 10;
                  const char choice = check_current_thread_membership_in_any_group(details::get_privileged_sid_types()) ? 1 : 0;
                  return ::write(fd, &choice, 1) == 1 ? 0 : 11;
              }),
              0);
    // Accepts the one connection that nobody made. No other connection is left pending, because
    // both earlier ones were accepted in the loop.
    const platform::unique_fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    char choice = -1;
    ASSERT_EQ(::read(connection.get(), &choice, 1), 1);
    // The client saw itself as unprivileged, and the server agrees in the next check.
    EXPECT_EQ(choice, 0);
    EXPECT_FALSE(is_allowed(admin_plan, get_socket_peer_token(connection.get()), read_write));
}

// Bit flags, so one exit status from run_as carries all five answers. Their sum is 1+2+4+8+16 =
// 31, below the 98 and 99 that run_as reserves.
enum outcome : int { can_write_packages = 1, can_open_event = 2, can_write_private = 4, can_write_config = 8, can_write_etc = 16 };

// Probes each path as the current child identity and ORs in one bit for each success. For example,
// creating in packages and opening the FIFO gives 1|2 = 3, the value the worker rows expect.
int what_may_be_written(const std::string& base) {
    int result = 0;
    // O_EXCL makes an existing file count as a failure. The probe file is unlinked at once, so the
    // /etc probe leaves nothing behind.
    const auto creates = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(path.c_str());
        return true;
    };
    if (creates(base + "/packages/package.bin")) result |= can_write_packages;
    // Read-write and non-blocking, so opening the FIFO neither waits for a peer nor fails for lack
    // of one; only the permissions decide.
    const int event = ::open((base + "/event").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (event >= 0) {
        result |= can_open_event;
        ::close(event);
    }
    // The root parent makes private 0700, so no row's identity is expected to create there.
    if (creates(base + "/private/x")) result |= can_write_private;
    // Opened without O_CREAT: only writing to the existing root-owned file counts.
    const int config = ::open((base + "/config").c_str(), O_WRONLY | O_CLOEXEC);
    if (config >= 0) {
        result |= can_write_config;
        ::close(config);
    }
    // No row expects this bit: none of the identities may write a system directory.
    if (creates("/etc/ulvo-worker-test")) result |= can_write_etc;
    return result;
}

// Each row builds a fresh base directory. It holds a package directory and a FIFO made under the
// lists, plus a private directory and a config file of root's. The probe then runs as the row's
// identity.
TEST_F(security_privileged, accounts_write_only_where_their_lists_let_them) {
    struct row {
        const char* what;
        std::string worker, admin_group;
        identity who;
        int expected;
    };
    // The plain user expects 0 because neither the group nor the mode of any object lets it in.
    // The first and third rows reach the same 3 by different routes.
    const row rows[] = {
        {"the worker", name, "adm", *account, can_write_packages | can_open_event},
        {"a plain user", name, "adm", nobody, 0},
        // Through the named entries of the access lists.
        {"an admin group member", "daemon", name + "-x", *account, can_write_packages | can_open_event},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new temp_dir for each row, so objects made for one row never answer another row's
        // probes.
        temp_dir base;
        ::chmod(base.path().c_str(), 0755);
        // The settings go in before the builders run, so these lists are built for this row's
        // worker and admin group.
        use_settings(r.worker, r.admin_group);
        process_fs_object_sec_attributes_for_scan_service_and_network_service(
            [&](const access_list_attributes& attributes) { fs_utils::create_directory(base.wide("packages"), &attributes); });
        process_sec_attributes_for_network_service_event_sync([&](const access_list_attributes& attributes) {
            // The FIFO is made 0600 first, and the list is then applied to its open descriptor,
            // which sets its final mode and group.
            ASSERT_EQ(::mkfifo((base / "event").c_str(), 0600), 0);
            const platform::unique_fd fifo(::open((base / "event").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            ASSERT_TRUE(attributes.apply_to(fifo.get()));
        });
        ::mkdir((base / "private").c_str(), 0700);
        // Written by the root parent, so only the mode of an existing file of root's decides the
        // config bit.
        test_support::write_bytes(base / "config", "x");
        identity who = r.who;
        // Only the first row matches: the worker setting names the test account, and the row runs
        // as that account.
        if (r.worker == name && who.uid == account->uid) {
            // The worker runs with what its logon gives it.
            const platform::account_credentials logon = get_token_account(logon_user(L"NetworkService", L"NT AUTHORITY"));
            // The logon's groups are copied into the gid vector that setgroups takes.
            who = identity{"worker logon", logon.uid, logon.gid, {logon.groups.begin(), logon.groups.end()}};
        }
        // The child's exit status is the bit set itself. 98 or 99 would show up as a mismatch
        // against the row's expected value.
        EXPECT_EQ(run_as(who, [&] { return what_may_be_written(base.path()); }), r.expected);
    }
}

// Accounts of this test alone, derived from the fixture's name, removed before and after.
class throwaway_accounts {
public:
    // Removing in the constructor clears leftovers from an earlier run that stopped early, before
    // useradd is called with the same names.
    explicit throwaway_accounts(std::vector<std::string> names) : names_(std::move(names)) { remove(); }
    // Removing again on destruction cleans up even when an ASSERT ends the test early.
    ~throwaway_accounts() { remove(); }
    // Not copyable, so one set of names has exactly one owner that removes it.
    throwaway_accounts(const throwaway_accounts&) = delete;
    throwaway_accounts& operator=(const throwaway_accounts&) = delete;

private:
    // userdel runs only when the user exists, and groupdel only when a group of that name is still
    // left. Their exit statuses are ignored.
    void remove() const {
        for (const std::string& name : names_) {
            if (::getpwnam(name.c_str()) != nullptr) std::system(("userdel " + name).c_str());
            if (::getgrnam(name.c_str()) != nullptr) std::system(("groupdel " + name).c_str());
        }
    }
    std::vector<std::string> names_;
};

// Creates a system account with its own group, no home directory and a nologin shell. uid_option,
// when given, pins the uid. Returns true only when useradd exits 0.
bool make_account(const std::string& name, const std::string& uid_option = "") {
    return std::system(("useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
                        "/usr/sbin/nologin " + uid_option + " " + name).c_str()) == 0;
}

// The kept worker account is kept by uid: when the uid moves to another account, or the account to
// another uid, no worker starts as whoever holds the uid now, and the refusal asks for a restart.
TEST_F(security_privileged, a_kept_worker_account_whose_uid_changed_hands_runs_no_worker) {
    // The "-k" and "-n" suffixes keep these names apart from the fixture's own account and from
    // its "-x" group.
    const std::string worker = name + "-k";
    const std::string successor = name + "-n";
    // Constructed before either account is made, so both are removed on every exit path.
    const throwaway_accounts accounts({worker, successor});
    ASSERT_TRUE(make_account(worker));
    // The uid that useradd chose. The kept worker is held to this number.
    const uid_t uid = ::getpwnam(worker.c_str())->pw_uid;
    // Counts down from 60999 to the first uid that no account holds. The worker is moved there so
    // that its old uid is left unheld.
    uid_t free_uid = 60999;
    while (::getpwuid(free_uid) != nullptr) --free_uid;
    use_settings(worker, "adm");
    // The account is resolved and kept once, as at a service start. Every logon below is compared
    // against this kept record.
    keep_worker_account(resolve_worker_account());
    // Forgetting the kept account on every exit path keeps it from reaching later tests in this
    // process.
    const common::on_exit forget([] { keep_worker_account(std::nullopt); });
    // Gives either the logged-on uid, or the thrown code and message, as one string, so each step
    // compares a single text.
    const auto logon_text = [] {
        try {
            return std::to_string(get_token_account(logon_user(L"NetworkService", L"NT AUTHORITY")).uid);
        } catch (const win32::exception& e) {
            return std::to_string(e.code().value()) + " " + e.what();
        }
    };
    // The shared start of each refusal. It names the worker and the uid it held when it was kept.
    const std::string refused = "1332 The worker account \"" + worker + "\" (uid " + std::to_string(uid) +
                                ") that the setting WorkerAccount named at the service's start is no longer that "
                                "account: ";
    const std::string restart = ". Restart the service, which resolves WorkerAccount again; until then no worker runs.";
    // Before any change, the kept account still holds its uid and the logon succeeds.
    EXPECT_EQ(logon_text(), std::to_string(uid));

    // First case: the account moved to another uid, and no account holds the old one.
    ASSERT_EQ(std::system(("usermod -u " + std::to_string(free_uid) + " " + worker).c_str()), 0);
    EXPECT_EQ(logon_text(), refused + "the account \"" + worker + "\" now has uid " + std::to_string(free_uid) +
                                ", and no account has uid " + std::to_string(uid) + restart);
    // Moving the account back restores a normal logon, so the refusal does not persist once the
    // uid is back.
    ASSERT_EQ(std::system(("usermod -u " + std::to_string(uid) + " " + worker).c_str()), 0);
    EXPECT_EQ(logon_text(), std::to_string(uid));

    // Second case: the worker is deleted, and a successor takes the same uid, which then names
    // another account.
    ASSERT_EQ(std::system(("userdel " + worker).c_str()), 0);
    ASSERT_TRUE(make_account(successor, "--uid " + std::to_string(uid)));
    EXPECT_EQ(logon_text(), refused + "the account \"" + worker + "\" no longer exists, and uid " +
                                std::to_string(uid) + " now belongs to the account \"" + successor + "\"" + restart);
}

}  // namespace
