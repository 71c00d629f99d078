// The worker runs under the worker account (needs root and the account the test fixture makes).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "platform/control_groups.h"
#include "platform/process.h"
#include "manager_fixture.h"
#include "support/test_account.h"

namespace {

class fetchwright_manager_as_worker_account : public manager_test::manager_fixture {};

TEST_F(fetchwright_manager_as_worker_account, the_worker_runs_as_the_worker_account) {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) GTEST_SKIP() << "needs root and the test account";
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(name, account)) << name;
    write_registry("\"WorkerAccount\"=\"" + std::string(name) + "\"\n");
    // The worker may pass through the test directory and write its record into the destination.
    ::chmod(dir.path().c_str(), 0711);
    ::chmod((dir / "dest").c_str(), 0777);

    const auto manager = start(L"up_to_date");
    EXPECT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::up_to_date);
    EXPECT_EQ(seen_value("uid"), std::to_string(account.uid));
    EXPECT_EQ(seen_value("fds"), "0 1 2");
    // A run is held to its bound: its group's pids.max, or else room of 256 above what the
    // account runs (little or nothing here).
    if (!own_groups()->bounds_tasks()) {
        EXPECT_GE(std::stol(seen_value("nproc")), 256);
        EXPECT_LT(std::stol(seen_value("nproc")), 300);
    }
    EXPECT_EQ(seen_value("cwd"), dir / "install");
}

// Whether the process is gone; a zombie nobody has reaped yet counts as gone.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    const std::string stat = test_support::read_bytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// A process the worker started that left its group and session still ends with the run.
TEST_F(fetchwright_manager_as_worker_account, a_process_that_left_the_workers_group_ends_with_the_run) {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) GTEST_SKIP() << "needs root and the test account";
    write_registry("\"WorkerAccount\"=\"" + std::string(name) + "\"\n");
    ::chmod(dir.path().c_str(), 0711);
    ::chmod((dir / "dest").c_str(), 0777);

    const auto manager = start(L"escaped_sleeper");
    EXPECT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::up_to_date);
    const std::string sleeper = test_support::read_bytes(dir / "dest/sleeper.pid");
    ASSERT_FALSE(sleeper.empty());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!process_gone(static_cast<pid_t>(std::stol(sleeper))) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(sleeper))));
}

// More of the worker account's processes than a run may have do not fail the run: the bound is
// the run's, above what the account runs.
TEST_F(fetchwright_manager_as_worker_account, a_crowd_of_the_accounts_processes_fails_no_run) {
    const auto account = test_support::test_account();
    if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and the test account";
    write_registry("\"WorkerAccount\"=\"" + account->name + "\"\n");
    ::chmod(dir.path().c_str(), 0711);
    ::chmod((dir / "dest").c_str(), 0777);
    const test_support::sleeper_crowd crowd(*account, 300);
    ASSERT_EQ(crowd.pids.size(), 300u);
    const auto manager = start(L"two_level_tree");
    EXPECT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::up_to_date);
    if (!own_groups()->bounds_tasks()) {
        EXPECT_GE(std::stol(seen_value("nproc")), 300 + 256);
    }
    for (const pid_t pid : crowd.pids) EXPECT_FALSE(process_gone(pid));
}

// Where no room is left under the limit this process may set, the run is refused with a text that
// names the account, what it runs and the limit.
TEST_F(fetchwright_manager_as_worker_account, a_run_with_no_room_left_is_refused_naming_the_account) {
    const auto account = test_support::test_account();
    if (::geteuid() != 0 || !account) GTEST_SKIP() << "needs root and the test account";
    if (own_groups()->bounds_tasks()) GTEST_SKIP() << "the run's group bounds it";
    write_registry("\"WorkerAccount\"=\"" + account->name + "\"\n");
    const test_support::sleeper_crowd crowd(*account, 20);
    ASSERT_EQ(crowd.pids.size(), 20u);
    // This test's process only (each test runs in a process of its own): a hard limit below the crowd.
    const rlimit low{10, 10};
    ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &low), 0);
    std::string refused;
    try {
        start(L"up_to_date");
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code().value(), 5266);
        refused = e.what();
    }
    // At least the crowd: what other tests of the account left may still be ending.
    const std::string head = "Could not create process. The account " + account->name + " runs ";
    ASSERT_EQ(refused.rfind(head, 0), 0u) << refused;
    EXPECT_GE(std::stol(refused.substr(head.size())), 20);
    EXPECT_NE(refused.find(" processes and threads, and its process limit (RLIMIT_NPROC) here is 10: no room is left "
                           "for the run."),
              std::string::npos)
        << refused;
    EXPECT_EQ(seen(), "");
}

}  // namespace
