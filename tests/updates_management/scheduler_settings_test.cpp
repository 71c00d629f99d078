/*
 * Tests how the auto-update state in the update settings creates and drops the update scheduler,
 * observed through the captured log: one well-formed schedule item gives a running scheduler while
 * the state is on, and a bad configuration is logged and leaves none.
 */
#include <gtest/gtest.h>

#include <string>

#include "service_fixture.h"
#include "support/log_capture.h"
#include "updates_management/update_service_impl.h"

namespace {

using namespace management::updates;

class scheduler_settings : public service_test::started_service_fixture {
protected:
    // Only the auto-update state varies between calls; the other settings fields are the same
    // every time.
    void set_state(auto_update_state_t state) { service->set_update_settings({0, 3, 30, state}); }
};

TEST_F(scheduler_settings, a_scheduler_runs_exactly_while_on_with_one_item) {
    test_support::log_capture log(true);
    service->create_schedule_item({0, L"0 3 * * *", L"nightly", L"default", false});
    set_state(auto_update_state_t::on);  // creates it
    EXPECT_FALSE(log.contains(L"Enabling update task scheduler"));
    set_state(auto_update_state_t::on);  // the same settings keep it and re-send the schedule
    EXPECT_TRUE(log.contains(L"Setting update scheduler cron string to 0 3 * * *"));
    EXPECT_TRUE(log.contains(L"Enabling update task scheduler"));
    // Clearing the log leaves only the lines of the two off calls for the checks below.
    log.clear();
    set_state(auto_update_state_t::off);  // drops it
    set_state(auto_update_state_t::off);
    EXPECT_FALSE(log.contains(L"Enabling update task scheduler"));
    // Turning off, even twice, logs no scheduler error.
    EXPECT_FALSE(log.contains(L"Can't initialize update task scheduler"));
}

TEST_F(scheduler_settings, a_bad_configuration_is_logged_and_leaves_no_scheduler) {
    test_support::log_capture log(true);
    service->create_schedule_item({0, L"0 3 * * *", L"nightly", L"default", false});
    // A second item written past the service's own check, and a cron string edited into the database.
    storage->create(schedule_item_t{0, L"0 4 * * *", L"second", L"default", false});
    set_state(auto_update_state_t::on);
    EXPECT_TRUE(log.contains(L"Can't initialize update task scheduler. Error: "));
    service->delete_schedule_item(L"second");
    // With "second" deleted, only "nightly" is left, so the front of the list is that item.
    schedule_item_t edited = storage->filter_objects(persistence::query_filter<schedule_item_t>()).front();
    field::cron_string(edited) = L"x";
    storage->update(edited);
    log.clear();
    // Off then on rebuilds the scheduler from the edited cron string.
    set_state(auto_update_state_t::off);
    set_state(auto_update_state_t::on);
    EXPECT_TRUE(log.contains(L"Can't initialize update task scheduler. Error: "));
    // Rebuilding the service over the bad item still succeeds, but no scheduler is enabled.
    start(config());  // the core still starts
    EXPECT_FALSE(log.contains(L"Enabling update task scheduler"));
}

}  // namespace
