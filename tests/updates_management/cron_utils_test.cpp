/*
 * Tests cron_utils. parse_expression turns a five-field cron text into sorted, duplicate-free
 * lists of minutes, hours, days of month, months and days of week. check_event_has_occurred asks
 * whether a time interval holds a minute boundary that matches all five lists. The parse rows pin
 * the accepted shapes and the code each malformed text answers, and the match rows pin boundary,
 * local-time and daylight-saving behaviour. A random test compares the matcher against
 * brute_force, which walks each minute; scoped_time_zone changes TZ for a single test.
 */
#include "updates_management/cron_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_code.h"

namespace {

using cron_utils::check_event_has_occurred;
using cron_utils::time_interval;
using cron_utils::details::parse_expression;
using test_support::code_of;

// Sets TZ for one test and restores the test main's UTC0 after it.
class scoped_time_zone {
public:
    // tzset must follow setenv so that mktime and the matcher's local-time conversions see the new
    // zone.
    explicit scoped_time_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~scoped_time_zone() {
        setenv("TZ", "UTC0", 1);
        tzset();
    }
};

// Builds a time_t from local calendar fields. tm_isdst = -1 lets mktime decide whether daylight
// saving applies; under the default UTC0 the result is plain UTC.
std::time_t local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST(cron_parse, fields_take_every_accepted_shape) {
    struct row {
        const wchar_t* cron;
        std::vector<int> minutes;
        std::vector<int> days_of_month;
    };
    const std::vector<row> rows = {
        {L"*/15 0 */15 1 0", {0, 15, 30, 45}, {1, 16, 31}},
        {L"5/20 0 1 1 0", {5}, {1}},
        {L"10-20/5 0 1 1 0", {10, 15, 20}, {1}},
        {L"20-10 0 1 1 0", {}, {1}},
        {L"1,,3 0 1,31 1 0", {1, 3}, {1, 31}},
        {L"  3,1,3   0 1 1 0 ", {1, 3}, {1}},
        {L"007 0 1 1 0", {7}, {1}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.cron);
        const auto expression = parse_expression(r.cron);
        EXPECT_EQ(expression.minutes, r.minutes);
        EXPECT_EQ(expression.days_of_month, r.days_of_month);
        EXPECT_EQ(expression.hours, std::vector<int>{0});
    }
    // A star takes the whole field: 60 minutes, 24 hours, days of month from 1, months up to 12
    // and days of week up to 6.
    const auto all = parse_expression(L"* * * * *");
    EXPECT_EQ(all.minutes.size(), 60u);
    EXPECT_EQ(all.hours.size(), 24u);
    EXPECT_EQ(all.days_of_month.front(), 1);
    EXPECT_EQ(all.months.back(), 12);
    EXPECT_EQ(all.days_of_week.back(), 6);
}

TEST(cron_parse, malformed_strings_fail_with_their_code) {
    struct row {
        std::wstring cron;
        int code;
    };
    // The rows show the order of checks: character rules (5093) come before the field count (5096,
    // 5097), shape rules (5092, 5094, 5095) come next, then steps (5087), ranges (5090) and values
    // (5089).
    const std::vector<row> rows = {
        {L"* * * *", 5096},           // 7 characters
        {L"1 2 3 4 5", -1},           // 9 characters are enough
        {L"1 2 3 4 5 6", 5097},
        {L"1 2 x 4 5 6", 5093},       // token rules come before the count
        {L"1 2 3 4 X", 5093},         // upper case too
        {L"-1 2 3 4 5", 5092},
        {L"1, 2 3 4 5", 5092},
        {L"1/2/3 2 3 4 5", 5092},
        {L"1,*/2 2 3 4 5", 5094},
        {L"1,* 2 3 4 5", 5095},
        {L"*5 2 3 4 5", 5095},
        {L"1,3/2 2 3 4 5", 5094},
        {L"*/0 2 3 4 5", 5087},
        {L"5/* * * * *", 5087},       // a step is a number, never "*"
        {L"*/1-2 2 3 4 5", 5087},
        {L"5/3* 2 3 4 5", 5087},
        {L"1-5/-3 2 3 4 5", 5087},
        {L"1-,3 2 3 4 5", 5090},
        {L"1-2-3 2 3 4 5", 5090},
        {L"60 2 3 4 5", 5089},
        {L"1 24 3 4 5", 5089},
        {L"1 2 0 4 5", 5089},
        {L"1 2 32 4 5", 5089},
        {L"1 2 3 0 5", 5089},
        {L"1 2 3 13 5", 5089},
        {L"1 2 3 4 7", 5089},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.cron.c_str());
        EXPECT_EQ(code_of([&] { parse_expression(r.cron); }), r.code);
    }
}

