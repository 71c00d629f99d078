// A child started under the worker account (needs root and the account the test fixture makes).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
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
    // Undumpable from the exec on, though the program never asked, with the account's group alone.
    EXPECT_EQ(report.values.at("dumpable"), "0");
    const std::string gid = std::to_string(account.gid);
    EXPECT_EQ(report.values.at("resgid"), gid + " " + gid + " " + gid);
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

// The account's tasks (processes and threads) that are alive.
long tasks_of(uid_t uid) {
    long count = 0;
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
        count += std::stol(status.substr(threads_at + 9));
    }
    return count;
}

// The tasks of `uid` alive in `session`: only the status files of the session's processes are read.
long tasks_in_session(uid_t uid, pid_t session) {
    long count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        char state = 0;
        pid_t in = 0;
        if (!state_and_session(std::stoi(name), state, in) || in != session || state == 'Z') continue;
        const std::string status = test_support::read_bytes(entry.path() / "status");
        const std::size_t uid_at = status.find("\nUid:");
        const std::size_t threads_at = status.find("\nThreads:");
        if (uid_at == std::string::npos || threads_at == std::string::npos ||
            std::stoul(status.substr(uid_at + 5)) != uid) {
            continue;
        }
        count += std::stol(status.substr(threads_at + 9));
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

// Kills every process of `uid` in `session` until none is left (within a minute).
void end_session(uid_t uid, pid_t session) {
    for (int i = 0; i < 6000 && any_task_of(uid, session); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            char state = 0;
            pid_t in = 0;
            struct stat owner {};
            if (state_and_session(std::stoi(name), state, in) && in == session && ::stat(entry.path().c_str(), &owner) == 0 &&
                owner.st_uid == uid) {
                ::kill(std::stoi(name), SIGKILL);
            }
        }
        ::usleep(10000);
    }
}

// Waits, when it goes out of scope, until the account runs no more processes than when it was made
// (ended ones not yet reaped included, which the kernel still counts against the account's process
// limit): what a test left ending must not narrow the bound of the next test's runs.
class account_settles {
public:
    explicit account_settles(uid_t uid) : uid_(uid), before_(test_support::processes_of(uid)) {}
    ~account_settles() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        long now = test_support::processes_of(uid_);
        for (; now > before_ && std::chrono::steady_clock::now() < deadline; now = test_support::processes_of(uid_)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_LE(now, before_) << "processes of the account left running or unreaped";
    }
    account_settles(const account_settles&) = delete;
    account_settles& operator=(const account_settles&) = delete;

private:
    uid_t uid_;
    long before_;
};

// How a service's runs are held and where their fork loop runs.
struct run_kind {
    const char* what;
    bool grouped;         // in a control group of its own (without pids.max here), else swept
    const char* where;    // where the loop runs: "" in the run's leader, "away" or "astray" (fork_loop)
    bool ended_at_start;  // the older run is ended, its tree swept, while the younger starts
    bool two_files;       // the second service runs a copy of this program, another program file
};

// Serves the test on `channel` as a service that runs `program` under `account`: 's' starts a run
// of the fork loop, bounded to 256 tasks and kept in its session as a worker's run is (answered
// with the leader's pid, or minus the error), 'e' ends the oldest. Swept runs are recorded in
// "<name>-runs" below `directory`, as a service records them. It ends its runs and exits when the
// channel closes.
[[noreturn]] void serve_runs(int channel, const platform::account_credentials& account, int program,
                             const std::string& directory, const std::string& name, bool grouped, const std::string& where) {
    const std::unique_ptr<platform::control_groups> groups =
        grouped ? platform::control_groups::of_this_process("")
                : std::make_unique<platform::control_groups>("", directory + "/" + name + "-runs");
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
            const std::string path = directory + "/" + name + "-" + std::to_string(++number);
            const int output = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            platform::spawn_request request;
            request.program = program;
            request.arguments = {"child", "fork_loop"};
            if (!where.empty()) request.arguments.push_back(where);
            request.run_groups = groups.get();
            request.redirect_standard = true;
            request.standard[1] = output;
            request.account = &account;
            request.own_process_group = true;
            request.stay_in_session = true;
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

// This program, or a copy of it, started as a service (ULVO_TEST_SERVE: "<channel> <grouped>
// <directory> <name> [<where>]", the account in ULVO_TEST_ACCOUNT) serves before any test of it runs.
[[maybe_unused]] const bool serving_as_a_copy = [] {
    const char* asked = std::getenv("ULVO_TEST_SERVE");
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (asked == nullptr) return false;
    int channel = -1;
    int grouped = 0;
    char directory[4096] = {};
    char service[64] = {};
    char where[16] = {};
    platform::account_credentials account;
    if (name == nullptr || std::sscanf(asked, "%d %d %4095s %63s %15s", &channel, &grouped, directory, service, where) < 4 ||
        !platform::find_account(name, account)) {
        ::_exit(98);
    }
    serve_runs(channel, account, ::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC), directory, service, grouped != 0, where);
}();

