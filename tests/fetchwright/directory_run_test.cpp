// The real worker over a directory source, as the manager starts it.
#include <gtest/gtest.h>

#include "directory_run_fixture.h"

namespace {

using worker_test::directory_run;

TEST_F(directory_run, the_manager_accepts_a_whole_run) {
    const auto manager = start(L"directory source");
    ASSERT_EQ(manager->wait_for_completion(caller_stop), updater::fetchwright_completion::update_ready);
    EXPECT_EQ(manager->get_update_information(),
              (updater::fetchwright_result{.release_date = L"2021-07-04T10:00:00Z",
                                           .package_path = dir.wide("dest/bases_1.2.3_x.bin"),
                                           .utility_path = dir.wide("utils/updater_util.exe"),
                                           .version = L"1.2.3"}));
    EXPECT_EQ(worker_test::entries_of(dir / "dest"),
              (std::vector<std::string>{"bases_1.2.3_x.bin", "info.txt", "info2.txt"}));
    EXPECT_EQ(worker_test::entries_of(dir / "utils"), std::vector<std::string>{"updater_util.exe"});
}

}  // namespace
