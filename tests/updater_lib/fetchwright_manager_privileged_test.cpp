// The worker runs under the worker account (needs root and the account the test fixture makes).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "manager_fixture.h"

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
    // A run is held to a bound on processes, which the account's limit carries.
    EXPECT_EQ(seen_value("nproc"), "256");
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

}  // namespace