// A service of its own: a process that serves runs (serve_runs) of the fork loop under the account
// to the test, started as this program's file or, given `copy` (a path), that program. It is
// started by an exec, never run in a bare fork: the test's rows run in threads side by side. What
// a service that did not exit left is ended by its runs' sessions.
class run_service {
public:
    run_service(const test_support::account& who, const std::string& directory, const std::string& name,
                const run_kind& kind, const std::string& copy = "")
        : directory_(directory), name_(name), uid_(who.uid) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        // Made before the fork: the child of a process with threads calls nothing that allocates.
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "ULVO_TEST_ACCOUNT=", 18) != 0) variables.emplace_back(*entry);
        }
        variables.push_back("ULVO_TEST_ACCOUNT=" + who.name);
        variables.push_back("ULVO_TEST_SERVE=" + std::to_string(ends[1]) + " " + (kind.grouped ? "1 " : "0 ") + directory +
                            " " + name + " " + kind.where);
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program_name = copy.empty() ? std::string("/proc/self/exe") : copy;
        char* const argv[] = {program_name.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            ::fcntl(ends[1], F_SETFD, 0);
            ::execve(program_name.c_str(), argv, envp.data());
            ::_exit(127);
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
        // A loop that left its run's process group stays in its session.
        for (const pid_t leader : leaders_) {
            if (leader > 1) end_session(uid_, leader);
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
    void end_oldest() {
        begin_ending_oldest();
        finish_ending_oldest();
    }
    // The same in two steps, so that another start can come between them.
    void begin_ending_oldest() {
        const char command = 'e';
        ending_ = ::write(channel_, &command, 1) == 1;
    }
    void finish_ending_oldest() {
        const pid_t leader = leaders_.at(ended_++);
        std::int32_t answer = 0;
        if (ending_ && ::read(channel_, &answer, sizeof answer) != sizeof answer) answer = -EIO;
        ending_ = false;
        for (int i = 0; i < 6000 && any_task_of(uid_, leader); ++i) ::usleep(10000);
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

    std::string directory_;
    std::string name_;
    uid_t uid_;
    bool ending_ = false;  // an end asked for and not answered yet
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
        const long now = tasks_in_session(uid, leader);
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Processes of the account outside any run, `count` of them: a helper started as the account (the
// test program's child, "crowd") forks them, so that this large process is forked once, not once
// for each, while other rows run. They end with the helper, which ends with the thread that made
// it; they are killed and reaped on every exit of the scope that holds them.
class account_crowd {
public:
    account_crowd(const test_support::account& who, int count) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        // Made before the fork: the child of a process with threads calls nothing that allocates.
        std::string program = test_support::reachable_copy(ULVO_TEST_CHILD);
        std::string mode = "crowd";
        std::string number = std::to_string(count);
        char* const argv[] = {program.data(), mode.data(), number.data(), nullptr};
        const pid_t parent = ::getpid();
        helper_ = ::fork();
        if (helper_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            // After the switch: a change of identity clears the setting.
            if (test_support::become(who) && ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent) {
                ::execv(argv[0], argv);
            }
            ::_exit(99);
        }
        ::close(input[0]);
        ::close(output[1]);
        tell_ = input[1];
        std::string line;
        char buffer[4096];
        for (ssize_t n; line.find('\n') == std::string::npos && (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(output[0]);
        std::istringstream listed(line);
        for (pid_t pid = 0; listed >> pid;) pids.push_back(pid);
    }
    ~account_crowd() {
        ::close(tell_);
        if (helper_ > 0) ::waitpid(helper_, nullptr, 0);
    }
    account_crowd(const account_crowd&) = delete;
    account_crowd& operator=(const account_crowd&) = delete;

    std::vector<pid_t> pids;

private:
    pid_t helper_ = -1;
    int tell_ = -1;
};

// Throw-away accounts of the test's own, "<fixture's account>-p<N>", one for each row that runs
// side by side with others: the process limit is an account's, so rows over one account would
// share it. Made anew, removed again; the fixture's cleanup removes any a killed test left.
class row_accounts {
public:
    row_accounts(const std::string& base, std::size_t count) {
        for (std::size_t i = 1; i <= count; ++i) names_.push_back(base + "-p" + std::to_string(i));
        remove();
        for (const std::string& name : names_) {
            if (std::system(("useradd --system --user-group --no-create-home --home-dir /nonexistent --shell "
                             "/usr/sbin/nologin " + name + " >/dev/null 2>&1").c_str()) != 0) {
                break;
            }
            const auto made = test_support::account_named(name.c_str());
            if (!made) break;
            accounts.push_back(*made);
        }
    }
    ~row_accounts() { remove(); }
    row_accounts(const row_accounts&) = delete;
    row_accounts& operator=(const row_accounts&) = delete;

    std::vector<test_support::account> accounts;

private:
    void remove() const {
        for (const std::string& name : names_) {
            if (::getpwnam(name.c_str()) != nullptr) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
            if (::getgrnam(name.c_str()) != nullptr) std::system(("groupdel " + name + " >/dev/null 2>&1").c_str());
        }
    }
    std::vector<std::string> names_;
};

// One row of the test below over `who`, an account of its own: the rounds of two services' runs.
void share_the_bound_in_rounds(const run_kind& kind, const test_support::account& who, const std::string& copy) {
    SCOPED_TRACE(kind.what);
    if (kind.grouped) {
        const auto groups = platform::control_groups::of_this_process("");
        if (!groups->runs_get_groups() || groups->bounds_tasks()) {
            std::printf("%s: skipped, runs get no group here, or one with pids.max\n", kind.what);
            return;
        }
    }
    const account_settles settles(who.uid);
    const account_crowd crowd(who, 300);
    ASSERT_EQ(crowd.pids.size(), 300u);
    // Threads and processes of the account that start or end meanwhile.
    constexpr long slack = 16;
    const long others = tasks_of(who.uid);
    ASSERT_GE(others, 300);

    test_support::temp_dir directory;
    run_service first(who, directory.path(), "first", kind);
    run_service second(who, directory.path(), "second", kind, kind.two_files ? copy : "");
    run_service* turn = &first;
    run_service* other = &second;
    pid_t older = 0;  // the other service's run, at its peak
    int refused = 0;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool ending = older != 0 && kind.ended_at_start;
        if (ending) other->begin_ending_oldest();
        pid_t leader = turn->start();
        if (ending) other->finish_ending_oldest();
        if (leader < 0 && older != 0) {
            // The older run grew into the share of the run that ended before it: no room is
            // left until it ends too, and the bound is not raised for it.
            EXPECT_EQ(leader, -EAGAIN);
            EXPECT_EQ(round, 3) << "a start found no room beside a run that had not grown into another's share";
            ++refused;
            if (!ending) other->end_oldest();
            older = 0;
            leader = turn->start();
        }
        ASSERT_GT(leader, 0);
        // A run ending as this one starts may or may not be counted alive; each of its
        // processes is counted as a run's.
        const long runs = older != 0 ? 2 : 1;
        const long limit = process_limit_of(leader);
        const long held = settled_tasks(*turn, who.uid, leader);
        const long both = held + (older != 0 && !ending ? tasks_in_session(who.uid, older) : 0);
        std::printf("%s, round %d: limit %ld with %ld run(s) alive, the run holds %ld, the runs hold %ld\n", kind.what,
                    round, limit, runs, held, both);
        EXPECT_LE(limit, others + 256 * runs + slack);
        EXPECT_LE(both, 256 * runs + slack);
        // Alone, the run has its whole share above the crowd.
        if (runs == 1) {
            EXPECT_GE(held, 256 - slack);
        }
        if (older != 0 && !ending) {
            other->end_oldest();
            const long grown = settled_tasks(*turn, who.uid, leader);
            std::printf("%s, round %d: the older run ended, the run grew to %ld\n", kind.what, round, grown);
            EXPECT_LE(grown, 256 * runs + slack);
        }
        older = leader;
        std::swap(turn, other);
    }
    std::printf("%s: %d start(s) found no room left\n", kind.what, refused);
}

// Two services share the worker account and no group bounds their runs, so the process limit is
// their bound; each run forks without end. The second service runs this program's file, or a copy
// of it (two trees, or an upgrade that replaced the file under a running service). They take turns:
// each run starts while the other's is at its peak, then the older ends and the younger grows into
// what it left. No run's limit grows from round to round (each is at most what the account runs
// outside runs plus 256 for each run alive), and a crowd of the account's own processes fails no
// run. Swept runs are known by their parentage below a service, which runs this program's file or
// holds the run's record, and a run being swept while another starts (its processes ending, their
// parents too, while the start counts them) still is; the orphans of a run in a group, which the
// kernel hands to init, by their group, named after a service that runs this program's file or
// holds the group's files. Three rounds show each state once: a run alone, a run beside one that
// started alone, and a run beside one that grew into the share of a run that ended before it,
// the only start that may find no room left. Each row runs over an account of its own, side by
// side with the others; each returns once its account's processes have ended, so that none
// narrows the next test's bound.
TEST(process_limit, runs_of_two_services_over_one_account_share_a_bound_that_does_not_grow) {
    const auto who = test_support::test_account();
    if (!who) GTEST_SKIP() << "needs root and the test account";

    // The second service's program file where the two differ: a copy of this program, as a second
    // tree or an upgrade that replaced the file under a running service would give.
    test_support::temp_dir copies;
    const std::string copy = copies / "copy";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);

    const run_kind kinds[] = {
        {"swept, the loop in the run's tree", false, "", false, false},
        {"swept, the loop in the run's tree, two program files", false, "", false, true},
        {"swept, the older run swept as the younger starts", false, "astray", true, false},
        {"swept, the older run swept as the younger starts, two program files", false, "astray", true, true},
        {"in groups without pids.max, the loop in an orphan", true, "away", false, false},
        {"in groups without pids.max, the loop in an orphan, two program files", true, "away", false, true}};
    const row_accounts rows(who->name, std::size(kinds));
    ASSERT_EQ(rows.accounts.size(), std::size(kinds)) << "cannot make the rows' accounts";
    std::vector<std::thread> side_by_side;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        side_by_side.emplace_back([&, i] { share_the_bound_in_rounds(kinds[i], rows.accounts[i], copy); });
    }
    for (std::thread& row : side_by_side) row.join();
}

// A swept run of the account is recorded with the control group it runs in, which it cannot leave:
// a next start tells by it another instance's run that took the recorded session number.
TEST(swept_run_record, a_run_of_the_account_is_recorded_with_its_control_group) {
    const auto who = test_support::test_account();
    if (!who) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(who->name, account));
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    const account_settles settles(who->uid);
    test_support::temp_dir directory;
    const platform::control_groups groups("", directory / "runs");
    platform::spawn_request request;
    request.program = program.fd();
    request.arguments = {"child", "sleep"};
    request.account = &account;
    request.own_process_group = true;
    request.stay_in_session = true;
    request.run_groups = &groups;
    platform::spawn_report report;
    platform::unique_fd run = platform::spawn_process(request, report);
    std::uint32_t leader = 0;
    ASSERT_TRUE(run && platform::get_process_id(run.get(), leader));
    const std::string record = test_support::read_bytes(directory / ("runs/" + std::to_string(leader)));
    const std::string cgroup = test_support::read_bytes("/proc/" + std::to_string(leader) + "/cgroup");
    const std::size_t at = cgroup.find("0::");
    platform::end_process_tree(run.get());
    platform::release_process(run.release());
    ASSERT_NE(at, std::string::npos) << "no cgroup2 group holds the run";
    const std::string group = cgroup.substr(at + 3, cgroup.find('\n', at) - at - 3);
    EXPECT_NE(record.find("\ngroup " + group + "\n"), std::string::npos) << record;
}

// ---- Groups named like runs ----

bool write_text(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// The start time of `pid` (field 22 of its stat line), ended or not; 0 when it cannot be read.
unsigned long long start_time_of(pid_t pid) {
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::size_t field = at + 2;
    for (int skip = 3; skip < 22 && field != std::string::npos; ++skip) field = stat.find(' ', field) + 1;
    return field == std::string::npos ? 0 : std::strtoull(stat.c_str() + field, nullptr, 10);
}

// A control group of the test's below this process's own, with what the test puts into it: every
// process in it is killed and every group removed on every exit, and the processes this process
// started are reaped.
struct test_groups {
    std::string top;
    std::vector<pid_t> children;

    explicit test_groups(const std::string& base) {
        const std::string path = base + "/limit-test-" + std::to_string(::getpid());
        if (::mkdir(path.c_str(), 0755) == 0) top = path;
    }
    ~test_groups() {
        if (top.empty()) return;
        write_text(top + "/cgroup.kill", "1");
        for (const pid_t pid : children) ::kill(pid, SIGKILL);
        for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
        remove_below(top);
        for (int i = 0; i < 500 && ::rmdir(top.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
    }
    test_groups(const test_groups&) = delete;
    test_groups& operator=(const test_groups&) = delete;

    static void remove_below(const std::string& group) {
        for (const auto& entry : std::filesystem::directory_iterator(group)) {
            if (!entry.is_directory()) continue;
            remove_below(entry.path());
            for (int i = 0; i < 500 && ::rmdir(entry.path().c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
        }
    }

    // A child of this process that waits to be killed, as `who` when given, in `group`.
    pid_t waiting_child(const std::string& group, const test_support::account* who) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // After the switch: a change of identity clears the setting.
            if (who == nullptr || test_support::become(*who)) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                for (;;) ::pause();
            }
            ::_exit(99);
        }
        if (pid > 0) {
            children.push_back(pid);
            write_text(group + "/cgroup.procs", std::to_string(pid));
        }
        return pid;
    }
};

// The RLIMIT_NPROC a swept run of the account gets when it starts now.
long limit_of_a_run_now(const platform::account_credentials& account, int program) {
    platform::spawn_request request;
    request.program = program;
    request.arguments = {"child", "sleep"};
    request.redirect_standard = true;
    request.account = &account;
    request.own_process_group = true;
    request.max_tasks = 256;
    platform::spawn_report report;
    platform::unique_fd run = platform::spawn_process(request, report);
    std::uint32_t pid = 0;
    if (!run || !platform::get_process_id(run.get(), pid)) return -1;
    const long limit = process_limit_of(static_cast<pid_t>(pid));
    platform::end_process_tree(run.get());
    platform::release_process(run.release());
    return limit;
}

// A group named "ulvo-<pid>-<start time>-<n>" marks a run only where a live service made it: one
// with that pid and start time that runs this program or holds the group's files open, not of the
// account itself (whose processes may run this program too), and the group beside the service's
// own. Any other such group, which the
// account may make where it can make groups, holds processes of the account's own: they raise no
// run's bound, and no run's bound falls for them.
TEST(process_limit, a_group_named_like_a_run_marks_one_only_where_a_live_service_made_it) {
    const auto who = test_support::test_account();
    if (!who) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(who->name, account));
    const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program.is_valid());
    const std::string base = platform::control_groups::of_this_process("")->base();
    if (base.empty()) GTEST_SKIP() << "no cgroup2 hierarchy holds this process";
    const account_settles settles(who->uid);
    test_groups groups(base);
    if (groups.top.empty()) GTEST_SKIP() << "cannot make a control group under " << base;
    const std::string top = groups.top;
    ASSERT_EQ(::mkdir((top + "/service").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/elsewhere").c_str(), 0755), 0);

    // Services of this program (children of this process run its file) and others, in the leaf
    // "service" beside which their run groups lie.
    const pid_t service = groups.waiting_child(top + "/service", nullptr);
    const pid_t as_account = groups.waiting_child(top + "/service", &*who);
    ASSERT_GT(service, 0);
    ASSERT_GT(as_account, 0);
    pid_t other_program = 0;
    {
        char sleep_program[] = "/bin/sleep";
        char seconds[] = "600";
        char* const arguments[] = {sleep_program, seconds, nullptr};
        ASSERT_EQ(::posix_spawn(&other_program, sleep_program, nullptr, nullptr, arguments, environ), 0);
        groups.children.push_back(other_program);
        ASSERT_TRUE(write_text(top + "/service/cgroup.procs", std::to_string(other_program)));
    }
    // A service of another program file: it holds the group's files open from the group's making,
    // as a service holds its run groups' (told the group's path on its standard input).
    pid_t holder = 0;
    int tell_holder = -1;
    {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
        char shell[] = "/bin/sh";
        char command_flag[] = "-c";
        char command[] = "read group && exec 3<\"$group/cgroup.events\" && exec sleep 600";
        char* const arguments[] = {shell, command_flag, command, nullptr};
        ASSERT_EQ(::posix_spawn(&holder, shell, &actions, nullptr, arguments, environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[0]);
        tell_holder = ends[1];
        groups.children.push_back(holder);
        ASSERT_TRUE(write_text(top + "/service/cgroup.procs", std::to_string(holder)));
    }
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    const unsigned long long ended_start = start_time_of(ended);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // The account's process switched before it is counted.
    while (!test_support::sleeper_crowd::switched(as_account, who->uid)) ::usleep(1000);

    struct row {
        const char* what;
        pid_t owner;
        unsigned long long start_time;
        const char* in;  // the group it lies in, below the test's
        bool marks_a_run;
        bool opened;  // the owner opens the group's files once it is made
    };
    const row rows[] = {
        {"a live service of this program, beside its group", service, start_time_of(service), "", true, false},
        {"a process that has ended", ended, ended_start, "", false, false},
        {"a live process of another program", other_program, start_time_of(other_program), "", false, false},
        {"a live service of another program file, which holds the group's files", holder, start_time_of(holder), "",
         true, true},
        {"a live service that started at another time", service, start_time_of(service) + 1, "", false, false},
        {"a process of this program that runs as the account", as_account, start_time_of(as_account), "", false, false},
        {"a live service of this program, away from its group", service, start_time_of(service), "/elsewhere", false,
         false},
    };
    constexpr long slack = 16;
    int number = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string group = top + r.in + "/ulvo-" + std::to_string(r.owner) + "-" + std::to_string(r.start_time) +
                                  "-" + std::to_string(++number);
        ASSERT_EQ(::mkdir(group.c_str(), 0755), 0) << group;
        if (r.opened) {
            const std::string line = group + "\n";
            ASSERT_EQ(::write(tell_holder, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            const std::string held = "/proc/" + std::to_string(r.owner) + "/fd/3";
            for (int i = 0; i < 6000 && test_support::read_bytes("/proc/" + std::to_string(r.owner) + "/comm") != "sleep\n";
                 ++i) {
                ::usleep(10000);
            }
            ASSERT_TRUE(std::filesystem::is_symlink(held)) << "the holder did not open the group's files";
        }
        const test_support::sleeper_crowd inside(*who, 1);
        ASSERT_EQ(inside.pids.size(), 1u);
        ASSERT_TRUE(write_text(group + "/cgroup.procs", std::to_string(inside.pids[0])));
        const long others = tasks_of(who->uid);
        const long limit = limit_of_a_run_now(account, program.fd());
        std::printf("%s: the account runs %ld, a run's limit %ld\n", r.what, others, limit);
        // A run's process and its service's run alive: one more share, one process fewer outside.
        const long expected = r.marks_a_run ? others - 1 + 2 * 256 : others + 256;
        EXPECT_GE(limit, expected - slack);
        EXPECT_LE(limit, expected + slack);
    }
    ::close(tell_holder);
}

}  // namespace
