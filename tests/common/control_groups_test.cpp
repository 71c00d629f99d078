// The control groups of runs over a cgroup2 group of the test's own making that holds the test
// process, as a unit's group holds its service (needs root and a cgroup2 hierarchy the test may
// write): a delegated group is taken by the rules, one that is not is left alone, a group that
// cannot be made or cannot take the child leaves the run to the sweep with a warning, and what an
// earlier instance left is ended when the next one is made.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "logger/log_level.h"
#include "platform/control_groups.h"
#include "platform/details/proc_files.h"
#include "platform/details/swept_runs.h"
#include "platform/process.h"
#include "process_test_support.h"
#include "support/log_capture.h"
#include "support/process_survey.h"

extern char** environ;

namespace {

using namespace process_test;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The cgroup2 path of `pid` ("0::" line of /proc/PID/cgroup).
std::string cgroup_of(pid_t pid) {
    const std::string text = test_support::read_bytes("/proc/" + std::to_string(pid) + "/cgroup");
    const std::size_t at = text.find("0::");
    return at == std::string::npos ? "" : first_line(text.substr(at + 3));
}

bool write_to(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

std::vector<std::string> subgroups(const std::string& group) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(group)) {
        if (entry.is_directory()) names.push_back(entry.path().filename());
    }
    return names;
}

// Ends every process below `group` and removes its groups, deepest first.
void remove_groups_below(const std::string& group) {
    for (const std::string& name : subgroups(group)) {
        const std::string inner = group + "/" + name;
        write_to(inner + "/cgroup.kill", "1");
        remove_groups_below(inner);
        for (int i = 0; i < 500 && ::rmdir(inner.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
    }
}

// Sleepers started from the test process, put into `group`.
std::vector<pid_t> sleepers_in(const std::string& group, int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char* const arguments[] = {program, seconds, nullptr};
        if (::posix_spawn(&pid, program, nullptr, nullptr, arguments, environ) != 0) break;
        write_to(group + "/cgroup.procs", std::to_string(pid));
        pids.push_back(pid);
    }
    return pids;
}

bool ended(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        ::usleep(10000);
    }
    return false;
}

// A child of the test that is killed and reaped when the test leaves its scope, however it leaves.
struct child_ended {
    pid_t pid = -1;
    ~child_ended() {
        if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

// Forks a stand-in service that starts the test child with `arguments` as a run of the groups
// below `group` (empty: swept runs), recorded in `runs`, its standard output `output`, and then
// waits to be killed; `leader` is the run's leader as the service saw it start.
void start_service_with_a_run(const std::string& group, const std::string& runs, std::vector<std::string> arguments,
                              const std::string& directory, int output, child_ended& service, std::uint32_t& leader) {
    int link[2];
    ASSERT_EQ(::pipe(link), 0);
    service.pid = ::fork();
    if (service.pid == 0) {
        const platform::control_groups groups(group, runs);
        platform::spawn_request request;
        request.program = ::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC);
        request.arguments = std::move(arguments);
        request.current_directory = directory;
        request.redirect_standard = true;
        request.standard[1] = output;
        request.own_process_group = true;
        request.stay_in_session = true;
        request.run_groups = &groups;
        platform::spawn_report report;
        const platform::unique_fd started = platform::spawn_process(request, report);
        std::uint32_t started_leader = 0;
        platform::get_process_id(started.get(), started_leader);
        (void)::write(link[1], &started_leader, sizeof started_leader);
        for (;;) ::pause();
    }
    ::close(link[1]);
    ASSERT_EQ(::read(link[0], &leader, sizeof leader), static_cast<ssize_t>(sizeof leader));
    ::close(link[0]);
    ASSERT_GT(leader, 0u);
}

// Whether `pid` has ended (gone, or a zombie nobody reaped yet).
bool gone(pid_t pid) {
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
}

class control_groups_test : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        parent = platform::control_groups::of_this_process("")->base();
        if (parent.empty()) GTEST_SKIP() << "no cgroup2 hierarchy holds this process";
        group = parent + "/ulvo-test-" + std::to_string(::getpid());
        if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a control group under " << parent;
        ASSERT_TRUE(join(group));
    }

    void TearDown() override {
        if (group.empty()) return;
        join(parent);
        remove_groups_below(group);
        ::rmdir(group.c_str());
    }

    static bool join(const std::string& where) { return write_to(where + "/cgroup.procs", "0"); }

    // As systemd marks the group of a unit with Delegate=yes.
    void delegate() const { ASSERT_EQ(::setxattr(group.c_str(), "user.delegate", "1", 1, 0), 0); }

    // A run planting a tree that outlives it, in a group made through `groups`; the tree is ended
    // and nothing of it is left.
    void run_and_end(const platform::control_groups& groups, std::string* planted_group = nullptr) const {
        test_support::temp_dir directory;
        const test_support::processes_ended_in left_behind(directory.path());
        const handle_holder output = capture_file(directory, "out");
        platform::account_credentials self;
        ASSERT_TRUE(platform::find_account("root", self));
        const handle_holder program(::open(ULVO_TEST_CHILD, O_RDONLY | O_CLOEXEC));
        handle_holder tree = process_management::start_process_as_user(
            self, program, child_program, L"child plant two_level", directory.wide(), 0, output.get(), 0,
            {.own_process_group = true, .run_groups = &groups, .max_tasks = 256});
        for (int i = 0; i < 3000 && parse_report(contents_of(output)).values.count("planted") == 0; ++i) ::usleep(10000);
        ASSERT_EQ(parse_report(contents_of(output)).values["planted"], "3") << contents_of(output);
        ASSERT_TRUE(wait_for_end(tree));
        const std::vector<pid_t> planted = test_support::processes_in(directory.path());
        ASSERT_EQ(planted.size(), 3u);
        if (planted_group != nullptr) *planted_group = cgroup_of(planted[0]);
        EXPECT_TRUE(process_management::terminate_process_tree(tree));
        tree.reset();
        EXPECT_EQ(test_support::processes_in(directory.path()), std::vector<pid_t>{});
    }

    std::string parent;
    std::string group;
};

