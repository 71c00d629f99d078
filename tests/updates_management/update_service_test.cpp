/*
 * Tests how the update service starts over a real database that the fixture opens, covering
 * default settings and source seeding, refusal of empty dependencies, canceling of leftover tasks,
 * package queries and the process-wide holder. Each test builds services through start(), which
 * passes the fixture's dependencies and config to update_service_impl, and then checks the result
 * through storage reads, raw SQL rows, captured log text and the fixture's written calls. Services
 * built in one test share nothing but the database, except the holder test, whose successful build
 * stays for the process.
 */
#include "updates_management/update_service_impl.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/default_update_server.h"
#include "persistence_lib/storage_exception.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "support/log_capture.h"
#include "updates_management/update_service_lifecycle.h"

namespace {

using namespace management::updates;
using details::update_service_dependencies;
using details::update_service_impl;

class update_service : public service_test::service_fixture {
protected:
    // The base SetUp runs first, so the storage that open_storage creates is in place before any
    // helper or test body reads it.
    void SetUp() override {
        service_fixture::SetUp();
        open_storage();
    }

    // Each call builds a new service over the same database, so two calls in a row check what a
    // second start does with the rows the first one left.
    std::unique_ptr<update_service_impl> start() {
        return std::make_unique<update_service_impl>(present_dependencies(), config());
    }

    std::vector<update_source_parameters_t> stored_sources() {
        return storage->filter_objects(persistence::query_filter<update_source_parameters_t>());
    }

    // Id 0 lets storage assign the key, and the path is built from the version, so "1.0" gives
    // "/srv/bases/0/1.0.pkg", which the package query test compares against.
    std::int64_t add_package(const std::wstring& version) {
        return storage->create(update_package_info_t{0, version, L"/srv/bases/0/" + version + L".pkg", 1000,
                                                     package_status_t::accepted, version});
    }

    // Whole seconds since the epoch, the same unit as the task rows' finish times it bounds.
    static std::int64_t now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }
};

// One start must write one settings row and one source, and the second start must find them and
// add neither, which leaves the single row "3|30|0" and one source.
TEST_F(update_service, a_new_database_gets_default_settings_and_source_once) {
    test_support::log_capture capture;
    start();
    EXPECT_TRUE(capture.contains(L"download_initial_package: false"));
    EXPECT_TRUE(capture.contains(L"store_all_packages_in_the_single_directory: true"));
    start();  // a second start adds nothing

    test_support::raw_db db(database_path());
    EXPECT_EQ(db.rows("select number_of_updates_to_keep, max_task_info_storage_time_days, auto_update_state "
                      "from update_management_settings;"),
              std::vector<std::string>{"3|30|0"});
    const std::vector<update_source_parameters_t> sources = stored_sources();
    ASSERT_EQ(sources.size(), 1u);
    // The expected source takes its id from the stored row, so the equality compares every other
    // field against the defaults.
    const update_source_parameters_t expected{
        field::id(sources[0]),
        update_source_t::https,
        https_downloader_parameters_t{common::default_update_server_host, 43442, L"unknown", 1024, 28800, 1, 5000,
                                      proxy_mode_t::direct_connection, L"", 0, false, L"", L""},
        filesystem_downloader_parameters_t{L""},
        L"default",
        false};
    EXPECT_EQ(sources[0], expected);
}

// Two settings rows are already there before the start, so the start must throw code 5401, write
// an alert line with that event code and text, and create no source.
TEST_F(update_service, two_settings_rows_stop_the_start_with_a_critical_event) {
    storage->create(details::get_default_update_settings());
    storage->create(details::get_default_update_settings());
    EXPECT_EQ(test_support::code_of([this] { start(); }), 5401);
    EXPECT_THAT(written_calls(), testing::Contains(testing::AllOf(testing::StartsWith("alert\t"),
                                                                  testing::HasSubstr("\t0xC2020131\t"),
                                                                  testing::EndsWith("\tInvalid update service settings."))));
    EXPECT_TRUE(stored_sources().empty());
}

