// A child started under the worker account (needs root and the account the test fixture makes).
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "platform/control_groups.h"
#include "platform/process.h"
#include "process_test_support.h"
#include "support/test_account.h"

namespace {

using namespace process_test;

TEST(process_as_user, child_runs_with_the_accounts_identity_and_no_way_back) {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(name, account)) << name;
    ASSERT_NE(account.uid, 0u);
    ASSERT_GE(account.groups.size(), 2u);  // its own group and the extra one

    test_support::temp_dir directory;  // 0700 root: entered before the switch, as the worker's is
    const handle_holder output = capture_file(directory, "out");
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    ::setenv("TMPDIR", "/tmp/root-only", 1);
    const handle_holder input = process_management::prepare_redirected_input_handle(L"update_mode x");
    const handle_holder process = process_management::start_process_as_user(
        account, program, child_program, L"", directory.wide(), input.get(), output.get(), 0);
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(wait_for_end(process));
    EXPECT_EQ(process_management::get_process_exit_code(process), -2);

    const child_report report = parse_report(contents_of(output));
    std::vector<std::uint32_t> groups = account.groups;
    std::sort(groups.begin(), groups.end());
    std::string expected_groups;
    for (const auto g : groups) expected_groups += (expected_groups.empty() ? "" : " ") + std::to_string(g);
    EXPECT_EQ(report.values.at("uid"), std::to_string(account.uid));
    EXPECT_EQ(report.values.at("gid"), std::to_string(account.gid));
    EXPECT_EQ(report.values.at("groups"), expected_groups);  // root's groups are gone
    EXPECT_EQ(report.values.at("NoNewPrivs"), "1");
    EXPECT_EQ(report.values.at("fds"), "0 1 2");
    EXPECT_EQ(report.values.at("home"), account.home);
    EXPECT_EQ(report.values.at("tmpdir"), "");
    EXPECT_EQ(report.values.at("stdin"), hex_text(string_conversion::wide_to_utf16le(L"update_mode x")));
}

// The child changes its uid while it still shares this process's memory, which makes that memory
// undumpable; this process must come out of the start as dumpable as it went in.
TEST(process_as_user, starting_as_the_account_leaves_this_process_dumpable) {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(name, account)) << name;
    const int before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ASSERT_EQ(before, 1);

    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    test_support::temp_dir directory;
    const handle_holder output = capture_file(directory, "out");
    const handle_holder input = process_management::prepare_redirected_input_handle(L"update_mode x");
    const handle_holder process = process_management::start_process_as_user(
        account, program, child_program, L"", directory.wide(), input.get(), output.get(), 0);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), before);
    ASSERT_TRUE(wait_for_end(process));
}

// ---- Runs without a control group, of two services over one account ----

// The state and session of `pid` from its stat line; false when it is gone.
bool state_and_session(pid_t pid, char& state, pid_t& session) {
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return false;
    int parent = 0;
    int group = 0;
    int read_session = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d %d", &state, &parent, &group, &read_session) != 4) return false;
    session = read_session;
    return true;
}

// The account's tasks (processes and threads) that are alive, and those of them in `session` (0: none).
struct task_count {
    long total = 0;
    long in_session = 0;
};

task_count tasks_of(uid_t uid, pid_t session) {
    task_count count;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = test_support::read_bytes(entry.path() / "status");
        const std::size_t uid_at = status.find("\nUid:");
        const std::size_t threads_at = status.find("\nThreads:");
        if (uid_at == std::string::npos || threads_at == std::string::npos ||
            std::stoul(status.substr(uid_at + 5)) != uid) {
            continue;
        }
        char state = 0;
        pid_t in = 0;
        if (!state_and_session(std::stoi(name), state, in) || state == 'Z') continue;
        const long threads = std::stol(status.substr(threads_at + 9));
        count.total += threads;
        if (session != 0 && in == session) count.in_session += threads;
    }
    return count;
}

// Whether a process of `uid` in `session`, ended or not, is left.
bool any_task_of(uid_t uid, pid_t session) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        pid_t in = 0;
        struct stat owner {};
        if (state_and_session(std::stoi(name), state, in) && in == session && ::stat(entry.path().c_str(), &owner) == 0 &&
            owner.st_uid == uid) {
            return true;
        }
    }
    return false;
}

