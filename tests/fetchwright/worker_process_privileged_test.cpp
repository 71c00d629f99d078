// The worker's entry started by the manager under the worker account (needs root and the account
// the test fixture makes).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "error_lib/application_exception.h"
#include "platform/process.h"
#include "worker_process_fixture.h"

namespace {

class worker_process_as_worker_account : public worker_test::worker_process_fixture {};

TEST_F(worker_process_as_worker_account, reports_as_the_service_expects) {
    const char* name = std::getenv("ULVO_TEST_ACCOUNT");
    if (::geteuid() != 0 || name == nullptr) GTEST_SKIP() << "needs root and the test account";
    write_worker_registry(name);
    // The worker may pass through the test directory, write its log and its files, and wait on the
    // stop event.
    ::chmod(dir.path().c_str(), 0711);
    for (const char* writable : {"dest", "utils", "logs"}) ::chmod((dir / writable).c_str(), 0777);
    ::chmod((dir / "run").c_str(), 0711);
    ::chmod((dir / "run/events").c_str(), 0711);
    for (const auto& fifo : std::filesystem::directory_iterator(dir / "run/events")) ::chmod(fifo.path().c_str(), 0666);

    auto manager = start(L"ready");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
    EXPECT_EQ(std::get<3>(manager->get_update_information()), L"03bb");
    struct stat package {};
    ASSERT_EQ(::stat((dir / "dest/package_1.2_x.bin").c_str(), &package), 0);
    platform::account_credentials account;
    ASSERT_TRUE(platform::find_account(name, account));
    EXPECT_EQ(package.st_uid, account.uid);

    manager = start(L"missing");
    EXPECT_THROW(manager->wait_for_completion(caller_stop), common::application_exception);
}

}  // namespace