// The default source is written again only when the table is empty; once a renamed copy is the
// only row left, a start keeps it and adds nothing.
TEST_F(update_service, the_default_source_comes_back_only_when_no_source_is_left) {
    start();
    storage->remove(persistence::query_filter<update_source_parameters_t>());
    start();
    ASSERT_EQ(stored_sources().size(), 1u);
    EXPECT_EQ(field::alias(stored_sources()[0]), L"default");

    update_source_parameters_t corporate = details::get_default_update_source_parameters();
    field::alias(corporate) = L"corporate";
    storage->create(corporate);
    // Removing the default leaves "corporate" as the only source, so the next start finds a source
    // and must not seed one.
    storage->remove(stored_sources()[0]);
    start();
    ASSERT_EQ(stored_sources().size(), 1u);
    EXPECT_EQ(field::alias(stored_sources()[0]), L"corporate");
}

TEST_F(update_service, an_empty_dependency_or_no_storage_is_refused_before_the_database_is_touched) {
    // Each entry empties exactly one dependency, and the loop starts from a full set each time, so
    // every case checks a single missing member.
    const std::vector<std::function<void(update_service_dependencies&)>> emptied{
        [](update_service_dependencies& d) { d.check_engine = nullptr; },
        [](update_service_dependencies& d) { d.config_changed_notification = nullptr; },
        [](update_service_dependencies& d) { d.fetchwright_manager_factory = nullptr; },
        [](update_service_dependencies& d) { d.is_package_in_use = nullptr; },
        [](update_service_dependencies& d) { d.update_finished_notification = nullptr; },
        [](update_service_dependencies& d) { d.set_iis_virtual_directory = nullptr; },
    };
    for (std::size_t i = 0; i < emptied.size(); ++i) {
        update_service_dependencies d = present_dependencies();
        emptied[i](d);
        // The service is built and dropped inside the lambda; the index in the message tells which
        // dependency failed the check.
        EXPECT_EQ(test_support::code_of([&] { update_service_impl service(d, config()); }), 5413) << "dependency " << i;
    }
    details::update_service_config no_storage = config();
    no_storage.context.storage = nullptr;
    EXPECT_EQ(test_support::code_of([&] { update_service_impl service(present_dependencies(), no_storage); }), 5413);
    // No settings row shows that every refusal came before the constructor wrote anything.
    EXPECT_EQ(storage->count_rows<update_settings_t>(), 0u);
}

// Only the queued and the running row must become canceled, keeping their start time and getting a
// finish time between before and now(); the completed, failed and canceled rows must stay exactly
// as seeded, and the log reports a count of 2.
TEST_F(update_service, tasks_an_earlier_run_left_unfinished_are_canceled_at_start) {
    const task_info_t seeded[] = {
        {0, task_state_t::queued, 0, 0, task_type_t::update},
        {0, task_state_t::running, 100, 0, task_type_t::update},
        {0, task_state_t::completed, 100, 200, task_type_t::update},
        {0, task_state_t::failed, 100, 300, task_type_t::rollback},
        {0, task_state_t::canceled, 100, 150, task_type_t::update},
    };
    std::vector<std::int64_t> ids;
    for (const task_info_t& row : seeded) ids.push_back(storage->create(row));
    // Taken before start, so any finish time the start writes must be at or after it.
    const std::int64_t before = now();

    test_support::log_capture capture;
    start();
    EXPECT_FALSE(capture.texts_starting_with(L"Tasks left queued or running by an earlier run were canceled: 2").empty());

    for (std::size_t i = 0; i < ids.size(); ++i) {
        const task_info_t row = storage->get_item<task_info_t>(ids[i]);
        if (i < 2) {
            EXPECT_EQ(field::task_state(row), task_state_t::canceled);
            EXPECT_EQ(field::task_start_time(row), field::task_start_time(seeded[i]));
            EXPECT_GE(field::task_finish_time(row), before);
            EXPECT_LE(field::task_finish_time(row), now());
        } else {
            EXPECT_EQ(row, (task_info_t{ids[i], field::task_state(seeded[i]), field::task_start_time(seeded[i]),
                                        field::task_finish_time(seeded[i]), field::task_type(seeded[i])}));
        }
    }
}

