/*
 * Checks how release date text is split, parsed into date_time_t, range-checked and formatted
 * back, and what the log records when parsing fails. Parsing reads only digit runs and refuses
 * values that the record's fields cannot hold. check_date_time then applies calendar rules and the
 * allowed year span to a record that has already been parsed. The helpers in updater::details are
 * tested on their own, since they carry the overflow and empty-piece rules.
 */
#include "updater_lib/release_date.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/error_code.h"
#include "support/log_capture.h"

namespace {

using test_support::code_of;
using updater::date_time_t;

// The detail of the last "EXCEPTION" line: what stands before the exception's own text.
std::wstring last_exception_detail(const test_support::log_capture& capture) {
    const auto lines = capture.texts_starting_with(L"EXCEPTION ");
    if (lines.empty()) return L"";
    const std::wstring& line = lines.back();
    // 10 is the length of "EXCEPTION ". If "; " is missing, find gives npos, the count becomes
    // huge, and substr takes the rest of the line.
    return line.substr(10, line.find(L"; ") - 10);
}

TEST(release_date, texts_parse_and_check_as_the_table_says) {
    struct row {
        const wchar_t* text;
        // Parse codes come from the text's shape or from a field the record cannot hold, such as
        // month 0 or second 256.
        int parse_code;  // -1: parses
        int check_code;  // -1: in range
    };
    const row rows[] = {
        {L"2016-02-29T23:59:60Z", -1, -1},  // a leap second, on a leap day
        {L"2016-02-31T00:00:00Z", -1, 5354},  // no month has more days than it has
        {L"2016-04-31T00:00:00Z", -1, 5354},
        {L"2016-04-30T00:00:00Z", -1, -1},
        {L"2017-02-29T00:00:00Z", -1, 5354},
        {L"2100-02-29T00:00:00Z", -1, 5354},  // a century is a common year
        {L"2200-02-28T00:00:00Z", -1, -1},
        {L"2200-12-31T23:59:59Z", -1, -1},
        {L"2010-01-01T00:00:00Z", -1, -1},
        {L"2009-12-31T23:59:59Z", -1, 5354},
        {L"2201-01-01T00:00:00Z", -1, 5354},
        {L"2016-13-01T00:00:00Z", -1, 5354},
        {L"2016-01-32T00:00:00Z", -1, 5354},
        {L"2016-01-01T24:00:00Z", -1, 5354},
        {L"2016-01-01T00:60:00Z", -1, 5354},
        {L"2016-01-01T00:00:61Z", -1, 5354},
        {L"2016-00-10T00:00:00Z", 5390, -1},
        {L"2016-01-00T00:00:00Z", 5390, -1},
        {L"2016-01-01T00:00:256", 5390, -1},
        {L"99999-1-1T0:0:0Z++++", 5390, -1},
        {L"2016-01-01 00:00:00Z", 5388, -1},
        {L"2016-01-01T00:00:00", 5388, -1},
        {L"2016-01-01TT00:00:0Z", -1, -1},  // empty pieces are dropped
        {L"2016-01-01T00:00:0TZ", 5388, -1},
        {L"2016/01/01T00h00m00s", -1, -1},  // only the digit runs count
        {L"2016-01-01T00:00:0:0", 5388, -1},
        {L"", 5388, -1},
    };
    // The range check runs only on texts that parsed, since a failed parse leaves no record to
    // check.
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "text: " << r.text);
        date_time_t parsed;
        EXPECT_EQ(code_of([&] { parsed = updater::date_time_t_from_updates_release_date(r.text); }), r.parse_code);
        if (r.parse_code == -1) {
            // Second 60 passes and 61 does not; day 31 of a 30-day month parses but fails here.
            EXPECT_EQ(code_of([&] { updater::check_date_time(parsed); }), r.check_code);
        }
    }
}