// The RLIMIT_NPROC the process runs with ("Max processes" in its limits).
long process_limit_of(pid_t pid) {
    const std::string limits = test_support::read_bytes("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t at = limits.find("Max processes");
    return at == std::string::npos ? -1 : std::stol(limits.substr(at + 13));
}

// Sleepers of the account, killed and reaped on every exit. Their output goes nowhere, so that
// none left by a crash holds CTest's output pipe.
struct crowd {
    std::vector<pid_t> pids;
    crowd(const test_support::account& who, int count) {
        const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        for (int i = 0; i < count; ++i) {
            const pid_t pid = test_support::start_as(who, {"/bin/sh", "-c", "exec /bin/sleep 600 2>/dev/null"}, nowhere);
            if (pid > 0) pids.push_back(pid);
        }
        ::close(nowhere);
    }
    ~crowd() {
        for (const pid_t pid : pids) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

// How a service's runs are held and where their fork loop runs.
struct run_kind {
    const char* what;
    bool grouped;  // in a control group of its own (without pids.max here), else swept
    bool away;     // the loop runs in an orphan
};

// A service of its own: a process of this program that starts runs of the fork loop under the
// account, bounded to 256 tasks, when the test writes 's' (answered with the leader's pid, or
// minus the error), and ends its oldest run on 'e'. It ends its runs and exits when the channel
// closes; what a service that did not exit left is ended by its runs' process groups.
class run_service {
public:
    run_service(const platform::account_credentials& account, int program, const std::string& directory,
                const std::string& name, const run_kind& kind)
        : directory_(directory), name_(name), kind_(kind) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            serve(ends[1], account, program);
        }
        ::close(ends[1]);
        channel_ = ends[0];
    }

    ~run_service() {
        ::close(channel_);
        if (pid_ <= 0) return;
        int status = 0;
        for (int i = 0; i < 6000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
        if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, &status, 0);
        for (const pid_t leader : leaders_) {
            if (leader > 1) ::kill(-leader, SIGKILL);
        }
    }
    run_service(const run_service&) = delete;
    run_service& operator=(const run_service&) = delete;

    pid_t start() {
        ++starts_;
        const pid_t leader = ask('s');
        if (leader > 0) leaders_.push_back(leader);
        return leader;
    }
    // Ends the oldest run and waits until the kernel no longer counts it: its orphans, handed to
    // init where runs have groups, are reaped.
    void end_oldest(uid_t uid) {
        const pid_t leader = leaders_.at(ended_++);
        ask('e');
        for (int i = 0; i < 6000 && any_task_of(uid, leader); ++i) ::usleep(10000);
    }
    // What the run of the last start wrote.
    std::string output() const {
        return test_support::read_bytes(directory_ + "/" + name_ + "-" + std::to_string(starts_));
    }

private:
    pid_t ask(char command) {
        std::int32_t answer = -EIO;
        if (::write(channel_, &command, 1) != 1 || ::read(channel_, &answer, sizeof answer) != sizeof answer) return -EIO;
        return answer;
    }

    [[noreturn]] void serve(int channel, const platform::account_credentials& account, int program) {
        const std::unique_ptr<platform::control_groups> groups =
            kind_.grouped ? platform::control_groups::of_this_process("") : nullptr;
        std::deque<platform::unique_fd> runs;
        int number = 0;
        const auto end = [](platform::unique_fd& run) {
            platform::end_process_tree(run.get());
            pollfd entry{run.get(), POLLIN, 0};
            ::poll(&entry, 1, 60000);
            platform::release_process(run.release());
        };
        for (char command = 0; ::read(channel, &command, 1) == 1;) {
            std::int32_t answer = 0;
            if (command == 's') {
                const std::string path = directory_ + "/" + name_ + "-" + std::to_string(++number);
                const int output = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                platform::spawn_request request;
                request.program = program;
                request.arguments = {"child", "fork_loop"};
                if (kind_.away) request.arguments.push_back("away");
                request.run_groups = groups.get();
                request.redirect_standard = true;
                request.standard[1] = output;
                request.account = &account;
                request.own_process_group = true;
                request.max_tasks = 256;
                platform::spawn_report report;
                platform::unique_fd run = platform::spawn_process(request, report);
                ::close(output);
                std::uint32_t pid = 0;
                if (run && platform::get_process_id(run.get(), pid)) {
                    answer = static_cast<std::int32_t>(pid);
                    runs.push_back(std::move(run));
                } else {
                    answer = -report.error;
                }
            } else if (command == 'e' && !runs.empty()) {
                end(runs.front());
                runs.pop_front();
            }
            if (::write(channel, &answer, sizeof answer) != sizeof answer) break;
        }
        for (platform::unique_fd& run : runs) end(run);
        ::_exit(0);
    }

    std::string directory_;
    std::string name_;
    run_kind kind_;
    pid_t pid_ = -1;
    int channel_ = -1;
    int starts_ = 0;
    std::size_t ended_ = 0;
    std::vector<pid_t> leaders_;
};

// Waits until the run led by `leader` has met its bound once ("full" in its output) and then holds
// as many tasks for half a second; the tasks it holds then.
long settled_tasks(const run_service& service, uid_t uid, pid_t leader) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (service.output().find("full") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    long last = -1;
    for (int same = 0; same < 5 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long now = tasks_of(uid, leader).in_session;
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Two services share the worker account and no group bounds their runs, so the process limit is
// their bound; each run forks without end. They take turns: each run starts while the other's is
// at its peak, then the older ends and the younger grows into what it left. No run's limit grows
// from round to round (each is at most what the account runs outside runs plus 256 for each run
// alive), and a crowd of the account's own processes fails no run. Swept runs are known by their
// parentage; the orphans of a run in a group, which the kernel hands to init, by their group.
TEST(process_limit, runs_of_two_services_over_one_account_share_a_bound_that_does_not_grow) {
    const auto who = test_support::test_account();
    if (!who) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(who->name, account));
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    const crowd sleepers(*who, 300);
    ASSERT_EQ(sleepers.pids.size(), 300u);
    // Threads and processes of the account that start or end meanwhile (a sleeper still exec'ing).
    constexpr long slack = 16;
    const long others = tasks_of(who->uid, 0).total;
    ASSERT_GE(others, 300);

    const run_kind kinds[] = {{"swept, the loop in the run's tree", false, false},
                              {"in groups without pids.max, the loop in an orphan", true, true}};
    for (const run_kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        std::printf("%s\n", kind.what);
        if (kind.grouped) {
            const auto groups = platform::control_groups::of_this_process("");
            if (!groups->runs_get_groups() || groups->bounds_tasks()) {
                std::printf("skipped: runs get no group here, or one with pids.max\n");
                continue;
            }
        }
        test_support::temp_dir directory;
        run_service first(account, program.fd(), directory.path(), "first", kind);
        run_service second(account, program.fd(), directory.path(), "second", kind);
        run_service* turn = &first;
        run_service* other = &second;
        pid_t older = 0;  // the other service's run, at its peak
        int refused = 0;
        for (int round = 1; round <= 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            pid_t leader = turn->start();
            if (leader < 0 && older != 0) {
                // The older run grew into the share of the run that ended before it: no room is
                // left until it ends too, and the bound is not raised for it.
                EXPECT_EQ(leader, -EAGAIN);
                ++refused;
                other->end_oldest(who->uid);
                older = 0;
                leader = turn->start();
            }
            ASSERT_GT(leader, 0);
            const long runs = older != 0 ? 2 : 1;
            const long limit = process_limit_of(leader);
            const long held = settled_tasks(*turn, who->uid, leader);
            const long both = held + (older != 0 ? tasks_of(who->uid, older).in_session : 0);
            std::printf("round %d: limit %ld with %ld run(s) alive, the run holds %ld, the runs hold %ld\n", round,
                        limit, runs, held, both);
            EXPECT_LE(limit, others + 256 * runs + slack);
            EXPECT_LE(both, 256 * runs + slack);
            // Alone, the run has its whole share above the crowd.
            if (runs == 1) {
                EXPECT_GE(held, 256 - slack);
            }
            if (older != 0) {
                other->end_oldest(who->uid);
                const long grown = settled_tasks(*turn, who->uid, leader);
                std::printf("round %d: the older run ended, the run grew to %ld\n", round, grown);
                EXPECT_LE(grown, 256 * runs + slack);
            }
            older = leader;
            std::swap(turn, other);
        }
        std::printf("%d start(s) found no room left\n", refused);
    }
}

}  // namespace
