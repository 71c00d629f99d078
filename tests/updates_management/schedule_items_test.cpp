/*
 * Tests schedule items on a started service: creating, reading, updating and deleting one item
 * with its configuration-change audit events, the refusals of bad cron strings, a second item and
 * unknown names, each writing nothing, and concurrent creation. code_of runs a call and gives the
 * code of the error it throws.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "error_lib/application_exception.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "updates_management/update_service_impl.h"

namespace {

using namespace management::updates;
using details::update_service_impl;
using test_support::code_of;

using schedule_items = service_test::started_service_fixture;

TEST_F(schedule_items, create_get_update_delete_round_trip_with_audits) {
    service->create_schedule_item({0, L"0 3 * * *", L"nightly", L"default", false});
    EXPECT_EQ(service->list_schedule_items(), std::vector<std::wstring>{L"nightly"});
    // Reading the item back gives exactly the fields it was created with.
    EXPECT_EQ(service->get_schedule_item(L"nightly"), (schedule_item_t{0, L"0 3 * * *", L"nightly", L"default", false}));

    service->update_schedule_item({0, L"0 3 * * *", L"nightly", L"default", false});  // unchanged: nothing
    // Only this update really changes the item, so it is the only update audited.
    service->update_schedule_item({0, L"30 4 * * 1-5", L"nightly", L"default", false});
    EXPECT_EQ(field::cron_string(service->get_schedule_item(L"nightly")), L"30 4 * * 1-5");
    service->delete_schedule_item(L"nightly");
    EXPECT_TRUE(service->list_schedule_items().empty());

    const std::vector<std::string> changes = config_changes();
    ASSERT_EQ(changes.size(), 3u);  // create, one real update, delete
    // The update's audit event carries both the old and the new cron string.
    EXPECT_THAT(changes[1], testing::HasSubstr("0 3 * * *"));
    EXPECT_THAT(changes[1], testing::HasSubstr("30 4 * * 1-5"));
}

TEST_F(schedule_items, refusals_write_nothing) {
    // A cron string of three fields, not five, is refused.
    EXPECT_EQ(code_of([&] { service->create_schedule_item({0, L"0 3 *", L"a", L"default", false}); }), 5096);
    // A schedule that no date matches would keep scheduled updates off without a word.
    EXPECT_EQ(code_of([&] { service->create_schedule_item({0, L"0 3 30 2 *", L"a", L"default", false}); }), 5089);
    try {
        // February has no day 31, and neither do the months 4, 6, 9 and 11 listed here, so no date
        // ever matches.
        service->create_schedule_item({0, L"0 3 31 2,4,6,9,11 *", L"a", L"default", false});
        ADD_FAILURE() << "a schedule that never comes due was taken";
    } catch (const common::application_exception& e) {
        EXPECT_STREQ(e.what(), "Invalid value in cron expression: the days of month field takes day 31 at the "
                               "earliest, and no month of the months field has it (April has 30 days at most), so "
                               "the schedule would never come due.");
    }
    EXPECT_TRUE(service->list_schedule_items().empty());
    // February 29 is accepted, since leap years have it.
    service->create_schedule_item({0, L"0 3 29 2 *", L"leap", L"default", false});  // every leap year
    service->delete_schedule_item(L"leap");
    service->create_schedule_item({0, L"0 3 * * *", L"a", L"default", false});
    // The never-due check also applies to updates; November has 30 days.
    EXPECT_EQ(code_of([&] { service->update_schedule_item({0, L"0 4 31 11 *", L"a", L"default", false}); }), 5089);
    // While "a" exists, a second item is refused.
    EXPECT_EQ(code_of([&] { service->create_schedule_item({0, L"0 4 * * *", L"b", L"default", false}); }), 5450);
    // Updating or reading a name that doesn't exist gives its own code.
    EXPECT_EQ(code_of([&] { service->update_schedule_item({0, L"0 4 * * *", L"b", L"default", false}); }), 5451);
    EXPECT_EQ(code_of([&] { service->get_schedule_item(L"b"); }), 5451);
    EXPECT_EQ(code_of([&] { service->update_schedule_item({0, L"0 4 * *", L"a", L"default", false}); }), 5096);
    // An update whose last field is true throws std::invalid_argument instead of an application
    // error code.
    EXPECT_THROW(service->update_schedule_item({0, L"0 4 * * *", L"a", L"default", true}), std::invalid_argument);
    // None of the refused updates changed "a".
    EXPECT_EQ(field::cron_string(service->get_schedule_item(L"a")), L"0 3 * * *");
    EXPECT_EQ(config_changes().size(), 3u);  // the leap-day item's creation and removal, then "a"
}

TEST_F(schedule_items, concurrent_creations_leave_one_item) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Eight threads create differently named items at once; those refused are swallowed by the
        // empty catch.
        threads.emplace_back([this, i] {
            try {
                service->create_schedule_item({0, L"0 3 * * *", L"item " + std::to_wstring(i), L"default", false});
            } catch (const std::exception&) {
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Only one creation succeeds, as a second item is refused even under concurrency.
    EXPECT_EQ(service->list_schedule_items().size(), 1u);
}

}  // namespace
