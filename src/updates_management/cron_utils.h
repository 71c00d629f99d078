// Five-field cron strings of schedule items: validation, parsing, and the question the scheduler
// asks on every wake-up: did the schedule come due inside this interval?
//
// Fields, in order: minutes 0-59, hours 0-23, days of month 1-31, months 1-12, days of week 0-6
// (0 is Sunday). A token is "*", "*/step", a number, "a-b", "a-b/step", "n/step" (the step is
// ignored) or a comma list of numbers and ranges. No names, no "*" inside a list, no step after a
// list. Every malformed string fails with an application error of the 5087-5097 range; a number
// no field takes, however many digits it has, is 5089 (a step that does not fit an int is 5087),
// its text naming the number and the field. Nothing is cached.
//
// Thread safety: every function is reentrant; local time is read with localtime_r under the
// process's TZ.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace cron_utils {

struct time_interval {
    std::time_t begin = 0;
    std::time_t end = 0;
};

// True when end is not before begin.
bool check_time_interval(const time_interval& interval);

// True exactly when some local minute boundary t (second 0) with begin <= t <= end has its
// minute, hour, day of month, month and day of week in the schedule's lists. A local minute that
// the clock shows twice (the hour repeated when daylight saving ends) is one due point: only its
// first occurrence counts. A local time skipped by the clock never comes due.
// Throws 5098 (end before begin), 5099 (empty string), 5100 (over 10000 characters), 5101/5102
// (time conversion), then the parser's errors.
bool check_event_has_occurred(const std::wstring& cron, const time_interval& interval);

namespace details {

// Each list sorted ascending, without duplicates.
struct cron_expression {
    std::vector<int> minutes;
    std::vector<int> hours;
    std::vector<int> days_of_month;
    std::vector<int> months;
    std::vector<int> days_of_week;
};

cron_expression parse_expression(const std::wstring& cron);

// Throws 5089 when no date has one of the expression's days of month in one of its months (day 30
// in February alone, day 31 in April alone), so that the schedule would never come due; its text
// names the earliest day and the longest of those months.
void check_comes_due(const cron_expression& expression);

// Throws 5091-5095 for a token of a shape no field accepts.
void check_token(const std::wstring& token);

}  // namespace details
}  // namespace cron_utils
