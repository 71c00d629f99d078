// One table of release dates for every layer that decides "later" and "equal": the worker's
// up-to-date check, the real worker's run and the service's update task take the same rows and
// must come to the same verdict on each.
#pragma once

#include <string>
#include <vector>

#include "package_writer/package_writer.h"
#include "updater_lib/release_date.h"

namespace release_date_rows {

enum class verdict {
    same,     // the stored release: the worker fetches nothing, the service stores nothing (5408)
    earlier,  // the worker fetches nothing; a package of it is refused (5354)
    later,    // fetched and stored
    no_date,  // the offered date names a day its month does not have: refused before a fetch,
              // and a package that carries it is a bad package (5356)
};

struct row {
    const char* what;
    const char* stored;   // the newest stored release as the worker is told it
    const char* offered;  // the information file's date, spelt as a source may spell it
    verdict expected;
};

inline const std::vector<row>& rows() {
    static const std::vector<row> table{
        {"the stored date", "2017-04-22T06:08:10Z", "2017-04-22T06:08:10Z", verdict::same},
        {"the stored date with slashes", "2017-04-22T06:08:10Z", "2017/04/22T06:08:10Z", verdict::same},
        {"the stored date with a plus for the zone", "2017-04-22T06:08:10Z", "2017-04-22T06:08:10+", verdict::same},
        {"the stored date with five year digits and one month digit", "2017-04-22T06:08:10Z", "02017-4-22T06:08:10Z",
         verdict::same},
        {"equal instants in two other spellings", "2017/04/22T6:8:10Z++", "2017-4-22T06:08:10Z+", verdict::same},
        {"one second later", "2017-04-22T06:08:10Z", "2017-04-22T06:08:11Z", verdict::later},
        {"one second earlier", "2017-04-22T06:08:10Z", "2017-04-22T06:08:09Z", verdict::earlier},
        {"April 31", "2150-04-30T12:00:00Z", "2150-04-31T12:00:00Z", verdict::no_date},
        // A store written before days were checked may hold April 31; May 1 is still later.
        {"May 1 after an April 31 stored before", "2150-04-31T12:00:00Z", "2150-05-01T06:00:00Z", verdict::later},
        {"February 29 of a leap year", "2024-02-28T12:00:00Z", "2024-02-29T12:00:00Z", verdict::later},
        {"February 29 of a common year", "2023-02-28T12:00:00Z", "2023-02-29T12:00:00Z", verdict::no_date},
        {"February 29 of 2100, a common year", "2100-02-28T12:00:00Z", "2100-02-29T12:00:00Z", verdict::no_date},
        {"23:59:60 after 23:59:59", "2016-12-31T23:59:59Z", "2016-12-31T23:59:60Z", verdict::later},
        {"23:59:60 before the next day", "2017-01-01T00:00:00Z", "2016-12-31T23:59:60Z", verdict::earlier},
    };
    return table;
}

// A date text with one field a digit run no field can hold, for every field: each is no date
// (5388) wherever a date is read. A run beyond the signed 32-bit range still fits the text's 20
// characters; one beyond 64 bits does not, and is refused for its length before its digits.
struct beyond_range_row {
    const char* field;
    std::string text;
};

inline std::vector<beyond_range_row> beyond_range_rows() {
    static const char* const fields[] = {"year", "month", "day", "hour", "minute", "second"};
    const std::string runs[] = {"2147483648", "18446744073709551616"};  // INT32_MAX + 1, 2^64
    std::vector<beyond_range_row> table;
    for (const std::string& run : runs) {
        for (std::size_t i = 0; i < 6; ++i) {
            std::string values[6] = {"1", "1", "1", "0", "0", "0"};
            values[i] = run;
            table.push_back({fields[i], values[0] + "-" + values[1] + "-" + values[2] + "T" + values[3] + ":" +
                                            values[4] + ":" + values[5]});
        }
    }
    return table;
}

// The fields of a date text, parsed as the system parses it.
inline updater::date_time_t parsed(const std::string& text) {
    return updater::date_time_t_from_updates_release_date(std::wstring(text.begin(), text.end()));
}

// The date written the one way the service records it.
inline std::string canonical(const std::string& text) {
    const std::wstring wide = updater::updates_release_date_from_date_time_t(parsed(text));
    return std::string(wide.begin(), wide.end());
}

// `layout` with a header that carries the date of `text`, whatever day it names.
inline void set_release(package_tools::package_layout& layout, const std::string& text) {
    const updater::date_time_t date = parsed(text);
    layout.year = date.year;
    layout.month = date.month;
    layout.day = date.day;
    layout.hour = date.hour;
    layout.minute = date.minute;
    layout.second = date.second;
}

}  // namespace release_date_rows