TEST_F(control_groups_test, a_delegated_group_holds_the_service_in_a_leaf_and_each_run_beside_it) {
    delegate();
    const platform::control_groups groups(group, "");
    ASSERT_TRUE(groups.runs_get_groups()) << groups.reason();
    const std::string relative = cgroup_of(::getpid());
    EXPECT_EQ(groups.leaf(), group + "/service");
    EXPECT_EQ(relative.substr(relative.rfind('/')), "/service");
    // The group holds no process and stays a plain domain.
    EXPECT_EQ(test_support::read_bytes(group + "/cgroup.procs"), "");
    EXPECT_EQ(first_line(test_support::read_bytes(group + "/cgroup.type")), "domain");
    // Both sides are false where the host's cgroup2 offers no pids controller (CI's): a lost bound
    // shows there only in scripts/check-unit, which reads the run group's pids.max under systemd.
    EXPECT_EQ(groups.bounds_tasks(), first_line(test_support::read_bytes(group + "/cgroup.subtree_control")) == "pids");

    test_support::log_capture log;
    std::string planted;
    run_and_end(groups, &planted);
    const std::string unit = relative.substr(0, relative.rfind('/'));
    EXPECT_EQ(planted.rfind(unit + "/ulvo-" + std::to_string(::getpid()) + "-", 0), 0u) << planted;
    EXPECT_TRUE(log.texts_starting_with(L"The process").empty());
    // The run's group went with the run.
    EXPECT_EQ(subgroups(group), std::vector<std::string>{"service"});
}

TEST_F(control_groups_test, a_group_not_delegated_is_left_as_it_is_and_runs_are_swept) {
    const platform::control_groups groups(group, "");
    EXPECT_FALSE(groups.runs_get_groups());
    EXPECT_FALSE(groups.owns_group());
    EXPECT_NE(groups.reason().find("was not delegated"), std::string::npos) << groups.reason();
    test_support::log_capture log;
    run_and_end(groups);
    EXPECT_TRUE(log.texts_starting_with(L"The process").empty());
    EXPECT_EQ(subgroups(group), std::vector<std::string>{});
    EXPECT_EQ(first_line(test_support::read_bytes(group + "/cgroup.subtree_control")), "");
    EXPECT_NE(test_support::read_bytes(group + "/cgroup.procs"), "");
}

