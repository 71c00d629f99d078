/*
 * Tests the POSIX file and descriptor helpers of the platform layer. It covers close-on-exec
 * opening, Win32-style last-error codes on failure, directory listing by entry kind, file
 * replacement with a mode, and writes to pipes, sockets and terminals that either never block or
 * wait only up to a bound. Tests that close standard descriptors, drop privileges or die on a bad
 * close run that work in a forked child, and the parent judges the child's exit status.
 * Pseudo-terminals get their output suspended and resumed with tcflow to give a reader that takes
 * nothing, and helper threads do the delayed resume or read.
 */
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "error_lib/last_error.h"
#include "platform/descriptor.h"
#include "platform/files.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"

namespace {

// Reads the descriptor flags rather than the status flags. A closed descriptor gives -1, whose
// bits would make this true, so each caller first asserts the descriptor is valid.
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(platform_files, every_descriptor_is_close_on_exec) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "f", "x");
    // Each mode here can open the existing file f; create_new is tried on a fresh name instead,
    // because on f it must fail.
    const platform::open_mode modes[] = {platform::open_mode::read_only, platform::open_mode::read_write,
                                         platform::open_mode::create_or_truncate,
                                         platform::open_mode::create_or_append};
    for (const auto mode : modes) {
        const platform::unique_fd fd = platform::open_file(dir / "f", mode);
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(close_on_exec(fd.get()));
    }
    const platform::unique_fd created = platform::open_file(dir / "new", platform::open_mode::create_new);
    ASSERT_TRUE(created.valid());
    EXPECT_TRUE(close_on_exec(created.get()));
    // Directories are opened through a separate call, so their descriptor is checked as well.
    const platform::unique_fd directory = platform::open_directory(dir.path());
    ASSERT_TRUE(directory.valid());
    EXPECT_TRUE(close_on_exec(directory.get()));
}

TEST(platform_files, failures_set_the_last_error) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "f", "x");
    ::mkdir((dir / "d").c_str(), 0700);
    ::symlink((dir / "d").c_str(), (dir / "link").c_str());
    // Each failing call is followed at once by a read of the last error, because any later call
    // may overwrite it; the values are compared as unsigned.
    EXPECT_FALSE(platform::open_file(dir / "missing", platform::open_mode::read_only).valid());
    EXPECT_EQ(win32::get_last_error(), 2u);
    // create_new on an existing file must fail rather than truncate or reuse it.
    EXPECT_FALSE(platform::open_file(dir / "f", platform::open_mode::create_new).valid());
    EXPECT_EQ(win32::get_last_error(), 80u);
    // make_directory on a directory that already exists reports failure instead of succeeding
    // quietly.
    EXPECT_FALSE(platform::make_directory(dir / "d"));
    EXPECT_EQ(win32::get_last_error(), 183u);
    // A symlink to a directory is refused as not being a directory itself.
    EXPECT_FALSE(platform::open_directory(dir / "link").valid());
    EXPECT_EQ(win32::get_last_error(), 3u);
    // A regular file is refused with the same code as the symlink to a directory.
    EXPECT_FALSE(platform::open_directory(dir / "f").valid());
    EXPECT_EQ(win32::get_last_error(), 3u);
}

