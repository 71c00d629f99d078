/*
 * Converts release dates between the text form "YYYY-MM-DDTHH:MM:SSZ" and date_time_t, whose month
 * and day are kept zero-based, and it also checks and compares them. Parsing goes through
 * split_text and extract_numbers. It checks only the text's shape and that each number fits its
 * field. check_date_time then applies the calendar ranges, so a caller that needs a valid date
 * parses first and checks after. Shape errors throw release_date_unparsable and field overflows
 * throw value_out_of_range, which lets a caller such as is_release_date tell text that is no date
 * from a date out of range.
 */
#include "updater_lib/release_date.h"

#include <iomanip>
#include <limits>
#include <sstream>
#include <tuple>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace updater {
namespace {

// The length of the text form: "2024-01-05T10:20:30Z" has 20 characters.
constexpr std::size_t release_date_length = 20;
// Each side of the 'T' must yield exactly three numbers: year, month and day before it, hour,
// minute and second after it.
constexpr std::size_t numbers_per_piece = 3;

}  // namespace

namespace details {

std::vector<std::wstring> split_text(const std::wstring& text, wchar_t separator) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    // start may equal size once, so that the piece running to the end is taken; start = end + 1
    // then passes size and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::wstring::npos) end = text.size();
        // Only non-empty pieces are kept, so "a,,b," split on ',' gives {"a", "b"} and empty text
        // gives no pieces at all.
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Collects every run of ASCII digits as one number and skips all other characters, so "10:20:30Z"
// gives {10, 20, 30} whatever the separators are. It returns nullopt as soon as a run exceeds the
// int32 maximum; the value is built in 64 bits so that one more digit cannot overflow before that
// check.
std::optional<std::vector<std::int32_t>> extract_numbers(const std::wstring& text) {
    std::vector<std::int32_t> numbers;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < L'0' || text[i] > L'9') {
            ++i;
            continue;
        }
        std::int64_t value = 0;
        for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            value = value * 10 + (text[i] - L'0');
            if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        }
        numbers.push_back(static_cast<std::int32_t>(value));
    }
    return numbers;
}

std::uint16_t to_year(std::int32_t value) {
    // Negative values and values above 65535 throw value_out_of_range; this is the only bound on
    // the year while parsing.
    if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
        common::throw_application_error(app_error::value_out_of_range, L"year = ", value);
    }
    return static_cast<std::uint16_t>(value);
}

std::uint8_t to_byte(std::int32_t value) {
    // Range 0 to 255; a month or day of "00" in the text arrives here as -1 and is refused with
    // value_out_of_range rather than as unparsable.
    if (value < 0 || value > std::numeric_limits<std::uint8_t>::max()) {
        common::throw_application_error(app_error::value_out_of_range, L"value = ", value);
    }
    return static_cast<std::uint8_t>(value);
}

}  // namespace details

// Writes month and day one higher than stored and pads every field with zeros, so year 2024, month
// 0, day 4, 10:20:30 gives "2024-01-05T10:20:30Z". setw holds only for the next value, hence it is
// repeated before each field.
std::wstring updates_release_date_from_date_time_t(const date_time_t& date_time) {
    ULVO_TRACE_SCOPE("updater::updates_release_date_from_date_time_t");
    std::wostringstream text;
    // The one-byte fields are widened first: a stream writes an unsigned char as a character.
    text << std::setfill(L'0') << std::setw(4) << unsigned{date_time.year} << L'-' << std::setw(2)
         << (date_time.month + 1u) << L'-' << std::setw(2) << (date_time.day + 1u) << L'T' << std::setw(2)
         << unsigned{date_time.hour} << L':' << std::setw(2) << unsigned{date_time.minute} << L':' << std::setw(2)
         << unsigned{date_time.second} << L'Z';
    return text.str();
}