// A delegated group that is already a thread root (a threaded child, as the kernel allows without
// pids) cannot take the service into a leaf: runs get no group, and nothing is left behind.
TEST_F(control_groups_test, a_thread_root_gives_no_groups_and_runs_are_swept) {
    delegate();
    ASSERT_EQ(::mkdir((group + "/threads").c_str(), 0755), 0);
    ASSERT_TRUE(write_to(group + "/threads/cgroup.type", "threaded"));
    ASSERT_EQ(first_line(test_support::read_bytes(group + "/cgroup.type")), "domain threaded");
    const platform::control_groups groups(group, "");
    EXPECT_FALSE(groups.runs_get_groups());
    EXPECT_TRUE(groups.owns_group());
    EXPECT_NE(groups.reason().find("Operation not supported"), std::string::npos) << groups.reason();
    EXPECT_EQ(subgroups(group), std::vector<std::string>{"threads"});
    run_and_end(groups);
}

// A run group that cannot be made, or cannot take the child, leaves the run to the sweep: a
// warning names why, and the run completes and ends its tree.
TEST_F(control_groups_test, a_run_group_that_cannot_be_used_leaves_the_run_to_the_sweep) {
    struct row {
        const char* what;
        const char* warned;
    };
    const row rows[] = {{"no group can be made", "cannot be made: Resource temporarily unavailable"},
                        {"the group cannot take the child", "cannot take the process: cgroup.procs: Operation not supported"}};
    delegate();
    const platform::control_groups groups(group, "");
    ASSERT_TRUE(groups.runs_get_groups()) << groups.reason();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (std::string(r.what) == "no group can be made") {
            ASSERT_TRUE(write_to(group + "/cgroup.max.descendants", "1"));
        } else {
            ASSERT_TRUE(write_to(group + "/cgroup.max.descendants", "max"));
            // The service leaves its leaf and the group becomes a thread root: a new group below it
            // takes no process.
            ASSERT_TRUE(join(group));
            ASSERT_EQ(::mkdir((group + "/threads").c_str(), 0755), 0);
            ASSERT_TRUE(write_to(group + "/threads/cgroup.type", "threaded"));
        }
        test_support::log_capture log;
        run_and_end(groups);
        std::vector<std::wstring> warned;
        for (const cpplogger::message& m : log.messages()) {
            if (m.level == cpplogger::log_level::warn) warned.push_back(m.text);
        }
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_NE(warned[0].find(string_conversion::utf8_to_wide(r.warned)), std::wstring::npos)
            << string_conversion::wide_to_utf8(warned[0]);
    }
}

// What an earlier instance left in its group, in groups of any number and however many processes
// they hold, is ended and removed when the next instance is made.
TEST_F(control_groups_test, what_an_earlier_instance_left_in_its_own_group_ends_when_the_next_is_made) {
    delegate();
    for (const char* name : {"ulvo-1-7", "ulvo-999999-1", "ulvo-1-1-3"}) {
        ASSERT_EQ(::mkdir((group + "/" + name).c_str(), 0755), 0);
    }
    const std::vector<pid_t> left = sleepers_in(group + "/ulvo-1-7", 3);
    ASSERT_EQ(left.size(), 3u);
    const platform::control_groups groups(group, "");
    EXPECT_EQ(groups.leftover_groups_ended(), 3u);
    EXPECT_EQ(groups.leftover_groups_left(), 0u);
    for (const pid_t pid : left) EXPECT_TRUE(ended(pid)) << pid;
    EXPECT_EQ(subgroups(group), std::vector<std::string>{"service"});
}

using test_support::start_time_of;

