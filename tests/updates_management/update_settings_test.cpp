/*
 * Tests how a started service changes its settings and prunes task history: the ranges checked on
 * each value, the audit line for each change, package removal that runs at once or waits for a
 * running task, and which finished tasks are removed under a fixed clock. lock_holder stands in
 * for a running task by holding run_mutex on a thread of its own, and all_threads_log with
 * any_contains lets a test see log text that another thread wrote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/security.h"
#include "diag_core/string_conversion.h"
#include "service_fixture.h"
#include "support/error_code.h"
#include "updates_management/update_service_impl.h"

namespace {

using namespace management::updates;
using details::update_service_impl;
using test_support::code_of;

// Whether this text was logged tells if package removal actually ran.
constexpr const wchar_t* removal_line = L"Removing the update packages beyond the kept number.";

// The state is taken as an integer and cast, so a test can build a value outside the enumeration,
// such as 7.
update_settings_t settings(std::uint32_t kept, std::uint32_t days, std::uint32_t state = 0) {
    return {0, kept, days, static_cast<auto_update_state_t>(state)};
}

bool any_contains(const audit_test::all_threads_log& log, const std::wstring& part) {
    const std::vector<audit_test::logged> messages = log.messages();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const audit_test::logged& m) { return m.text.find(part) != std::wstring::npos; });
}

// Holds a lock on a thread of its own, as a running task holds run_mutex, until released.
class lock_holder {
public:
    // The constructor waits until the thread holds the mutex, so once it returns the lock is
    // surely taken.
    explicit lock_holder(std::mutex& mutex)
        : thread_([this, &mutex] {
              std::unique_lock held(mutex);
              std::unique_lock state(state_mutex_);
              locked_ = true;
              changed_.notify_all();
              // The thread keeps the outer lock for as long as it waits here, which is how the
              // task appears to run until release.
              changed_.wait(state, [this] { return released_; });
          }) {
        std::unique_lock state(state_mutex_);
        changed_.wait(state, [this] { return locked_; });
    }
    ~lock_holder() {
        // The release comes before join, since the thread only ends after seeing released_.
        release();
        thread_.join();
    }
    void release() {
        std::lock_guard state(state_mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex state_mutex_;
    std::condition_variable changed_;
    bool locked_ = false;
    bool released_ = false;
    std::thread thread_;
};

class update_settings : public service_test::started_service_fixture {
protected:
    std::vector<std::string> stored_settings() {
        test_support::raw_db db(database_path());
        return db.rows("select number_of_updates_to_keep, max_task_info_storage_time_days, auto_update_state "
                       "from update_management_settings;");
    }
};

TEST_F(update_settings, changed_values_are_checked_before_they_are_written) {
    struct case_t {
        update_settings_t value;
        int code;
    };
    // Code -1 means no throw. The kept number must lie in 1..100000 and the days in 1..10000; when
    // several values are bad, the kept number is reported first and then the days, so (0,0,7)
    // gives 5417 and (3,0,7) gives 5418, and state 7 alone gives 5445.
    const std::vector<case_t> cases{
        {settings(0, 30), 5417},     {settings(1, 30), -1},       {settings(100000, 30), -1},
        {settings(100001, 30), 5417}, {settings(3, 0), 5418},      {settings(3, 1), -1},
        {settings(3, 10000), -1},     {settings(3, 10001), 5418},  {settings(0, 0), 5417},
        {settings(3, 30, 7), 5445},   {settings(0, 30, 7), 5417},  {settings(3, 0, 7), 5418},
        {settings(3, 30, 1), -1},
    };
    for (const case_t& c : cases) {
        const update_settings_t before = service->get_update_settings();
        EXPECT_EQ(code_of([&] { service->set_update_settings(c.value); }), c.code)
            << field::number_of_updates_to_keep(c.value) << "/" << field::max_task_info_storage_time_days(c.value)
            << "/" << static_cast<int>(field::auto_update_state(c.value));
        // A refused value must leave the settings unchanged, while an accepted one replaces them.
        EXPECT_EQ(service->get_update_settings(), c.code == -1 ? c.value : before);
    }
    // The last accepted case is (3,30,1), and the five accepted cases each differ from the value
    // before them, which gives five config changes.
    EXPECT_EQ(stored_settings(), std::vector<std::string>{"3|30|1"});
    EXPECT_EQ(config_changes().size(), 5u);
}

// The stored values are set to 0 and 0, which are out of range, so a check would throw 5417; an
// equal value must skip the check, the write, the removal and the audit, but still reapply the
// schedule.
TEST_F(update_settings, equal_values_pass_unchecked_unwritten_and_still_reapply_the_schedule) {
    test_support::raw_db db(database_path());
    db.must("update update_management_settings set number_of_updates_to_keep=0, max_task_info_storage_time_days=0;");
    audit_test::all_threads_log log;
    service->set_update_settings(settings(0, 0));
    EXPECT_TRUE(any_contains(log, L"update_service_impl::apply_parameters_to_scheduler"));
    EXPECT_FALSE(any_contains(log, removal_line));
    EXPECT_TRUE(config_changes().empty());
}

// The change is audited under the process's own SID, with the old 3/30 text and the new 5/30 text;
// a change of the state alone gives equal old and new texts.
TEST_F(update_settings, a_change_is_audited_as_the_service_itself_off_a_request_thread) {
    service->set_update_settings(settings(5, 30));
    service->set_update_settings(settings(5, 30, 1));  // the texts hold no state: equal before and after
    const std::vector<std::string> changes = config_changes();
    ASSERT_EQ(changes.size(), 2u);
    const std::string own_sid = string_conversion::wide_to_utf8(security::get_current_process_sid());
    EXPECT_THAT(changes[0], testing::HasSubstr("\t" + own_sid + "\t"));
    EXPECT_THAT(changes[0], testing::HasSubstr("packages kept: 3; days task information is kept: 30"));
    EXPECT_THAT(changes[0], testing::HasSubstr("packages kept: 5; days task information is kept: 30"));
    EXPECT_THAT(changes[1], testing::HasSubstr("packages kept: 5; days task information is kept: 30\t"));
}

// When the caller cannot be found, the error reaches the caller of set_update_settings and the
// stored row keeps its start values.
TEST_F(update_settings, a_change_the_caller_cannot_be_found_for_writes_nothing) {
    management::updates::details::update_service_config failing = config();
    failing.caller_identity = []() -> caller_identity { throw std::runtime_error("no caller"); };
    start(failing);
    EXPECT_THROW(service->set_update_settings(settings(5, 30)), std::runtime_error);
    EXPECT_EQ(stored_settings(), std::vector<std::string>{"3|30|0"});
}

// Removal follows only a lower kept number, and with no task running it runs inside the call
// rather than being queued.
TEST_F(update_settings, a_lower_kept_number_removes_packages_in_the_call_when_no_task_runs) {
    audit_test::all_threads_log log;
    service->set_update_settings(settings(3, 20));  // the number unchanged: no removal
    EXPECT_FALSE(any_contains(log, removal_line));
    service->set_update_settings(settings(2, 20));
    EXPECT_TRUE(any_contains(log, removal_line));
    EXPECT_FALSE(any_contains(log, L"removal of old update packages is queued"));
}

// While run_mutex is held, the call still writes the settings and returns, logging that removal is
// queued; after release the removal runs on another thread, so the test polls the log every 5 ms
// for up to 30 seconds.
TEST_F(update_settings, a_running_task_never_holds_up_the_call_and_the_removal_follows_it) {
    audit_test::all_threads_log log;
    lock_holder task(*run_mutex);
    service->set_update_settings(settings(1, 30));
    EXPECT_EQ(stored_settings(), std::vector<std::string>{"1|30|0"});
    EXPECT_TRUE(any_contains(log, L"removal of old update packages is queued"));
    EXPECT_FALSE(any_contains(log, removal_line));

    task.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!any_contains(log, removal_line) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(any_contains(log, removal_line));
}

// Under the default 30 days with now fixed, a row is kept when its finish time is above now minus
// 30 days and below now plus one day, so now - 30 days is removed while now - 30 days + 1 is kept,
// and now + day - 1 is kept while now + day is removed; a finish time of 0 is kept.
TEST_F(update_settings, pruning_removes_rows_finished_beyond_the_kept_days_or_in_the_future) {
    constexpr std::int64_t day = 86400;
    constexpr std::int64_t now = 1'700'000'000;
    // Half a second past `now`: the bounds truncate it away.
    clock = [=] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(now) + std::chrono::milliseconds(500));
    };
    struct case_t {
        std::int64_t finish;
        bool kept;
    };
    const std::vector<case_t> cases{
        {now - 30 * day - 1, false}, {now - 30 * day, false},    {now - 30 * day + 1, true}, {now - 29 * day, true},
        {0, true},                   {now, true},                {now + day - 1, true},      {now + day, false},
        {now + 2 * day, false},
    };
    for (const case_t& c : cases) {
        storage->create(task_info_t{0, task_state_t::completed, 1000, c.finish, task_type_t::update});
    }
    service->remove_information_about_old_tasks();

    std::vector<std::string> expected;
    for (const case_t& c : cases) {
        if (c.kept) expected.push_back(std::to_string(c.finish));
    }
    test_support::raw_db db(database_path());
    EXPECT_EQ(db.rows("select task_finish_time from update_management_task_info order by id;"), expected);
}

}  // namespace