TEST(platform_files, list_directory_types_entries_without_following_links) {
    test_support::temp_dir dir;
    // Builds one entry of each kind: a regular file, a directory, a symlink to it, a symlink to
    // nothing and a FIFO.
    test_support::write_bytes(dir / "file", "");
    ::mkdir((dir / "sub").c_str(), 0700);
    ::symlink((dir / "sub").c_str(), (dir / "to_dir").c_str());
    ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);

    // Both symlinks must come back as symlink, the dangling one too, so the listing reports the
    // link itself rather than what it points to.
    std::map<std::string, platform::entry_kind> seen;
    ASSERT_TRUE(platform::list_directory(dir.path(), [&](const std::string& name, platform::entry_kind kind) {
        seen[name] = kind;
        return true;
    }));
    // The expected map has no "." or "..", so the equality check also proves that those two are
    // skipped.
    const std::map<std::string, platform::entry_kind> expected = {
        {"file", platform::entry_kind::regular},   {"sub", platform::entry_kind::directory},
        {"to_dir", platform::entry_kind::symlink}, {"dangling", platform::entry_kind::symlink},
        {"fifo", platform::entry_kind::other},
    };
    EXPECT_EQ(seen, expected);

    // A visitor that returns false stops the walk after the first entry, and the listing still
    // reports success.
    int visited = 0;
    EXPECT_TRUE(platform::list_directory(dir.path(), [&](const std::string&, platform::entry_kind) {
        ++visited;
        return false;
    }));
    EXPECT_EQ(visited, 1);

    // Through a descriptor: the caller's stays open and is read from the start each time.
    const platform::unique_fd fd = platform::open_directory(dir.path());
    // Two rounds on the same descriptor each see all five entries, so each listing must start from
    // the beginning rather than where the last one stopped.
    for (int round = 0; round < 2; ++round) {
        int count = 0;
        EXPECT_TRUE(platform::list_directory(fd.get(), [&](const std::string&, platform::entry_kind) {
            ++count;
            return true;
        }));
        EXPECT_EQ(count, 5);
    }
    EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);

    // A symlink to a directory and a missing path both make the listing return false.
    EXPECT_FALSE(platform::list_directory(dir / "to_dir", [](const std::string&, platform::entry_kind) { return true; }));
    EXPECT_FALSE(platform::list_directory(dir / "missing", [](const std::string&, platform::entry_kind) { return true; }));
}

TEST(platform_files, a_throwing_visitor_leaks_nothing) {
    test_support::temp_dir dir;
    test_support::write_bytes(dir / "file", "");
    const int before = test_support::open_descriptor_count();
    // Twenty throws in a row: a listing that leaked its directory handle on a throw would leave
    // the count 20 higher than before.
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(platform::list_directory(dir.path(),
                                              [](const std::string&, platform::entry_kind) -> bool { throw 1; }),
                     int);
    }
    EXPECT_EQ(test_support::open_descriptor_count(), before);
}

TEST(platform_files, replace_file_gives_a_new_file_its_mode) {
    test_support::temp_dir dir;
    ASSERT_TRUE(platform::replace_file(dir / "new", "abc", 3, 0600));
    struct stat st {};
    ::stat((dir / "new").c_str(), &st);
    // Masking with 07777 drops the file-type bits, leaving the permission, setuid, setgid and
    // sticky bits, which must be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 3);
}

// A pipe or socket whose reader does not read (or is gone) refuses the text at once instead of
// holding the writer; the pipe's own descriptor stays blocking for everyone else.
TEST(platform_files, writing_without_waiting_never_blocks_on_a_full_or_deaf_reader) {
    // The first 1000-byte line goes into an empty pipe whole, as the read of exactly 1000 bytes
    // shows.
    const std::string line(1000, 'x');
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const platform::unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    EXPECT_TRUE(platform::write_without_waiting(write_end.get(), line));
    char got[1000];
    ASSERT_EQ(::read(read_end.get(), got, sizeof got), 1000);
    // Writes until one is refused, with a cap of 1000 lines (1,000,000 bytes); a pipe buffer fills
    // long before that, so the loop ends on a refusal and not on the cap.
    int written = 0;
    while (platform::write_without_waiting(write_end.get(), line) && written < 1000) ++written;
    EXPECT_LT(written, 1000);  // the pipe filled up and the last write was refused, not waited for
    // The helper must not leave O_NONBLOCK set on the caller's descriptor, since that status flag
    // is shared with every other user of the open pipe.
    EXPECT_EQ(::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK, 0);

    // The peer never reads, so the socket buffer fills the same way; 100000 lines bound the loop.
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const platform::unique_fd peer(sockets[0]), own(sockets[1]);
    written = 0;
    while (platform::write_without_waiting(own.get(), line) && written < 100000) ++written;
    EXPECT_LT(written, 100000);

    // With the read end closed, the write returns false and the test process keeps running, so the
    // helper must not let SIGPIPE end the process.
    int deaf[2];
    ASSERT_EQ(::pipe2(deaf, O_CLOEXEC), 0);
    ::close(deaf[0]);
    const platform::unique_fd no_reader(deaf[1]);
    EXPECT_FALSE(platform::write_without_waiting(no_reader.get(), line));

    // A regular file opened for appending takes the text whole.
    test_support::temp_dir dir;
    const platform::unique_fd file = platform::open_file(dir / "f", platform::open_mode::create_or_append);
    EXPECT_TRUE(platform::write_without_waiting(file.get(), "text\n"));
    EXPECT_EQ(test_support::read_bytes(dir / "f"), "text\n");
}

