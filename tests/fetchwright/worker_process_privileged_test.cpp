// The worker's entry started by the manager under the worker account (needs root and the account
// the test fixture makes).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "support/test_account.h"
#include "worker_process_fixture.h"

namespace {

class worker_process_as_worker_account : public worker_test::worker_process_fixture {};

TEST_F(worker_process_as_worker_account, reports_as_the_service_expects) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    write_worker_registry(account->name);
    open_to_worker_account();

    auto manager = start(L"ready");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
    EXPECT_EQ(manager->get_update_information().version, L"03bb");
    struct stat package {};
    ASSERT_EQ(::stat((dir / "dest/package_1.2_x.bin").c_str(), &package), 0);
    EXPECT_EQ(package.st_uid, account->uid);

    manager = start(L"missing");
    EXPECT_THROW(manager->wait_for_completion(caller_stop), common::application_exception);
}

}  // namespace
