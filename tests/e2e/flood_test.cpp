// The real service against local users who open connections and never finish their requests, or
// who start update jobs without end: another user, the administrators and new jobs are still
// served, the log stays short and the service's descriptors come back. Local users are processes
// switched to user ids no account has: the users' socket admits every local user. Needs root.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rpc_light.h"
#include "ulvo_tree.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr uid_t first_flood_uid = 61000;
constexpr uid_t bystander_uid = 61900;

// The frame of a call of `function` with no argument or with one.
template <class... Argument>
bytes request_frame(const std::string& function, const Argument&... argument) {
    serialization::binary_stream stream;
    rpc_light::details::write_call_header(stream, "management::updates::" + function, argument...);
    bytes frame(4 + stream.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(stream.size() >> (8 * i));
    std::copy(stream.begin(), stream.end(), frame.begin() + 4);
    return frame;
}

// Only async-signal-safe calls from here on: they run in forked children of a process with threads.
bool become_uid(uid_t uid) { return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0; }

int connect_to(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    for (std::size_t i = 0; path[i] != '\0' && i + 1 < sizeof address.sun_path; ++i) address.sun_path[i] = path[i];
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One call with a whole frame; true when a reply with status 0 (a result) came back.
bool call_raw(const char* path, const bytes& frame) {
    const int fd = connect_to(path);
    if (fd < 0) return false;
    bool ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    std::uint8_t reply[64];
    std::size_t got = 0;
    for (ssize_t n; ok && got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok && got >= 6 && reply[4] == 0x01 && reply[5] == 0x00;
}

// A local user holding `count` connections open, each with `sent` bytes of a request: it reports
// on `ready` once they are open and keeps them until it is killed.
struct flooder {
    pid_t pid = -1;
    int ready = -1;
};

flooder start_flooder(uid_t uid, const std::string& path, int count, const bytes& sent) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        const rlimit enough{4096, 4096};
        ::setrlimit(RLIMIT_NOFILE, &enough);
        if (!become_uid(uid)) ::_exit(99);
        for (int i = 0; i < count; ++i) {
            const int fd = connect_to(path.c_str());
            if (fd >= 0 && !sent.empty()) ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        const char done = 1;
        if (::write(ready[1], &done, 1) != 1) ::_exit(98);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    return {pid, ready[0]};
}

bool wait_ready(const flooder& f) {
    pollfd p{f.ready, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, 120000) == 1 && ::read(f.ready, &byte, 1) == 1;
}

// Its connections close with it.
void stop_flooder(flooder& f) {
    ::kill(f.pid, SIGKILL);
    ::close(f.ready);
    int status = 0;
    ::waitpid(f.pid, &status, 0);
}

// A call as another local user, in a child; how long it took, or -1 when it failed.
long bystander_call_ms(const std::string& path, const bytes& frame) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!become_uid(bystander_uid)) ::_exit(99);
        ::_exit(call_raw(path.c_str(), frame) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

long root_call_ms(const std::string& path, const bytes& frame) {
    const auto start = std::chrono::steady_clock::now();
    if (!call_raw(path.c_str(), frame)) return -1;
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

int descriptors_of(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

std::size_t warn_lines(const e2e::ulvo_tree& tree) {
    const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("WARN", at)) != std::string::npos; ++at) ++count;
    return count;
}

class ulvo_flood : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other local users";
        ::chmod(tree.dir.path().c_str(), 0755);
        // The level a service runs with: DEBUG traces every step of every connection by design, and
        // its lines would roll the log by themselves.
        test_support::write_bytes(tree.dir / "configs/ulvo.xml",
                                  "<log_settings><developer_log use_developer_log=\"true\" level=\"INFO\" "
                                  "max_backup_index=\"4\" max_file_size=\"1048576\"/>"
                                  "<history_log max_buffer_size=\"1048576\"/></log_settings>");
        ASSERT_TRUE(tree.start_service());
        users_socket = tree.dir / "run/update_service_management_for_users_vazuva.sock";
        admin_socket = tree.dir / "run/update_service_management_vazuva.sock";
    }

    // Another user's read, an administrators' read and (with `job`) a new job, each answered in time.
    void expect_everyone_else_served(const std::string& what, bool job = true) {
        SCOPED_TRACE(what);
        // Generous for a loaded machine; a held handler or a full socket meant 180 s or never.
        constexpr long bound_ms = 5000;
        const long user = bystander_call_ms(users_socket, request_frame("get_update_destination_directory"));
        EXPECT_GE(user, 0);
        EXPECT_LT(user, bound_ms);
        const long admin = root_call_ms(admin_socket, request_frame("list_tasks"));
        EXPECT_GE(admin, 0);
        EXPECT_LT(admin, bound_ms);
        if (!job) return;
        const long started = root_call_ms(admin_socket, request_frame("start_update_task"));
        EXPECT_GE(started, 0);
        EXPECT_LT(started, bound_ms);
    }

    // Waits until the service holds `level` descriptors again; the count it settled at.
    int settle_descriptors(int level) {
        int now = descriptors_of(tree.service_pid());
        for (int i = 0; i < 200 && now > level; ++i) {
            std::this_thread::sleep_for(100ms);
            now = descriptors_of(tree.service_pid());
        }
        return now;
    }

    e2e::ulvo_tree tree;
    std::string users_socket;
    std::string admin_socket;
};

TEST_F(ulvo_flood, idle_and_half_sent_connections_of_local_users_leave_everyone_else_served) {
    expect_everyone_else_served("before");
    const int level = settle_descriptors(descriptors_of(tree.service_pid()));
    const std::size_t warnings_before = warn_lines(tree);

    bytes half_sent{100, 0, 0, 0};
    half_sent.resize(4 + 10, 0xC1);
    const struct {
        const char* what;
        int users;
        int per_user;
        bool half;
    } rounds[] = {
        {"16 idle connections of one user", 1, 16, false},
        {"16 half-sent requests of one user", 1, 16, true},
        {"1100 idle connections of one user", 1, 1100, false},
        {"1100 connections of 8 users, half of them half-sent", 8, 138, true},
    };
    for (const auto& round : rounds) {
        std::vector<flooder> flooders;
        for (int u = 0; u < round.users; ++u) {
            const bool half = round.half && u % 2 == 1;
            flooders.push_back(start_flooder(first_flood_uid + static_cast<uid_t>(u), users_socket, round.per_user,
                                             half ? half_sent : bytes{}));
        }
        for (const flooder& f : flooders) ASSERT_TRUE(wait_ready(f)) << round.what;
        expect_everyone_else_served(round.what);
        EXPECT_LT(descriptors_of(tree.service_pid()), level + 100) << round.what;
        for (flooder& f : flooders) stop_flooder(f);
        EXPECT_LE(settle_descriptors(level), level) << round.what;
    }
    // Per round at most: the refusals' report and the count of the connections the service had
    // taken, whose requests never came whole.
    EXPECT_LE(warn_lines(tree) - warnings_before, 8u) << test_support::read_bytes(tree.dir / "logs/ulvo.log");
    EXPECT_EQ(tree.stop_service(), 0);
}

// A local user sending, over and over for `seconds` and until it made `at_least` connections (at
// least one round; on a loaded machine the count may take longer than the time, at most
// `give_up_seconds`), each of `frames` on a connection of its own: cut short (the bytes, then
// close) or whole (and the reply read). The child's pid; it exits 0 when it made at least
// `at_least` connections.
pid_t start_sender(uid_t uid, const std::string& path, const std::vector<bytes>& frames, bool whole, int seconds,
                   long at_least) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!become_uid(uid)) ::_exit(99);
    constexpr long give_up_seconds = 120;
    long connections = 0;
    long elapsed = 0;
    timeval start{}, now{};
    ::gettimeofday(&start, nullptr);
    do {
        for (const bytes& frame : frames) {
            if (whole) {
                call_raw(path.c_str(), frame);
                ++connections;
                continue;
            }
            const int fd = connect_to(path.c_str());
            if (fd < 0) continue;
            if (!frame.empty()) ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            ::close(fd);
            ++connections;
        }
        ::gettimeofday(&now, nullptr);
        elapsed = now.tv_sec - start.tv_sec;
    } while ((elapsed < seconds || connections < at_least) && elapsed < give_up_seconds);
    ::_exit(connections >= at_least ? 0 : 1);
}