// A terminal whose output is suspended (Ctrl-S, a stalled remote session) refuses the text at once
// instead of holding the writer, and takes the next one once output resumes.
TEST(platform_files, writing_without_waiting_never_blocks_on_a_suspended_terminal) {
    const test_support::pseudo_terminal pty;
    ASSERT_TRUE(pty.valid());
    const platform::unique_fd& master = pty.master;
    const platform::unique_fd& terminal = pty.terminal;
    // Reads one chunk from the master side; a failed or empty read yields an empty string instead
    // of using a negative count.
    const auto read_master = [&] {
        char got[64];
        const ssize_t n = ::read(master.get(), got, sizeof got);
        return std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0);
    };

    EXPECT_TRUE(platform::write_without_waiting(terminal.get(), "first\n"));
    EXPECT_EQ(read_master(), "first\n");
    // TCOOFF suspends output on the terminal, so the next write cannot complete and must be
    // refused at once.
    ASSERT_EQ(::tcflow(terminal.get(), TCOOFF), 0);
    EXPECT_FALSE(platform::write_without_waiting(terminal.get(), "held\n"));
    EXPECT_EQ(::fcntl(terminal.get(), F_GETFL) & O_NONBLOCK, 0);
    // After TCOON only "again" is read back, which shows that the refused "held" was never queued.
    ASSERT_EQ(::tcflow(terminal.get(), TCOON), 0);
    EXPECT_TRUE(platform::write_without_waiting(terminal.get(), "again\n"));
    EXPECT_EQ(read_master(), "again\n");
}