// A digit run no field can hold, in any place a number goes, is refused as any other number the
// field does not take, and the refusal names the field; leading zeros of a number it takes do not
// count against it.
TEST(cron_parse, digit_runs_beyond_a_field_are_refused_naming_the_field) {
    // huge exceeds 32 bits, and beyond_int is one past the largest int, so a parser that
    // overflowed could wrap either into a field's range.
    const std::wstring huge = L"99999999999";  // beyond 32 bits
    const std::wstring beyond_int = L"2147483648";
    struct row {
        std::wstring cron;
        int code;
        std::string text;
    };
    // Every message names the field and the range it takes. A very long digit run is shown as its
    // first 20 digits plus a count. Steps take 1 to 2147483647, and 59 with 19 leading zeros is
    // still accepted.
    const std::vector<row> rows = {
        {huge + L" * * * *", 5089, "Invalid value in cron expression: 99999999999 in the minutes field, which takes 0-59."},
        {L"* " + huge + L" * * *", 5089, ": 99999999999 in the hours field, which takes 0-23."},
        {L"* * " + huge + L" * *", 5089, ": 99999999999 in the days of month field, which takes 1-31."},
        {L"* * * " + huge + L" *", 5089, ": 99999999999 in the months field, which takes 1-12."},
        {L"* * * * " + huge, 5089, ": 99999999999 in the days of week field, which takes 0-6."},
        {L"* * * * " + beyond_int, 5089, ": 2147483648 in the days of week field"},
        {L"1-" + huge + L" * * * *", 5089, ": 99999999999 in the minutes field"},
        {L"* " + huge + L"-3 * * *", 5089, ": 99999999999 in the hours field"},
        {L"* * 1," + huge + L" * *", 5089, ": 99999999999 in the days of month field"},
        {std::wstring(100000, L'7') + L" 2 3 4 5", 5089, ": 77777777777777777777... (100000 digits) in the minutes field"},
        {L"60 2 3 4 5", 5089, ": 60 in the minutes field, which takes 0-59."},
        {L"*/" + huge + L" * * * *", 5087,
         "Invalid step item in the cron expression: 99999999999 as the step of the minutes field, which takes a step "
         "from 1 to 2147483647."},
        {L"* * * 1-12/" + beyond_int + L" *", 5087, ": 2147483648 as the step of the months field"},
        {L"* * * * 1/" + huge, 5087, ": 99999999999 as the step of the days of week field"},
        {L"*/0 * * * *", 5087, ": 0 as the step of the minutes field"},
        {L"000000000000000000059 * * * *", -1, ""},
        {L"*/2147483647 * * * *", -1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.cron.substr(0, 40).c_str());
        // -1 and an empty text stand for no exception; HasSubstr with an empty text then always
        // holds.
        int code = -1;
        std::string text;
        try {
            parse_expression(r.cron);
        } catch (const std::system_error& e) {
            code = e.code().value();
            text = e.what();
        }
        EXPECT_EQ(code, r.code);
        EXPECT_THAT(text, testing::HasSubstr(r.text));
        // The scheduler's question fails the same way.
        if (r.cron.size() <= 10000) {
            // Only texts up to 10000 characters are asked here, because a longer text answers 5100
            // before it is parsed, as the next test shows.
            EXPECT_EQ(code_of([&] { check_event_has_occurred(r.cron, {0, 60}); }), r.code);
        }
    }
}

