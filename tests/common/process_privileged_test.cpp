// A child started under the worker account (needs root and the account the test fixture makes).
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/process_management.h"
#include "platform/process.h"
#include "process_test_support.h"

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

}  // namespace