// The bounded writer takes what a suspended terminal or a full pipe takes once it takes it again,
// each byte once, and gives up on one that stays full when its bound has passed.
TEST(platform_files, writing_waiting_at_most_a_bound_resumes_and_gives_up) {
    const test_support::pseudo_terminal pty;
    ASSERT_TRUE(pty.valid());
    // Output is suspended before the write begins, and the thread resumes it after 200 ms, well
    // inside the 60 s bound, so the writer has to wait and then finish.
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOOFF), 0);
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::tcflow(pty.terminal.get(), TCOON);
    });
    EXPECT_TRUE(platform::write_waiting_at_most(pty.terminal.get(), "why\n", std::chrono::seconds(60)));
    resume.join();
    char got[16];
    const ssize_t n = ::read(pty.master.get(), got, sizeof got);
    // The master holds exactly the one text, which shows each byte was written once.
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "why\n");
    // Suspended again with nobody resuming it within 300 ms, the write gives up and returns false;
    // output is then resumed so the terminal is left usable.
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOOFF), 0);
    EXPECT_FALSE(platform::write_waiting_at_most(pty.terminal.get(), "lost\n", std::chrono::milliseconds(300)));
    ASSERT_EQ(::tcflow(pty.terminal.get(), TCOON), 0);

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    platform::unique_fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    std::string text;  // several times what a pipe holds, so the writer meets it full
    // Consecutive numbers separated by spaces make any lost, repeated or reordered byte show up in
    // the final comparison.
    for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i) + ' ';
    std::string read_back;
    // The reader starts only after 200 ms, so the writer first meets a full pipe; the reader then
    // drains the pipe to end of file.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char chunk[4096];
        for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) {
            read_back.append(chunk, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(platform::write_waiting_at_most(write_end.get(), text, std::chrono::seconds(60)));
    // Closing the write end gives the reader its end of file; without this the reader would block
    // and the join would never return.
    write_end.reset();
    reader.join();
    EXPECT_EQ(read_back, text);
}

// A service that is not root writing to a pipe root made cannot open the pipe again: it writes what
// the pipe takes now in one write of at most PIPE_BUF bytes, and never waits for a full one.
TEST(platform_files, a_pipe_that_cannot_be_opened_again_takes_only_what_fits_now) {
    // Root is needed to switch to another account, whose process then cannot reopen the inherited
    // pipe through /proc.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a pipe another account cannot open";
    int empty[2], full[2];
    ASSERT_EQ(::pipe2(empty, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(full, O_CLOEXEC), 0);
    const platform::unique_fd empty_read(empty[0]), empty_write(empty[1]), full_read(full[0]), full_write(full[1]);
    // Fills the second pipe with 4096-byte blocks in non-blocking mode until a write is refused,
    // then makes the descriptor blocking again, so the helper meets a blocking descriptor on a
    // full pipe.
    ASSERT_EQ(::fcntl(full_write.get(), F_SETFL, O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    while (::write(full_write.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(full_write.get(), F_SETFL, 0), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);  // a write that waits ends the child, never the test
        // Drops the supplementary groups, then the group, then the user, in that order because
        // once setuid succeeds the group can no longer be changed; each failure exits with its own
        // code.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const std::string path = "/proc/self/fd/" + std::to_string(empty_write.get());
        // Confirms the setting the test needs: reopening the pipe through /proc/self/fd must fail
        // for this account, or the child exits with 11.
        if (::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) != -1) ::_exit(11);
        if (!platform::write_without_waiting(empty_write.get(), "line\n")) ::_exit(12);
        if (platform::write_without_waiting(full_write.get(), "line\n")) ::_exit(13);
        // 2 * PIPE_BUF bytes cannot go in one atomic write, so the helper must return false; the
        // parent's read shows how much it wrote.
        if (platform::write_without_waiting(empty_write.get(), std::string(2 * PIPE_BUF, 'x'))) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal, such as the 20-second alarm after a write that waited, fails
    // here; exit code 0 means every check held.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Reading up to 3 * PIPE_BUF bytes shows the empty pipe got the first line plus exactly
    // PIPE_BUF bytes of 'x' and nothing more.
    std::string got(3 * PIPE_BUF, '\0');
    const ssize_t n = ::read(empty_read.get(), got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, "line\n" + std::string(PIPE_BUF, 'x'));
}

// Closes 0 and 2 in a child. Afterward both must be open again, and a fresh open must get a number
// above 2, so none of 0, 1 and 2 is left free.
TEST(platform_descriptors, standard_descriptors_are_made_to_exist) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(0);
        ::close(2);
        platform::ensure_standard_descriptors();
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::_exit(::fcntl(0, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1 && fd > 2 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Moving leaves -1 behind, and only the last owner closes fd when the scope ends. A unique_fd
// given 0 counts as invalid and leaves standard input open.
TEST(platform_descriptors, unique_fd_closes_once_and_never_0_or_minus_1) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        platform::unique_fd a(fd);
        platform::unique_fd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        platform::unique_fd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), fd);
        platform::unique_fd zero(0);
        EXPECT_FALSE(zero.valid());
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

// Descriptor 1000 is not open, so the destructor's close fails and the process ends; the message
// gives the handle in hex, since 0x3E8 is 1000.
TEST(platform_descriptors_death, closing_a_descriptor_that_is_not_open_terminates) {
    // The environment variable is set inside the dying statement, so only the child process that
    // the death test runs sees it.
    EXPECT_DEATH(
        {
            ::setenv("ULVO_DEBUG_OUTPUT", "stderr", 1);
            platform::unique_fd stray(1000);
        },
        "Failed to close handle. Handle 000003E8. Terminating.");
}

}  // namespace