TEST(cron_match, interval_checks_come_first) {
    // A begin after the end (5098) is refused before the expression is looked at; then an empty
    // text (5099), a text over 10000 characters (5100) and a short field count (5096) follow in
    // that order.
    EXPECT_EQ(code_of([] { check_event_has_occurred(L"* * * * *", {10, 9}); }), 5098);
    EXPECT_EQ(code_of([] { check_event_has_occurred(L"", {9, 10}); }), 5099);
    EXPECT_EQ(code_of([] { check_event_has_occurred(std::wstring(10001, L' '), {9, 10}); }), 5100);
    EXPECT_EQ(code_of([] { check_event_has_occurred(L"* * *", {9, 10}); }), 5096);
    // An interval whose begin equals its end is valid.
    EXPECT_TRUE(cron_utils::check_time_interval({5, 5}));
    EXPECT_FALSE(cron_utils::check_time_interval({6, 5}));
}

TEST(cron_match, a_due_point_is_a_minute_boundary_inside_the_interval) {
    struct row {
        const wchar_t* cron;
        std::time_t begin;
        std::time_t end;
        bool due;
    };
    // Only a whole-minute point inside the interval counts. From 10:00:05 to 10:00:35 there is
    // none, so that row is false, while a zero-length interval exactly at 10:00:00 is true. From
    // 10:59:40 to 11:00:10 the only boundary is 11:00, so 0 10 and 59 10 both miss it. The
    // 30-of-February row never comes due, and the 29-of-February row comes due only because its
    // span holds a leap year.
    const std::vector<row> rows = {
        {L"0 10 * * *", local(2024, 5, 6, 10, 0, 5), local(2024, 5, 6, 10, 0, 35), false},
        {L"0 10 * * *", local(2024, 5, 6, 9, 59, 35), local(2024, 5, 6, 10, 0, 5), true},
        {L"0 10 * * *", local(2024, 5, 6, 10, 0, 0), local(2024, 5, 6, 10, 0, 0), true},
        {L"0 10 * * *", local(2024, 5, 6, 10, 59, 40), local(2024, 5, 6, 11, 0, 10), false},
        {L"59 10 * * *", local(2024, 5, 6, 10, 59, 40), local(2024, 5, 6, 11, 0, 10), false},
        {L"0 11 * * *", local(2024, 5, 6, 10, 59, 40), local(2024, 5, 6, 11, 0, 10), true},
        {L"0 0 * * *", local(2024, 5, 6, 23, 59, 50), local(2024, 5, 7, 0, 0, 20), true},
        {L"0 23 * * *", local(2024, 5, 6, 23, 59, 50), local(2024, 5, 7, 0, 0, 20), false},
        {L"0 3 * * *", local(2024, 5, 6, 3, 1, 10), local(2024, 5, 6, 4, 0, 40), false},
        {L"30 5 * * *", local(2024, 5, 6, 2, 0, 0), local(2024, 5, 6, 5, 0, 10), false},
        {L"0 0 30 2 *", local(2024, 1, 29, 0, 0, 0), local(2024, 2, 2, 0, 0, 0), false},
        {L"0 0 15 1 *", local(2023, 12, 31, 12, 0, 0), local(2024, 1, 20, 0, 0, 0), true},
        {L"0 0 30 2 *", local(2020, 1, 1, 0, 0, 0), local(2025, 1, 1, 0, 0, 0), false},
        {L"0 0 29 2 *", local(2021, 1, 1, 0, 0, 0), local(2025, 1, 1, 0, 0, 0), true},
        {L"0 0 * * *", local(2020, 1, 1, 0, 0, 1), local(2022, 6, 1, 0, 0, 0), true},
        // Day of month and day of week both hold: 6 May 2024 is a Monday.
        {L"0 12 6 * 1", local(2024, 5, 1, 0, 0, 0), local(2024, 5, 31, 0, 0, 0), true},
        {L"0 12 6 * 2", local(2024, 5, 1, 0, 0, 0), local(2024, 5, 31, 0, 0, 0), false},
        {L"20-10 * * * *", local(2024, 5, 1, 0, 0, 0), local(2024, 5, 31, 0, 0, 0), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.cron << " from " << r.begin << " to " << r.end);
        EXPECT_EQ(check_event_has_occurred(r.cron, {r.begin, r.end}), r.due);
    }
}