date_time_t date_time_t_from_updates_release_date(const std::wstring& release_date) {
    ULVO_TRACE_SCOPE("updater::date_time_t_from_updates_release_date");
    const std::size_t length = string_conversion::utf16_length(release_date);
    // Counted in UTF-16 units before any splitting, so any text that is not exactly 20 units long
    // is unparsable.
    if (length != release_date_length) {
        common::throw_application_error(app_error::release_date_unparsable, L"release_date: ", release_date,
                                        L", release_date size: ", length);
    }
    const std::vector<std::wstring> pieces = details::split_text(release_date, L'T');
    // Exactly two pieces are required; since split_text drops empty pieces, a 'T' at either end of
    // the text does not count as a piece of its own.
    if (pieces.size() != 2) {
        common::throw_application_error(app_error::release_date_unparsable, L"release_date: ", release_date,
                                        L", release_date size: ", length, L", parts count: ", pieces.size());
    }
    const std::optional<std::vector<std::int32_t>> date = details::extract_numbers(pieces[0]);
    const std::optional<std::vector<std::int32_t>> time = details::extract_numbers(pieces[1]);
    // A number no field can hold makes no date, as other text that is not a date does.
    if (!date || !time) {
        common::throw_application_error(app_error::release_date_unparsable, L"release_date: ", release_date,
                                        L", a number beyond the range of int");
    }
    // Only the counts are checked, not the separators: "2024/01/05T10.20.30Z" parses as well.
    if (date->size() != numbers_per_piece || time->size() != numbers_per_piece) {
        common::throw_application_error(app_error::release_date_unparsable, L"release_date: ", release_date);
    }
    date_time_t result;
    result.year = details::to_year((*date)[0]);
    // Stored zero-based, so "01" becomes 0. No bound other than 255 applies here, so month 13 or
    // hour 99 still parse; check_date_time refuses them.
    result.month = details::to_byte((*date)[1] - 1);
    result.day = details::to_byte((*date)[2] - 1);
    result.hour = details::to_byte((*time)[0]);
    result.minute = details::to_byte((*time)[1]);
    result.second = details::to_byte((*time)[2]);
    return result;
}

// The bounds are for a zero-based day (0 to 30) and month (0 to 11), seconds up to 60, and years
// 2010 to 2200. A refused date is shown in its text form.
void check_date_time_ranges(const date_time_t& date_time) {
    ULVO_TRACE_SCOPE("updater::check_date_time_ranges");
    if (date_time.hour > 23 || date_time.minute > 59 || date_time.second > 60 || date_time.day > 30 ||
        date_time.month > 11 || date_time.year < 2010 || date_time.year > 2200) {
        common::throw_application_error(app_error::date_verification_failed, L"date: ",
                                        updates_release_date_from_date_time_t(date_time));
    }
}

// February's length comes from the Gregorian leap rule: 2024 and 2000 are leap years, 2100 is not.
// With the day zero-based, 29 February 2024 is day 28 < 29 and passes, while in 2023 day 28 is not
// < 28.
bool day_fits_month(const date_time_t& date_time) {
    static constexpr std::uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (date_time.month > 11) return false;
    const unsigned year = date_time.year;
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const unsigned length = days[date_time.month] + (date_time.month == 1 && leap ? 1u : 0u);
    return date_time.day < length;
}

void check_date_time(const date_time_t& date_time) {
    ULVO_TRACE_SCOPE("updater::check_date_time");
    // Ranges are checked first, so the day-in-month test only ever sees a month from 0 to 11, and
    // an out-of-range date gets the plain range message.
    check_date_time_ranges(date_time);
    if (!day_fits_month(date_time)) {
        common::throw_application_error(app_error::date_verification_failed, L"date: ",
                                        updates_release_date_from_date_time_t(date_time),
                                        L"; the month has no such day");
    }
}

bool is_later_release(const date_time_t& a, const date_time_t& b) {
    // The tuples compare field by field from year to second, so the first differing field decides;
    // equal dates give false.
    const auto fields = [](const date_time_t& d) { return std::tuple(d.year, d.month, d.day, d.hour, d.minute, d.second); };
    return fields(a) > fields(b);
}

}  // namespace updater