TEST(release_date, parse_failures_name_the_text_its_size_and_the_parts) {
    test_support::log_capture capture;
    // A successful parse comes first, so only the failures that follow add EXCEPTION lines.
    updater::date_time_t_from_updates_release_date(L"2016-02-29T23:59:60Z");
    EXPECT_EQ(code_of([] { updater::date_time_t_from_updates_release_date(L"2016-01-01 00:00:00Z"); }), 5388);
    // This text has no 'T', so splitting on it leaves one part.
    EXPECT_EQ(last_exception_detail(capture),
              L"release_date: 2016-01-01 00:00:00Z, release_date size: 20, parts count: 1");
    EXPECT_EQ(code_of([] { updater::date_time_t_from_updates_release_date(L"2016-01-01T00:00:00"); }), 5388);
    // One character short of twenty, so only the text and its size are logged.
    EXPECT_EQ(last_exception_detail(capture), L"release_date: 2016-01-01T00:00:00, release_date size: 19");
    EXPECT_EQ(code_of([] { updater::date_time_t_from_updates_release_date(L"2016-01-01T00:00:0:0"); }), 5388);
    EXPECT_EQ(last_exception_detail(capture), L"release_date: 2016-01-01T00:00:0:0");
    // Twenty characters, but U+1F600 takes two UTF-16 units.
    EXPECT_EQ(code_of([] { updater::date_time_t_from_updates_release_date(L"2016-01-01T00:00:00\U0001F600"); }), 5388);
    EXPECT_EQ(last_exception_detail(capture), L"release_date: 2016-01-01T00:00:00\U0001F600, release_date size: 21");
}

TEST(release_date, fields_map_to_the_record_and_format_back) {
    const date_time_t parsed = updater::date_time_t_from_updates_release_date(L"2016-02-29T23:59:60Z");
    // Day and month are stored counting from zero, so 29 February becomes day 28 and month 1.
    EXPECT_EQ(parsed, (date_time_t{23, 59, 60, 28, 1, 2016}));
    EXPECT_EQ(updater::updates_release_date_from_date_time_t(parsed), L"2016-02-29T23:59:60Z");
    EXPECT_EQ(updater::updates_release_date_from_date_time_t(date_time_t{5, 7, 9, 0, 0, 2016}), L"2016-01-01T05:07:09Z");
    // Formatting adds one to the day and month bytes without any range check and pads the year to
    // four digits, so {0, 0, 0, 255, 255, 7} becomes 0007-256-256.
    EXPECT_EQ(updater::updates_release_date_from_date_time_t(date_time_t{0, 0, 0, 255, 255, 7}),
              L"0007-256-256T00:00:00Z");
}

TEST(release_date, digit_runs_are_scanned_by_hand) {
    // Any non-digit separates runs, and leading zeros are dropped from the value.
    EXPECT_EQ(updater::details::extract_numbers(L"a1b22--333x0004"), (std::vector<std::int32_t>{1, 22, 333, 4}));
    EXPECT_EQ(updater::details::extract_numbers(L"2147483647 00000000000000000007"),
              (std::vector<std::int32_t>{2147483647, 7}));
    for (const std::wstring& beyond : {std::wstring(L"x2147483648"), std::wstring(L"1 18446744073709551616"),
                                       std::wstring(L"1 ") + std::wstring(100000, L'9') + L" 2"}) {
        // One run above INT32_MAX, of whatever length, makes the whole text yield nullopt, even
        // when other runs are fine.
        EXPECT_EQ(updater::details::extract_numbers(beyond), std::nullopt);
    }
    // Leading, repeated and trailing separators give no empty pieces.
    EXPECT_EQ(updater::details::split_text(L"TTaTTbT", L'T'), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(updater::details::split_text(L"", L'T').empty());
    EXPECT_EQ(code_of([] { updater::details::to_year(65536); }), 5390);
    // 65535 is the largest year to_year accepts; 65536 is refused with the parse code.
    EXPECT_EQ(updater::details::to_year(65535), 65535);
    EXPECT_EQ(code_of([] { updater::details::to_byte(-1); }), 5390);
}

}  // namespace