// In this zone, 02:30 does not exist on the spring change day, so it never comes due, while 03:30
// does.
TEST(cron_match, daylight_saving_gap_never_comes_due_and_a_repeated_minute_once) {
    const scoped_time_zone zone("EST5EDT,M3.2.0,M11.1.0");
    // 14 March 2021: 02:00 EST is followed by 03:00 EDT.
    EXPECT_FALSE(check_event_has_occurred(L"30 2 14 3 *", {local(2021, 3, 14, 0, 0, 0), local(2021, 3, 14, 23, 0, 0)}));
    EXPECT_TRUE(check_event_has_occurred(L"30 3 14 3 *", {local(2021, 3, 14, 0, 0, 0), local(2021, 3, 14, 23, 0, 0)}));
    // 7 November 2021: 01:00-01:59 is shown twice, first at 05:00 UTC, again at 06:00 UTC.
    const std::time_t first_01_00 = 1636261200;  // 2021-11-07T05:00:00Z
    // One hour after the first pass, the clock again shows 01:00 local time.
    const std::time_t second_01_00 = first_01_00 + 3600;
    EXPECT_TRUE(check_event_has_occurred(L"30 1 7 11 *", {first_01_00 - 7200, second_01_00 + 7200}));
    EXPECT_TRUE(check_event_has_occurred(L"30 1 7 11 *", {first_01_00, first_01_00 + 3599}));
    // The second window holds the repeated 01:30 but answers false, so a repeated local minute
    // comes due only on its first pass.
    EXPECT_FALSE(check_event_has_occurred(L"30 1 7 11 *", {second_01_00, second_01_00 + 3599}));
}

// Every minute boundary of the interval, looked at one by one.
bool brute_force(const cron_utils::details::cron_expression& e, std::time_t begin, std::time_t end) {
    // Day of month and day of week must both match here, the same rule the matcher keeps in the
    // rows above.
    auto has = [](const std::vector<int>& list, int v) {
        return std::find(list.begin(), list.end(), v) != list.end();
    };
    // (begin + 59) / 60 * 60 rounds begin up to a boundary: begin 125 gives 184 / 60 = 3, so t
    // starts at 180. Begin 120 stays at 120, so a begin on a boundary is kept.
    for (std::time_t t = (begin + 59) / 60 * 60; t <= end; t += 60) {
        std::tm tm{};
        // gmtime_r reads the fields as UTC, so this agrees with the matcher only while TZ is the
        // default UTC0.
        gmtime_r(&t, &tm);
        if (has(e.minutes, tm.tm_min) && has(e.hours, tm.tm_hour) && has(e.days_of_month, tm.tm_mday) &&
            has(e.months, tm.tm_mon + 1) && has(e.days_of_week, tm.tm_wday)) {
            return true;
        }
    }
    return false;
}

TEST(cron_match, agrees_with_minute_enumeration_on_random_cases) {
    // The fixed seed makes every run draw the same cases, so a failure can be repeated.
    std::mt19937 random(20261212);
    const std::vector<std::wstring> schedules = {
        L"*/7 * * * *", L"0 3 * * *", L"15,45 */6 * * 1-5", L"0 0 1 * *", L"30 23 31 12 *",
        L"0 12 * 2 0", L"59 23 * * 6", L"1-5 10-11 10-20 * *", L"0 0 29 2 *", L"10 4 13 * 5"};
    for (int i = 0; i < 1000; ++i) {
        const std::wstring& cron = schedules[random() % schedules.size()];
        const std::time_t begin = 1600000000 + static_cast<std::time_t>(random() % 200000000);
        // Every fourth case spans up to 90 days, so the year and month rules are crossed; the
        // others span up to two hours and test minute edges.
        const std::time_t length = static_cast<std::time_t>(random() % (i % 4 == 0 ? 90 * 86400 : 7200));
        SCOPED_TRACE(testing::Message() << cron.c_str() << " " << begin << "+" << length);
        EXPECT_EQ(check_event_has_occurred(cron, {begin, begin + length}),
                  brute_force(parse_expression(cron), begin, begin + length));
    }
}

}  // namespace
