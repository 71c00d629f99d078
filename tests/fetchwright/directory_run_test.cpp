// The real worker over a directory source, as the manager starts it.
#include <filesystem>

#include <gtest/gtest.h>

#include "directory_run_fixture.h"
#include "error_lib/application_exception.h"
#include "updater_lib/release_date_rows.h"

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

// A source's date that no field can hold ends the run as any date that is not one does: the
// manager gets the refusal naming the date, and the worker neither logs a fatal error nor packs
// its logs into an archive.
TEST_F(directory_run, a_date_beyond_every_fields_range_ends_the_run_with_its_refusal) {
    for (const release_date_rows::beyond_range_row& r : release_date_rows::beyond_range_rows()) {
        SCOPED_TRACE(r.text);
        test_support::write_bytes(dir / "source/info2.txt", "antimalware\n" + r.text + "\n" +
                                                                 worker_test::package_name + "\n" + worker_test::utility_name);
        const auto manager = start(L"directory source");
        try {
            manager->wait_for_completion(caller_stop);
            ADD_FAILURE() << "no exception";
        } catch (const common::application_exception& e) {
            EXPECT_EQ(e.code().value(), 5388);
            EXPECT_STREQ(e.what(),
                         ("Cannot parse release date. The information file names the release date \"" + r.text + "\".").c_str());
        }
        EXPECT_EQ(manager->get_state(), updater::fetchwright_state::failed);
        EXPECT_TRUE(worker_test::entries_of(dir / "dest").empty());
    }
    EXPECT_TRUE(log_lines_at("FATAL").empty()) << log_text();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "logs")) {
        EXPECT_NE(entry.path().extension(), ".zip") << entry.path();
    }
}

}  // namespace