// Groups planted in the root group and the processes the test started there, ended and removed on
// every exit.
struct planted_in_root {
    std::vector<std::string> groups;
    std::vector<pid_t> processes;
    ~planted_in_root() {
        for (const std::string& group : groups) {
            write_to(group + "/cgroup.kill", "1");
            for (int i = 0; i < 500 && ::rmdir(group.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(10000);
        }
        // A child reaped already is passed over: its number may be another process's now.
        for (const pid_t pid : processes) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The hierarchy's root group is shared: a run group there is an earlier instance's leftover only
// when the process it is named after no longer runs, its pid free or another process's now (a
// start time other than the name's). The groups of a live process are left as they are.
TEST_F(control_groups_test, in_the_root_group_only_groups_whose_maker_no_longer_runs_are_ended) {
    if (::access((parent + "/cgroup.type").c_str(), F_OK) == 0) GTEST_SKIP() << parent << " is not the root group";
    ASSERT_TRUE(join(parent));
    planted_in_root planted;
    // A process that has a pid now: groups named with its pid and another start time were made by
    // an earlier process that had the number.
    planted.processes = sleepers_in(parent, 1);
    ASSERT_EQ(planted.processes.size(), 1u);
    const std::string holder = std::to_string(planted.processes[0]);
    const std::uint64_t holder_start = start_time_of(planted.processes[0]);
    const std::string self = std::to_string(::getpid());
    const std::uint64_t self_start = start_time_of(::getpid());
    ASSERT_GT(holder_start, 1u);
    ASSERT_GT(self_start, 1u);
    struct row {
        std::string name;
        bool ended;
    };
    const row rows[] = {
        {"ulvo-" + holder + "-" + std::to_string(holder_start - 1) + "-1", true},  // its pid another's now
        {"ulvo-" + self + "-" + std::to_string(self_start - 1) + "-1", true},      // its pid this process's now
        {"ulvo-999999-" + std::to_string(holder_start) + "-1", true},              // its pid free
        {"ulvo-" + self + "-1", true},                                              // older form, its pid this one's
        {"ulvo-" + holder + "-" + std::to_string(holder_start) + "-1", false},     // a live process's
        {"ulvo-" + self + "-" + std::to_string(self_start) + "-1", false},         // this process's own
        {"ulvo-1-" + self, false},                                                  // older form, pid 1 runs
    };
    std::vector<pid_t> inside;
    for (const row& r : rows) {
        const std::string path = parent + "/" + r.name;
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        planted.groups.push_back(path);
        const std::vector<pid_t> sleeper = sleepers_in(path, 1);
        ASSERT_EQ(sleeper.size(), 1u);
        planted.processes.push_back(sleeper[0]);
        inside.push_back(sleeper[0]);
    }

    // The root group is shared: a service another test starts meanwhile may end these leftovers
    // first, and this instance may end that test's, so its count says nothing here; each group's
    // fate does.
    const platform::control_groups groups(parent, "");
    // A child that has not ended (a zombie has) shows no change to waitpid.
    const auto runs = [](pid_t child) { return ::waitpid(child, nullptr, WNOHANG) == 0; };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(!std::filesystem::exists(parent + "/" + rows[i].name), rows[i].ended);
        if (rows[i].ended) {
            EXPECT_TRUE(ended(inside[i]));
        } else {
            EXPECT_TRUE(runs(inside[i]));
        }
    }
    EXPECT_TRUE(runs(planted.processes[0])) << "the process that has the pid now was ended";
    // The name this process's own group took makes the next number.
    platform::run_group run;
    std::string why;
    ASSERT_TRUE(groups.make_run_group(0, run, why)) << why;
    EXPECT_EQ(run.path(), parent + "/ulvo-" + self + "-" + std::to_string(self_start) + "-2");
}

// Where runs are swept, a service that is killed leaves its runs' records: the next instance ends
// what still runs of a recorded run, in the session its tree cannot leave (the top of the planted
// tree tried setsid), and nothing of a session the run never made.
TEST_F(control_groups_test, a_killed_services_swept_run_ends_when_the_next_is_made) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in left_behind(directory.path());
    const std::string runs = directory / "runs";
    const handle_holder output = capture_file(directory, "out");
    // The earlier instance: a run swept (its group is not delegated), then killed.
    child_ended service;
    std::uint32_t leader = 0;
    start_service_with_a_run(group, runs, {"child", "plant", "two_level", "stay"}, directory.path(), output.fd(),
                             service, leader);
    if (HasFatalFailure()) return;
    child_ended foreign;
    foreign.pid = ::fork();
    if (foreign.pid == 0) {
        ::setsid();
        for (;;) ::pause();
    }
    for (int i = 0; i < 3000 && parse_report(contents_of(output)).values.count("planted") == 0; ++i) ::usleep(10000);
    ASSERT_EQ(parse_report(contents_of(output)).values["planted"], "3") << contents_of(output);
    const std::vector<pid_t> left = test_support::processes_in(directory.path());
    ASSERT_EQ(left.size(), 4u);
    for (const pid_t pid : left) EXPECT_EQ(::getsid(pid), static_cast<pid_t>(leader)) << pid;
    EXPECT_TRUE(test_support::exists(runs + "/" + std::to_string(leader)));
    ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(service.pid, nullptr, 0), service.pid);
    service.pid = -1;
    for (const pid_t pid : left) EXPECT_EQ(::kill(pid, 0), 0) << pid;

    const platform::control_groups next(group, runs);
    EXPECT_EQ(next.leftover_processes_ended(), 4u);
    const auto all_gone = [&] { return std::all_of(left.begin(), left.end(), [](pid_t pid) { return gone(pid); }); };
    for (int i = 0; i < 500 && !all_gone(); ++i) ::usleep(10000);
    for (const pid_t pid : left) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(std::filesystem::is_empty(runs));
    EXPECT_FALSE(gone(foreign.pid));
}

// A record whose leader's pid now leads a session started by someone else (the number reused
// after the recorded session ended) ends nothing of it.
TEST(swept_run_records, a_session_that_reused_the_leaders_number_is_left_alone) {
    test_support::temp_dir directory;
    const std::string runs = directory / "runs";
    ASSERT_EQ(::mkdir(runs.c_str(), 0700), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::setsid();
        for (;;) ::pause();
    }
    std::string boot = test_support::read_bytes("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of('\n') + 1);
    for (int i = 0; i < 500 && ::getsid(other) != other; ++i) ::usleep(10000);
    ASSERT_EQ(::getsid(other), other);
    // Recorded as started at the first tick after boot: before the process that has the pid now.
    std::ofstream(runs + "/" + std::to_string(other)) << "1 " << ::geteuid() << ' ' << boot << '\n';

    const platform::control_groups next("", runs);
    EXPECT_EQ(next.leftover_processes_ended(), 0u);
    EXPECT_EQ(::kill(other, 0), 0);
    EXPECT_TRUE(std::filesystem::is_empty(runs));
    ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
}

// This boot's id, as records hold it.
std::string boot_id() {
    std::string boot = test_support::read_bytes("/proc/sys/kernel/random/boot_id");
    boot.erase(boot.find_last_not_of('\n') + 1);
    return boot;
}

// How many seccomp filters this process carries.
unsigned own_filters() {
    const std::string status = test_support::read_bytes("/proc/self/status");
    const std::size_t at = status.find("\nSeccomp_filters:");
    return at == std::string::npos ? 0u : static_cast<unsigned>(std::stoul(status.substr(at + 17)));
}

// What the sweep tells a process by, for a failure's message: its session, parent, start time,
// real user and seccomp filters, one process a line.
std::string described(const std::vector<pid_t>& pids) {
    std::ostringstream text;
    for (const pid_t pid : pids) {
        const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
        const std::string status = test_support::read_bytes("/proc/" + std::to_string(pid) + "/status");
        const auto line_of = [&status](const char* key) {
            const std::size_t at = status.find(std::string("\n") + key);
            return at == std::string::npos ? std::string("-") : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
        };
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state, parent, group, session;
        fields >> state >> parent >> group >> session;
        text << pid << ": state " << state << ", parent " << parent << ", session " << session << ", started "
             << test_support::start_time_of(pid) << ", " << line_of("Uid:") << ", " << line_of("Seccomp_filters:")
             << '\n';
    }
    return text.str();
}

// A look through /proc lists pids in order, while the kernel hands them out in a cycle: what
// started during a look is found by the numbers handed out since it began, and by the test's own
// survey alike.
TEST(swept_run_records, a_look_finds_what_started_during_it_by_the_numbers_handed_out_since) {
    test_support::temp_dir directory;
    const test_support::processes_ended_in children(directory.path());
    const int proc = ::open("/proc", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    const pid_t since = platform::details::last_pid_handed_out(proc);
    ASSERT_GT(since, 0);
    std::vector<pid_t> started;
    for (int i = 0; i < 3; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (::chdir(directory.path().c_str()) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        started.push_back(child);
    }
    std::vector<pid_t> visited;
    platform::details::visit_pids_handed_out_since(proc, since, [&](pid_t pid) { visited.push_back(pid); });
    for (const pid_t child : started) {
        EXPECT_NE(std::find(visited.begin(), visited.end(), child), visited.end()) << child;
    }
    EXPECT_EQ(std::find(visited.begin(), visited.end(), since), visited.end());
    std::vector<pid_t> none;
    platform::details::visit_pids_handed_out_since(proc, -1, [&](pid_t pid) { none.push_back(pid); });
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(test_support::holds_within(std::chrono::seconds(60), [&] {
        return test_support::processes_in(directory.path()).size() == started.size();
    }));
    for (const pid_t child : started) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(proc);
}

// Where runs are swept, a tree that keeps daemonizing (each of its processes tries setsid and
// starts the next below a double fork) before and after the service is killed is ended whole by
// the next start, what it started after the kill included; a session of the same account started
// after the kill runs on. Where each look at /proc takes longer than a process of the tree lives,
// only the run's process groups, signalled whole through the leader that stays in its group, stop
// what the look did not see; and however long the looks take, the sweep ends the tree.
TEST(swept_run_records, a_tree_that_keeps_daemonizing_ends_at_the_next_start) {
    struct row {
        const char* what;
        bool leader_stays;
        std::function<void(unsigned)> look;
    };
    const row rows[] = {
        {"each look as quick as the machine makes it", false, {}},
        {"each look slower than a process of the tree lives, the first longer than ten seconds", true,
         [](unsigned looks_before) {
             std::this_thread::sleep_for(looks_before == 0 ? std::chrono::milliseconds(10500) : std::chrono::seconds(1));
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::temp_dir directory;
        const test_support::processes_ended_in planted(directory.path());
        const std::string runs = directory / "runs";
        const handle_holder output = capture_file(directory, "out");
        child_ended service;
        std::uint32_t leader = 0;
        std::vector<std::string> arguments = {"child", "daemonize", "3"};
        if (r.leader_stays) arguments.push_back("stay");
        start_service_with_a_run("", runs, std::move(arguments), directory.path(), output.fd(), service, leader);
        if (HasFatalFailure()) return;
        for (int i = 0; i < 3000 && parse_report(contents_of(output)).values.count("walkers") == 0; ++i) ::usleep(10000);
        ASSERT_EQ(parse_report(contents_of(output)).values["walkers"], "3") << contents_of(output);
        EXPECT_TRUE(test_support::exists(runs + "/" + std::to_string(leader)));
        // The tree goes on daemonizing while the service runs, then the service is killed.
        ::usleep(300000);
        ASSERT_EQ(::kill(service.pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(service.pid, nullptr, 0), service.pid);
        service.pid = -1;

        // Until every process of the tree (but a leader that stays) is one it started after the kill.
        const std::uint64_t killed = test_support::ticks_since_boot();
        const auto all_started_after_the_kill = [&] {
            return test_support::all_started_after(killed, [&] {
                std::vector<pid_t> found = test_support::processes_in(directory.path());
                std::erase(found, static_cast<pid_t>(leader));
                return found;
            });
        };
        ASSERT_TRUE(test_support::holds_within(std::chrono::seconds(60), all_started_after_the_kill));
        child_ended bystander;
        bystander.pid = ::fork();
        if (bystander.pid == 0) {
            ::setsid();
            for (;;) ::pause();
        }
        for (int i = 0; i < 500 && ::getsid(bystander.pid) != bystander.pid; ++i) ::usleep(10000);
        ASSERT_EQ(::getsid(bystander.pid), bystander.pid);

        // The next start, on a thread of its own: a sweep that never ends fails the test, which
        // then ends the tree itself.
        platform::details::set_sweep_look_hook(r.look);
        std::atomic<bool> made{false};
        unsigned ended = 0;
        std::thread next([&] {
            ended = platform::control_groups("", runs).leftover_processes_ended();
            made = true;
        });
        EXPECT_TRUE(test_support::holds_within(std::chrono::seconds(120), [&] { return made.load(); }))
            << "the sweep did not end";
        if (!made) test_support::end_processes_in(directory.path());
        next.join();
        platform::details::set_sweep_look_hook({});
        test_support::holds_within(std::chrono::seconds(30), [&] { return test_support::processes_in(directory.path()).empty(); });
        const std::vector<pid_t> left = test_support::processes_in(directory.path());
        EXPECT_EQ(left, std::vector<pid_t>{}) << "recorded run: leader " << leader << ", killed at " << killed << "\n"
                                              << described(left);
        EXPECT_GT(ended, 0u);
        EXPECT_TRUE(std::filesystem::is_empty(runs));
        EXPECT_EQ(::waitpid(bystander.pid, nullptr, WNOHANG), 0) << "the bystander was ended";
    }
}

// A recorded session whose number another party took once the run's session had ended: a process
// of it that started after the service's last sign of life is left alone, unless it carries the
// filters the run's processes carry; one that started before it is the run's, and so is any where
// the record holds no last sign of life (a record of an earlier version). Another instance's run
// carries the same filters: where the record names the run's control group, which no process of
// the run can leave, a process in another group is left alone, whenever it started.
TEST(swept_run_records, what_started_after_the_services_last_sign_of_life_is_the_runs_only_with_its_filters) {
    enum class last_seen { before_it_started, after_it_started, not_recorded };
    enum class group { not_recorded, the_members, another };
    struct row {
        const char* what;
        last_seen seen;
        bool filtered;
        group recorded;
        bool ended;
    };
    const row rows[] = {
        {"started after the last sign of life", last_seen::before_it_started, false, group::not_recorded, false},
        {"started after it, with the run's filters", last_seen::before_it_started, true, group::not_recorded, true},
        {"started before it", last_seen::after_it_started, false, group::not_recorded, true},
        {"no last sign of life recorded", last_seen::not_recorded, false, group::not_recorded, true},
        {"started after it, with the run's filters, in the run's group", last_seen::before_it_started, true,
         group::the_members, true},
        {"started after it, with the filter of another instance's run, in that run's group",
         last_seen::before_it_started, true, group::another, false},
        {"started before it, in another instance's group", last_seen::after_it_started, false, group::another, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        test_support::temp_dir directory;
        const test_support::processes_ended_in planted(directory.path());
        const std::string runs = directory / "runs";
        ASSERT_EQ(::mkdir(runs.c_str(), 0700), 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        // The session's leader starts the member and ends: the number is held by the member alone.
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setsid();
            if (::fork() == 0) {
                if (r.filtered) {
                    sock_filter allow[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
                    const sock_fprog program{1, allow};
                    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                        ::_exit(1);
                    }
                }
                const pid_t self = ::getpid();
                if (::chdir(directory.path().c_str()) != 0 || ::write(ready[1], &self, sizeof self) != sizeof self) {
                    ::_exit(1);
                }
                for (;;) ::pause();
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        pid_t member = 0;
        const bool started = ::read(ready[0], &member, sizeof member) == sizeof member;
        ::close(ready[0]);
        ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
        ASSERT_TRUE(started);
        ASSERT_EQ(::getsid(member), leader);
        const std::uint64_t member_start = start_time_of(member);
        ASSERT_GT(member_start, 1u);
        // Recorded as started at the first tick after boot, long before the member.
        std::ofstream record(runs + "/" + std::to_string(leader));
        record << "1 " << ::geteuid() << ' ' << boot_id();
        if (r.seen != last_seen::not_recorded) {
            // A second or more apart: the service may have lived on that long after writing it.
            const auto apart = static_cast<std::uint64_t>(3 * ::sysconf(_SC_CLK_TCK));
            const std::uint64_t seen = r.seen == last_seen::before_it_started ? member_start - apart : member_start + apart;
            record << ' ' << own_filters() + 1 << ' ' << std::setw(20) << std::setfill('0') << seen;
        }
        record << '\n';
        if (r.recorded != group::not_recorded) {
            const std::string members = cgroup_of(member);
            ASSERT_FALSE(members.empty());
            record << "group " << (r.recorded == group::the_members ? members : members + "/ulvo-second") << '\n';
        }
        record.close();

        const platform::control_groups next("", runs);
        for (int i = 0; i < 500 && r.ended && !gone(member); ++i) ::usleep(10000);
        EXPECT_EQ(gone(member), r.ended);
        EXPECT_EQ(next.leftover_processes_ended(), r.ended ? 1u : 0u);
        EXPECT_TRUE(std::filesystem::is_empty(runs));
    }
}

}  // namespace
