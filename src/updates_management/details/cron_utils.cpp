/*
 * Parses a five-field cron string into sorted lists of allowed minutes, hours, days of month,
 * months and days of week, and tells whether any local wall-clock minute in a time interval
 * matches them. parse_expression splits the string at white space and screens each token with
 * check_token. It then expands each token through parse_field, in field_ranges' order.
 * check_event_has_occurred validates the interval and length, parses, then walks forward through
 * local minutes with localtime_r and mktime. check_comes_due separately refuses a day of month
 * that no listed month has, and each refusal throws an application error with its own code.
 */
#include "updates_management/cron_utils.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <limits>
#include <string>

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace cron_utils {
namespace {

// Inclusive bounds of one field's values, with the name used in its error text.
struct field_range {
    int lo;
    int hi;
    const char* name;
};

// In the order of the string's tokens.
constexpr std::array<field_range, 5> field_ranges{
    {{0, 59, "minutes"}, {0, 23, "hours"}, {1, 31, "days of month"}, {1, 12, "months"}, {0, 6, "days of week"}}};

// Maps a field's index in field_ranges to its list in the expression; 4 and any larger index land
// on days_of_week.
std::vector<int>& field_list(details::cron_expression& expression, std::size_t field) {
    switch (field) {
        case 0: return expression.minutes;
        case 1: return expression.hours;
        case 2: return expression.days_of_month;
        case 3: return expression.months;
        default: return expression.days_of_week;
    }
}

// Runs of non-white-space characters, as the tokens of the string.
std::vector<std::wstring> split_tokens(const std::wstring& text) {
    std::vector<std::wstring> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::iswspace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !std::iswspace(text[i])) ++i;
        // The guard drops the empty run left by trailing white space: " 5  *" gives the tokens "5"
        // and "*".
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

// Non-empty runs between commas: consecutive commas give no item.
std::vector<std::wstring> split_items(const std::wstring& text) {
    std::vector<std::wstring> items;
    std::size_t start = 0;
    // Running while start <= size takes the text after the last comma too: "1,,3," gives "1" and
    // "3", and an empty text gives no item.
    while (start <= text.size()) {
        std::size_t comma = text.find(L',', start);
        if (comma == std::wstring::npos) comma = text.size();
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// The code's own text with the number it refuses and the field. A digit run of any length (the
// string is bounded only by the request that carries it) is shown by its first digits.
[[noreturn]] void throw_field_error(app_error code, const field_range& range, const std::wstring& number) {
    constexpr std::size_t shown_digits = 20;
    // A 25-digit number shows as its first 20 digits followed by "... (25 digits)".
    std::string shown(number.begin(), number.begin() + static_cast<std::ptrdiff_t>(std::min(number.size(), shown_digits)));
    if (number.size() > shown_digits) shown += "... (" + std::to_string(number.size()) + " digits)";
    std::string text = common::application_error(code).what();
    // The code's closing period is dropped so the detail can follow after a colon and end the
    // sentence.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (code == app_error::cron_invalid_step_item) {
        text += ": " + shown + " as the step of the " + range.name + " field, which takes a step from 1 to " +
                std::to_string(std::numeric_limits<int>::max()) + ".";
    } else {
        text += ": " + shown + " in the " + range.name + " field, which takes " + std::to_string(range.lo) + "-" +
                std::to_string(range.hi) + ".";
    }
    ULVO_THROW(common::application_exception(common::make_error_code(code), text));
}

// A number of the field's syntax: decimal digits only; anything else fails with `code`. A number
// too large for int is -1, which no field and no step takes: each caller refuses it as it refuses
// any other number it cannot use, naming its field.
int parse_number(const std::wstring& text, app_error code) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
        common::throw_application_error(code);
    }
    int value = 0;
    for (const wchar_t c : text) {
        const int digit = c - L'0';
        // Tests value * 10 + digit > INT_MAX without overflowing: for "2147483648", at 214748364
        // with digit 8 the bound is (2147483647 - 8) / 10 = 214748363, so -1 is returned.
        if (value > (std::numeric_limits<int>::max() - digit) / 10) return -1;
        value = value * 10 + digit;
    }
    return value;
}

int parse_field_value(const std::wstring& text, const field_range& range) {
    const int value = parse_number(text, app_error::cron_invalid_list_item);
    // Overflow's -1 lies below every field's lower bound, 0 or 1, so this range check refuses it
    // with the field's text.
    if (value < range.lo || value > range.hi) throw_field_error(app_error::cron_invalid_value, range, text);
    return value;
}

void parse_field(const std::wstring& token, const field_range& range, std::vector<int>& list) {
    if (token == L"*") {
        for (int v = range.lo; v <= range.hi; ++v) list.push_back(v);
        return;
    }
    int step = 1;
    std::wstring prefix = token;
    if (const std::size_t slash = token.find(L'/'); slash != std::wstring::npos) {
        const std::wstring step_text = token.substr(slash + 1);
        // The step covers the whole token, since check_token refuses a token with both a comma and
        // a slash; 0 and the -1 of an overflowing step are refused next.
        step = parse_number(step_text, app_error::cron_invalid_step_item);
        if (step < 1) throw_field_error(app_error::cron_invalid_step_item, range, step_text);
        prefix = token.substr(0, slash);
    }
    for (const std::wstring& item : split_items(prefix)) {
        if (item == L"*") {
            for (long long v = range.lo; v <= range.hi; v += step) list.push_back(static_cast<int>(v));
            continue;
        }
        const std::size_t dash = item.find(L'-');
        if (dash == std::wstring::npos) {
            list.push_back(parse_field_value(item, range));
            continue;
        }
        // A dash at either end of an item, or a second dash, is refused: "1,-3" and "1-2-3" fail
        // here.
        if (dash == 0 || dash + 1 == item.size() || item.find(L'-', dash + 1) != std::wstring::npos) {
            common::throw_application_error(app_error::cron_invalid_list_item);
        }
        const int a = parse_field_value(item.substr(0, dash), range);
        const int b = parse_field_value(item.substr(dash + 1), range);
        // A range whose start exceeds its end, such as "9-3", adds nothing; "10-30/10" gives 10,
        // 20 and 30.
        for (long long v = a; v <= b; v += step) list.push_back(static_cast<int>(v));
    }
    // contains and the minute search rely on each list being sorted; overlapping items such as
    // "1-5,3" leave duplicates that unique removes.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool contains(const std::vector<int>& list, int value) {
    return std::binary_search(list.begin(), list.end(), value);
}

std::tm local_time(std::time_t t, app_error code) {
    std::tm tm{};
    // The reentrant localtime_r avoids std::localtime's shared buffer; a failed conversion throws
    // with the caller's code.
    if (localtime_r(&t, &tm) == nullptr) common::throw_application_error(code);
    return tm;
}

bool same_wall_minute(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// True when the wall-clock minute shown at t was already shown earlier (the repeated hour after
// daylight saving ends): such a minute came due at its first occurrence.
bool is_repeated_minute(std::time_t t, const std::tm& tm) {
    // Looks three hours back: if the UTC offset was larger then, clocks were set back by shift
    // seconds. With +2 h before and +1 h now, shift is 3600, and t - 3600 shows the same wall
    // minute for any t in the first hour after the change.
    const std::time_t hours_before = t - 3 * 3600;
    std::tm before{};
    if (localtime_r(&hours_before, &before) == nullptr) return false;
    const long shift = before.tm_gmtoff - tm.tm_gmtoff;
    if (shift <= 0) return false;
    const std::time_t earlier = t - shift;
    std::tm earlier_tm{};
    return localtime_r(&earlier, &earlier_tm) != nullptr && same_wall_minute(earlier_tm, tm);
}

// The instant of a local wall time, normalized by mktime; never earlier than `floor`, so the
// search always moves forward whatever the time zone's rules do.
std::time_t next_wall_time(std::tm wall, std::time_t floor) {
    wall.tm_sec = 0;
    // -1 lets mktime decide whether daylight saving applies; out-of-range fields such as tm_min 60
    // or tm_mon 12 are normalized into the next hour or year.
    wall.tm_isdst = -1;
    const std::time_t t = std::mktime(&wall);
    // A failed mktime, or a wall time that maps behind the floor, falls back to the floor, so each
    // loop step advances to at least t + 60.
    return t == static_cast<std::time_t>(-1) || t < floor ? floor : t;
}

}  // namespace

bool check_time_interval(const time_interval& interval) {
    return std::difftime(interval.end, interval.begin) >= 0;
}

bool check_event_has_occurred(const std::wstring& cron, const time_interval& interval) {
    ULVO_TRACE_SCOPE("cron_utils::check_event_has_occurred");
    if (!check_time_interval(interval)) common::throw_application_error(app_error::time_interval_check_failed);
    if (cron.empty()) common::throw_application_error(app_error::cron_empty);
    if (cron.size() > 10000) common::throw_application_error(app_error::cron_too_long);
    std::tm tm = local_time(interval.begin, app_error::time_begin_to_tm_failed);
    // Only checks that the end converts; its fields are not used.
    local_time(interval.end, app_error::time_end_to_tm_failed);
    const details::cron_expression expression = details::parse_expression(cron);

    // Walk forward over local minute boundaries, jumping over every month, day and hour that
    // cannot match, so a schedule that never comes due costs a few steps per day at most.
    std::time_t t = interval.begin + (tm.tm_sec == 0 ? 0 : 60 - tm.tm_sec);
    // t starts at the first whole local minute at or after begin: 12:00:40 gives 12:01:00, and
    // 12:00:00 stays. The end is inclusive.
    while (t <= interval.end) {
        tm = local_time(t, app_error::time_begin_to_tm_failed);
        if (tm.tm_sec != 0) {  // an offset with seconds: align to the local minute
            t += 60 - tm.tm_sec;
            continue;
        }
        std::tm next = tm;
        // tm_mon counts from 0 while the months field takes 1-12; a month that cannot match jumps
        // to the 1st of the next at 00:00, and mktime rolls December into the next year.
        if (!contains(expression.months, tm.tm_mon + 1)) {
            next.tm_mon += 1;
            next.tm_mday = 1;
            next.tm_hour = 0;
            next.tm_min = 0;
        } else if (!contains(expression.days_of_month, tm.tm_mday) ||
                   !contains(expression.days_of_week, tm.tm_wday)) {
            // A day matches only when both its day of month and its day of week are listed;
            // otherwise the search moves to the next midnight.
            next.tm_mday += 1;
            next.tm_hour = 0;
            next.tm_min = 0;
        } else if (!contains(expression.hours, tm.tm_hour)) {
            next.tm_hour += 1;
            next.tm_min = 0;
        } else if (!contains(expression.minutes, tm.tm_min)) {
            const auto later = std::upper_bound(expression.minutes.begin(), expression.minutes.end(), tm.tm_min);
            // The next listed minute later in this hour, or 60, which mktime turns into the next
            // hour's minute 0. With minutes 15 and 45, 10:20 goes to 10:45, and 10:50 goes to
            // 11:00 and then on to 11:15.
            next.tm_min = later == expression.minutes.end() ? 60 : *later;
        } else if (is_repeated_minute(t, tm)) {
            // The second showing of a minute after clocks go back already came due at its first,
            // so it is passed over.
            next.tm_min += 1;
        } else {
            return true;
        }
        t = next_wall_time(next, t + 60);
    }
    return false;
}

namespace details {

void check_token(const std::wstring& token) {
    if (token.empty()) common::throw_application_error(app_error::cron_empty_token);
    std::size_t slashes = 0, dashes = 0, asterisks = 0, commas = 0;
    for (const wchar_t c : token) {
        slashes += c == L'/';
        dashes += c == L'-';
        asterisks += c == L'*';
        commas += c == L',';
    }
    // At most one slash and one asterisk; the cap of 60 dashes or commas bounds the work per
    // token.
    if (slashes > 1 || dashes > 60 || asterisks > 1 || commas > 60)
        common::throw_application_error(app_error::cron_invalid_token_format);
    const wchar_t first = token.front();
    const wchar_t last = token.back();
    if (first == L',' || first == L'/' || first == L'-' || last == L',' || last == L'-' || last == L'/') {
        common::throw_application_error(app_error::cron_invalid_token_format);
    }
    for (const wchar_t c : token) {
        if (!std::iswdigit(c) && c != L'*' && c != L',' && c != L'-' && c != L'/')
            common::throw_application_error(app_error::cron_invalid_character);
    }
    // A step applies to one range or "*", never to a list.
    if (commas > 0 && slashes > 0) common::throw_application_error(app_error::cron_unparsable);
    if (asterisks > 0 && ((token.size() > 1 && token[1] != L'/') || commas > 0))
        common::throw_application_error(app_error::cron_invalid_step);
}

cron_expression parse_expression(const std::wstring& cron) {
    ULVO_TRACE_SCOPE("cron_utils::details::parse_expression");
    ULVO_LOG(trace) << L"Parsing cron expression: " << cron;
    // Nine characters is the least that five single-character fields and their four separators
    // take, as in "* * * * *".
    if (cron.size() < 9) common::throw_application_error(app_error::cron_too_short);
    std::vector<std::wstring> tokens = split_tokens(cron);
    for (std::wstring& token : tokens) {
        for (wchar_t& c : token) c = static_cast<wchar_t>(std::towlower(c));
        check_token(token);
    }
    // The count is checked after every token, so a malformed token is reported before a wrong
    // count.
    if (tokens.size() != field_ranges.size()) common::throw_application_error(app_error::cron_invalid_token_count);
    cron_expression expression;
    for (std::size_t field = 0; field < tokens.size(); ++field) {
        parse_field(tokens[field], field_ranges[field], field_list(expression, field));
    }
    return expression;
}

void check_comes_due(const cron_expression& expression) {
    // February's 29th comes in leap years, and every date falls on every day of the week in turn.
    static constexpr std::array<int, 12> days_in_month{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static constexpr std::array<const char*, 12> month_names{"January", "February", "March",     "April",
                                                             "May",     "June",     "July",      "August",
                                                             "September", "October", "November", "December"};
    if (expression.days_of_month.empty() || expression.months.empty()) return;
    // Picks the listed month with the most days, February counted as 29.
    int longest = expression.months.front();
    for (const int month : expression.months) {
        if (days_in_month[month - 1] > days_in_month[longest - 1]) longest = month;
    }
    // Lists are sorted, so the front is the smallest listed day. With months 2 and 4 and day 31,
    // April's 30 is the most, 31 exceeds it, and the expression is refused.
    const int earliest = expression.days_of_month.front();
    if (earliest <= days_in_month[longest - 1]) return;
    std::string text = common::application_error(app_error::cron_invalid_value).what();
    if (!text.empty() && text.back() == '.') text.pop_back();
    ULVO_THROW(common::application_exception(
        common::make_error_code(app_error::cron_invalid_value),
        text + ": the days of month field takes day " + std::to_string(earliest) +
            " at the earliest, and no month of the months field has it (" + month_names[longest - 1] + " has " +
            std::to_string(days_in_month[longest - 1]) + " days at most), so the schedule would never come due."));
}

}  // namespace details
}  // namespace cron_utils
