// The real worker over a directory source, started by the manager under the worker account
// (needs root and the account the test fixture makes).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "directory_run_fixture.h"
#include "error_lib/application_exception.h"
#include "support/test_account.h"

namespace {

using worker_test::directory_run;

TEST_F(directory_run, a_source_only_root_can_read_fails_as_the_worker_account) {
    const auto account = test_support::test_account();
    if (!account) GTEST_SKIP() << "needs root and the test account";
    use_account(account->name);
    open_to_worker_account();
    ::chmod((dir / "source").c_str(), 0700);

    const auto manager = start(L"directory source");
    try {
        manager->wait_for_completion(caller_stop);
        ADD_FAILURE() << "no exception";
    } catch (const common::application_exception& e) {
        EXPECT_EQ(e.code().value(), 5);  // access denied, reported by the worker
    }
    EXPECT_EQ(manager->get_state(), updater::fetchwright_state::failed);
    EXPECT_EQ(worker_test::entries_of(dir / "dest"), std::vector<std::string>{});
}

}  // namespace
