// The worker runs under the worker account (needs root and the account the test fixture makes).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
    EXPECT_EQ(seen_value("cwd"), dir / "install");
}

}  // namespace