TEST_F(update_service, package_queries_follow_the_current_package_row) {
    {
        // The inner block drops this service before any package row exists, so the next start sees
        // the rows added below.
        const auto service = start();
        // With no current package row the strict query throws 5410, while the safe one returns 0.
        EXPECT_EQ(test_support::code_of([&] { service->get_current_update_id(); }), 5410);
        EXPECT_EQ(service->get_current_update_id_safe(), 0);
        EXPECT_TRUE(service->get_update_package_ids().empty());
        EXPECT_TRUE(service->get_update_packages_list().empty());
    }
    const std::int64_t first = add_package(L"1.0");
    const std::int64_t second = add_package(L"2.0");
    // The current package row points at the second package, so both id queries must return second.
    const std::int64_t current_row = storage->create(details::internal_current_package_id_t{0, second});

    const auto service = start();
    EXPECT_EQ(service->get_current_update_id(), second);
    EXPECT_EQ(service->get_current_update_id_safe(), second);
    EXPECT_EQ(field::update_version_string(service->get_current_update_info()), L"2.0");
    EXPECT_EQ(service->get_update_package_ids(), (std::vector<std::int64_t>{first, second}));
    EXPECT_EQ(service->get_update_packages_list().size(), 2u);
    EXPECT_EQ(field::package_file_path(service->get_update_package_info(first)), L"/srv/bases/0/1.0.pkg");
    // second + 1 is expected to name no package row, so the lookup throws the storage's not-exist
    // exception.
    EXPECT_THROW(service->get_update_package_info(second + 1), persistence::not_exist_value_exception);

    // Another row took the current row's place behind the service's back: the remembered key
    // names nothing while the table is not empty.
    storage->remove<details::internal_current_package_id_t>(current_row);
    storage->create(details::internal_current_package_id_t{0, first});
    // Both the strict and the safe query now throw 5414, since the key the service remembered is
    // gone while the table still holds a row.
    EXPECT_EQ(test_support::code_of([&] { service->get_current_update_id(); }), 5414);
    EXPECT_EQ(test_support::code_of([&] { service->get_current_update_id_safe(); }), 5414);
}

// The process's holder: this is its only test, since a successful build is kept for the process.
TEST_F(update_service, the_holder_builds_one_service_and_retries_after_a_failure) {
    // A build with no storage throws 5413 and leaves the holder empty, so get_update_service
    // throws 5400; a later good build is kept and a second initialize returns the same service
    // without adding a settings row.
    details::update_service_config no_storage = config();
    no_storage.context.storage = nullptr;
    EXPECT_EQ(test_support::code_of([&] { details::initialize_service_lifecycle(present_dependencies(), no_storage); }),
              5413);
    EXPECT_EQ(test_support::code_of([] { details::get_update_service(); }), 5400);

    details::initialize_service_lifecycle(present_dependencies(), config());
    const std::shared_ptr<update_service_impl> first = details::get_update_service();
    details::initialize_service_lifecycle(present_dependencies(), config());
    EXPECT_EQ(details::get_update_service(), first);
    EXPECT_EQ(storage->count_rows<update_settings_t>(), 1u);

    // After stop_service the holder is empty again, but the shared pointer this test still holds
    // keeps its service usable.
    details::stop_service();
    EXPECT_EQ(test_support::code_of([] { details::get_update_service(); }), 5400);
    // A call still running keeps its reference.
    EXPECT_EQ(first->get_current_update_id_safe(), 0);
}

}  // namespace
