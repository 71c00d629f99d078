// Fuzz target: the cron parser and the due-point check of the scheduler. Only the parser's
// documented errors may escape. For a string that parses, the first due point that the check
// finds in an interval of up to two days (by halving the interval) must be the first minute that
// a plain scan over every local minute finds, in a time zone picked by the input, with or without
// daylight saving.
//
// Input: byte 0 picks the time zone; bytes 1-4 the interval's start (seconds from 2020-01-01, up
// to about 136 years on); bytes 5-7 its length (up to two days); the rest is the cron string, one
// character per byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "updates_management/cron_utils.h"

namespace {

constexpr std::time_t epoch_2020 = 1577836800;
constexpr std::time_t two_days = 2 * 24 * 3600;

// POSIX rules, so no zone file is needed: none, summer time north and south, offsets of half and
// three quarters of an hour. Every shift is one hour, which the scan's repeated-minute test uses.
constexpr const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3",
                                 "IST-5:30", "NPT-5:45", "EST5EDT,M3.2.0,M11.1.0"};

bool contains(const std::vector<int>& list, int value) {
    for (const int v : list) {
        if (v == value) return true;
    }
    return false;
}

bool same_wall_minute(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min;
}

// Every local minute boundary from begin to end, in order; a wall minute shown again an hour
// later (summer time ending) counts only the first time.
std::optional<std::time_t> scan(const cron_utils::details::cron_expression& e, std::time_t begin, std::time_t end) {
    for (std::time_t t = begin; t <= end; ++t) {
        std::tm tm{};
        if (localtime_r(&t, &tm) == nullptr) std::abort();
        if (tm.tm_sec != 0) {
            t += 59 - tm.tm_sec;  // on to the next local minute boundary
            continue;
        }
        if (contains(e.minutes, tm.tm_min) && contains(e.hours, tm.tm_hour) && contains(e.days_of_month, tm.tm_mday) &&
            contains(e.months, tm.tm_mon + 1) && contains(e.days_of_week, tm.tm_wday)) {
            const std::time_t hour_before = t - 3600;
            std::tm earlier{};
            if (localtime_r(&hour_before, &earlier) == nullptr) std::abort();
            if (!same_wall_minute(earlier, tm)) return t;
        }
        t += 59;
    }
    return std::nullopt;
}

// The first due point by the check alone: the least end for which the interval holds one.
std::optional<std::time_t> first_due(const std::wstring& cron, std::time_t begin, std::time_t end) {
    if (!cron_utils::check_event_has_occurred(cron, {begin, end})) return std::nullopt;
    std::time_t low = begin;  // the answer lies in [low, high]
    std::time_t high = end;
    while (low < high) {
        const std::time_t middle = low + (high - low) / 2;
        if (cron_utils::check_event_has_occurred(cron, {begin, middle})) {
            high = middle;
        } else {
            low = middle + 1;
        }
    }
    return low;
}

std::uint64_t read_number(const std::uint8_t* data, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | data[i];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    const std::wstring cron(data + 8, data + size);
    cron_utils::details::cron_expression expression;
    try {
        expression = cron_utils::details::parse_expression(cron);
    } catch (const std::system_error& e) {
        if (e.code().value() < 5087 || e.code().value() > 5097) std::abort();
        return 0;
    }
    static const char* zone = nullptr;
    const char* wanted = zones[data[0] % std::size(zones)];
    if (zone != wanted) {
        zone = wanted;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    const std::time_t begin = epoch_2020 + static_cast<std::time_t>(read_number(data + 1, 4));
    const std::time_t end = begin + static_cast<std::time_t>(read_number(data + 5, 3) % (two_days + 1));
    if (first_due(cron, begin, end) != scan(expression, begin, end)) std::abort();
    return 0;
}