bool ended_well(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A local user who for 5 s cuts requests short (a bare connect and close, a cut length field, a cut
// body), or sends valid requests the users' socket answers with an error (a job, a package, a
// schedule, a source that is not there, no current package yet, an unknown function, a missing
// argument), costs the developer log a few counted lines: what was logged before is still in the
// current file or its first backup. The counted line names the account that sent the most, not
// another that sent the last.
TEST_F(ulvo_flood, requests_of_a_local_user_cut_short_or_refused_push_nothing_out_of_the_log) {
    bytes cut_body{100, 0, 0, 0};
    cut_body.resize(4 + 10, 0);
    const std::vector<bytes> cut_short{{}, {5, 0}, cut_body};
    bytes missing_argument = request_frame("get_task_info");
    missing_argument[missing_argument.size() - 4] = 1;  // one argument, and no byte of it
    const std::vector<bytes> refused{request_frame("get_task_info", std::int64_t{9999}),
                                     request_frame("get_task_state", std::int64_t{9999}),
                                     request_frame("get_update_package_info", std::int64_t{99}),
                                     request_frame("get_schedule_item", std::wstring(L"nothing")),
                                     request_frame("get_update_source_parameters", std::wstring(L"nothing")),
                                     request_frame("get_current_update_id"),
                                     request_frame("get_current_update_info"),
                                     request_frame("no_such_function"),
                                     missing_argument};
    const struct {
        const char* what;
        const std::vector<bytes>& frames;
        bool whole;
    } floods[] = {{"cut short", cut_short, false}, {"answered with an error", refused, true}};
    expect_everyone_else_served("before", false);
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        const std::string before = test_support::read_bytes(tree.dir / "logs/ulvo.log");
        const std::size_t last_line = before.rfind('\n', before.size() - 2) + 1;
        const std::string marker = before.substr(last_line);
        ASSERT_GT(marker.size(), 20u);

        EXPECT_TRUE(ended_well(start_sender(first_flood_uid, users_socket, flood.frames, flood.whole, 5, 300)));
        // What the service had queued is served by now.
        std::this_thread::sleep_for(1s);

        std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
        std::size_t at = log.find(marker);
        if (at == std::string::npos) {
            log = test_support::read_bytes(tree.dir / "logs/ulvo.log.1") + log;
            at = log.find(marker);
        }
        ASSERT_NE(at, std::string::npos) << "the line before the flood was rolled away: " << marker;
        const std::string during = log.substr(at + marker.size());
        EXPECT_LE(std::count(during.begin(), during.end(), '\n'), 10) << during.substr(0, 4000);
    }
    // Another user cuts one short last: the interval's closing line (at the stop) still names the
    // account that sent thousands.
    EXPECT_TRUE(ended_well(start_sender(bystander_uid, users_socket, {cut_body}, false, 0, 1)));
    expect_everyone_else_served("after", false);
    EXPECT_EQ(tree.stop_service(), 0);
    const std::string log = test_support::read_bytes(tree.dir / "logs/ulvo.log");
    const std::string counted = "whose client left before its request was whole or before its reply; most from uid ";
    const std::size_t closing = log.rfind(counted);
    ASSERT_NE(closing, std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(log.compare(closing + counted.size(), std::to_string(first_flood_uid).size() + 2,
                          std::to_string(first_flood_uid) + " ("),
              0)
        << log.substr(closing, 400);
}

TEST_F(ulvo_flood, a_user_starting_600_update_jobs_holds_no_descriptors_and_blocks_nobody) {
    const int level = settle_descriptors(descriptors_of(tree.service_pid()));
    const pid_t pid = ::fork();
    const bytes start_frame = request_frame("start_update_task");
    if (pid == 0) {
        if (!become_uid(first_flood_uid)) ::_exit(99);
        int failed = 0;
        for (int i = 0; i < 600; ++i) failed += call_raw(users_socket.c_str(), start_frame) ? 0 : 1;
        ::_exit(failed == 0 ? 0 : 1);
    }
    int most = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        most = std::max(most, descriptors_of(tree.service_pid()));
        expect_everyone_else_served("while jobs are started", false);
    }
    expect_everyone_else_served("after the jobs");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The running task's event and worker, a few connections: nothing per waiting job.
    EXPECT_LT(most, level + 64);
    EXPECT_LE(settle_descriptors(level), level);
    EXPECT_EQ(tree.stop_service(), 0);
}

}  // namespace
