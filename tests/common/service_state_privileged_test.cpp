// The service's single-instance lock and the client's "is it running" against another account
// that takes every lock it can get in the runtime directory. Needs root (to act as that account).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/service_management.h"
#include "support/error_code.h"
#include "support/temp_dir.h"

namespace {

using service_management::service_state;
using service_management::service_status_writer;

// Takes every kind of lock the current account can place on `path`; how many it got.
int lock_everything(const std::string& path) {
    int taken = 0;
    for (const int mode : {O_RDWR, O_RDONLY}) {
        const int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
        if (fd == -1) continue;
        const short type = mode == O_RDWR ? F_WRLCK : F_RDLCK;
        struct flock ofd {};
        ofd.l_type = type;
        ofd.l_whence = SEEK_SET;
        if (::fcntl(fd, F_OFD_SETLK, &ofd) == 0) ++taken;
        if (::flock(fd, mode == O_RDWR ? LOCK_EX | LOCK_NB : LOCK_SH | LOCK_NB) == 0) ++taken;
        // A classic record lock on a descriptor of its own, which close would drop.
        const int classic = ::open(path.c_str(), mode | O_CLOEXEC | O_NOFOLLOW);
        struct flock posix {};
        posix.l_type = type;
        posix.l_whence = SEEK_SET;
        if (classic != -1 && ::fcntl(classic, F_SETLK, &posix) == 0) ++taken;
        break;  // the descriptors stay open, holding their locks
    }
    return taken;
}

TEST(service_state_privileged, another_account_holding_every_lock_changes_neither_start_nor_answer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    test_support::temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto running = [&] { return service_management::is_service_running(dir.wide(), L"QELT"); };
    // A service ran and ended: the lock and status files are there.
    { service_status_writer(dir.wide(), L"QELT").set_state(service_state::running); }

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t attacker = ::fork();
    ASSERT_NE(attacker, -1);
    if (attacker == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        int taken = 0;
        for (const char* name : {"QELT.lock", "QELT.status"}) taken += lock_everything(dir / name);
        const char byte = static_cast<char>(taken);
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 0;
    const bool reported = ::read(ready[0], &taken, 1) == 1;
    ::close(ready[0]);

    bool started = false;
    bool seen_running = false;
    bool seen_running_by_another = false;
    bool seen_stopped = true;
    if (reported) {
        seen_stopped = !running();
        try {
            service_status_writer writer(dir.wide(), L"QELT");
            started = true;
            writer.set_state(service_state::running);
            seen_running = running();
            seen_running_by_another = test_support::run_unprivileged([&] { return running() ? 0 : 1; }) == 0;
        } catch (const std::exception&) {
        }
        seen_stopped = seen_stopped && !running();
    }
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);

    ASSERT_TRUE(reported);
    // The status file is readable by everyone, so some lock was taken on it.
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(started);
    EXPECT_TRUE(seen_running);
    EXPECT_TRUE(seen_running_by_another);
    EXPECT_TRUE(seen_stopped);
}

}  // namespace
