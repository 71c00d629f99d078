// The service on a configuration directory whose disk fills: every change fails with a clear
// error and changes nothing, the service goes on serving, every task ends, and what could not be
// written is written once there is space again.
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/full_disk.h"
#include "update_run_fixture.h"

namespace {

using namespace management::updates;
using service_test::fake_run;

class full_disk_service : public service_test::update_run_fixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "configs");
        disk = std::make_unique<test_support::full_disk>(dir / "configs");
        std::cout << "[ full disk ] " << disk->describe() << std::endl;
        RecordProperty("full_disk", disk->describe());
        update_run_fixture::SetUp();
    }

    void TearDown() override {
        update_run_fixture::TearDown();
        disk.reset();
    }

    std::string database_path() const override { return dir / "configs/ulvo_config.sqlite3"; }

    std::string full_text() const { return "the disk of " + (dir / "configs") + " is full"; }

    // The call fails with the full disk's text.
    void expect_full(const char* what, const std::function<void()>& call) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "passed on a full disk";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), full_text());
        }
    }

    std::string row_state(std::int64_t task_id) {
        return test_support::raw_db(database_path())
            .value("select task_state from update_management_task_info where id=" + std::to_string(task_id) + ";");
    }

    // A fake run whose worker makes SQLite's writes fail once it has placed its files (the
    // injection in either form: the task's own staging files go before its final write, and
    // would give a filled tmpfs room again).
    fake_run failing_writes(fake_run run) {
        run.before_report = [this](const std::string&) { disk->fail_sqlite_writes(true); };
        return run;
    }

    // The disk fills once the update's copies are in place, just before its rows are written.
    void fill_before_the_commit() {
        step_hook = [this](const std::wstring& step) {
            if (step == L"renamed") disk->fill();
        };
    }

    std::unique_ptr<test_support::full_disk> disk;
};

TEST_F(full_disk_service, changing_commands_fail_clearly_and_succeed_once_space_is_back) {
    ASSERT_EQ(run_task(new_version("1.0.1", "a.pkg")), task_state_t::completed);
    ASSERT_EQ(run_task(new_version("1.0.2", "b.pkg")), task_state_t::completed);
    update_settings_t settings = service->get_update_settings();
    field::max_task_info_storage_time_days(settings) += 1;
    const schedule_item_t item{0, L"0 3 * * *", L"nightly", L"default", false};
    // The package tables only.
    const auto tables = [this] {
        service_test::snapshot s = take_snapshot();
        s.files.clear();
        return s;
    };
    const service_test::snapshot tables_before = tables();

    disk->fill();
    expect_full("new_update_job", [&] { service->start_update_task(); });
    expect_full("set_update_parameters", [&] { service->set_update_settings(settings); });
    expect_full("set_update_schedule", [&] { service->create_schedule_item(item); });
    expect_full("new_update_rollback_job", [&] { service->start_update_version_change_task(1); });
    EXPECT_EQ(service->get_update_packages_list().size(), 2u);
    EXPECT_EQ(service->list_tasks().size(), 2u);
    EXPECT_EQ(tables(), tables_before);

    disk->free_space();
    workers.push(new_version("1.0.3", "c.pkg"));
    EXPECT_EQ(wait_until_final(service->start_update_task()), task_state_t::completed);
    service->set_update_settings(settings);
    EXPECT_EQ(field::max_task_info_storage_time_days(service->get_update_settings()),
              field::max_task_info_storage_time_days(settings));
    service->create_schedule_item(item);
    EXPECT_EQ(service->list_schedule_items(), std::vector<std::wstring>{L"nightly"});
    EXPECT_EQ(wait_until_final(service->start_update_version_change_task(1)), task_state_t::completed);
    EXPECT_EQ(service->get_current_update_id(), 1);
}

TEST_F(full_disk_service, an_update_whose_commit_meets_the_full_disk_fails_and_publishes_nothing) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const service_test::snapshot before = take_snapshot();

    fill_before_the_commit();
    EXPECT_EQ(run_task(new_version("1.0.2", "new.pkg")), task_state_t::failed);
    const std::int64_t failed_task = last_task;
    EXPECT_EQ(take_snapshot(), before);
    EXPECT_EQ(service->get_current_update_id(), 1);
    EXPECT_TRUE(staging_is_empty());
    expect_no_stray_file();

    step_hook = nullptr;
    disk->free_space();
    EXPECT_EQ(run_task(new_version("1.0.3")), task_state_t::completed);
    EXPECT_EQ(row_state(failed_task), "4");  // written at the next task's end
}

TEST_F(full_disk_service, a_final_state_that_cannot_be_written_is_answered_from_memory_until_written) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    // An up-to-date answer, given once SQLite's writes fail.
    fake_run up_to_date = failing_writes(new_version("1.0.1"));
    up_to_date.completion = updater::fetchwright_completion::up_to_date;
    EXPECT_EQ(run_task(up_to_date), task_state_t::completed);
    const std::int64_t task = last_task;
    EXPECT_EQ(row_state(task), "1");
    EXPECT_GT(field::task_finish_time(service->get_task_info(task)), 0);
    service->cancel_task(task);  // ended: nothing to cancel

    disk->fail_sqlite_writes(false);
    EXPECT_EQ(run_task(new_version("1.0.2")), task_state_t::completed);
    EXPECT_EQ(row_state(task), "2");
    EXPECT_EQ(service->get_task_state(task), task_state_t::completed);
}

TEST_F(full_disk_service, a_start_on_a_full_disk_serves_and_settles_the_tasks_left_running) {
    ASSERT_EQ(run_task(new_version("1.0.1")), task_state_t::completed);
    const std::string published = test_support::read_bytes(dir / "bases/0/info2.txt");
    test_support::raw_db(database_path())
        .must("insert into update_management_task_info (task_state,task_start_time,task_finish_time,task_type) "
              "values (1,5,0,0);");
    const std::int64_t left = service->list_tasks().back();
    service.reset();
    storage.reset();  // first: closing cuts the store's log back, which would free space again
    disk->fill();

    open_storage();
    restart();
    EXPECT_EQ(service->get_task_state(left), task_state_t::canceled);
    EXPECT_EQ(row_state(left), "1");
    EXPECT_EQ(service->get_current_update_id(), 1);
    EXPECT_EQ(test_support::read_bytes(dir / "bases/0/info2.txt"), published);

    disk->free_space();
    EXPECT_EQ(run_task(new_version("1.0.2")), task_state_t::completed);
    EXPECT_EQ(row_state(left), "3");
}

}  // namespace
