// The release date and time of an update, and its 20-character text "YYYY-MM-DDThh:mm:ssZ" that
// the information files, the worker's report and the service's records carry.
//
// The text parser is hand-written (the text comes from the worker and from remote files) and
// accepts what the rules below say, nothing is range-checked but the field widths; check_date_time
// is the range check. Pure functions: any thread may call them at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

// The field order is also the 7-byte date of the package format.
struct date_time_t {
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint8_t day = 0;    // day of the month minus one
    std::uint8_t month = 0;  // 0 to 11
    std::uint16_t year = 0;

    friend bool operator==(const date_time_t&, const date_time_t&) = default;
};

// Whether `a` is a later release than `b`: the one comparison of release dates, wherever the
// worker or the service asks "later" (and its "equal" is operator== above, the same fields). Field
// by field from the year down, as UTC calendar fields, never normalised by a calendar: 23:59:60
// lies after 23:59:59 and before the next day's 00:00:00, and a day its month does not have (which
// no date taken in passes, but a record written before may hold) is still ordered by its number.
bool is_later_release(const date_time_t& a, const date_time_t& b);

// Every field zero-filled to its width, month and day plus one; no range check.
std::wstring updates_release_date_from_date_time_t(const date_time_t& date_time);

// The text must have 20 characters (UTF-16 units) and split at "T" into two pieces of three digit
// runs each (year, month, day; hour, minute, second); other characters are not looked at. 5388
// when it does not, or when a digit run is beyond the signed 32-bit range; 5390 when the year
// leaves 0..65535 or another field (month and day less one) 0..255.
date_time_t date_time_t_from_updates_release_date(const std::wstring& release_date);

// 5354 unless hour <= 23, minute <= 59, second <= 60 (a leap second), day <= 30, month <= 11 and
// 2010 <= year <= 2200.
void check_date_time_ranges(const date_time_t& date_time);

// Whether the day is one its month has in its year, February 29 only in a leap year of the
// Gregorian calendar; false for a month beyond 11.
bool day_fits_month(const date_time_t& date_time);

// check_date_time_ranges, then 5354 for a day its month does not have (April 31, February 29 of a
// common year). Every date the system takes in or writes passes here; the package reader names a
// header whose day does not fit as a bad package instead.
void check_date_time(const date_time_t& date_time);

namespace details {
// The pieces of `text` between the separators, empty pieces dropped.
std::vector<std::wstring> split_text(const std::wstring& text, wchar_t separator);
// Every maximal run of the digits 0-9, as a number; nullopt when a run is beyond INT32_MAX.
std::optional<std::vector<std::int32_t>> extract_numbers(const std::wstring& text);
// 5390 outside 0..65535, or 0..255.
std::uint16_t to_year(std::int32_t value);
std::uint8_t to_byte(std::int32_t value);
}  // namespace details

}  // namespace updater
