// Built into diag_core (layer 1); it stays among the shared headers of src/common, where its name is fixed.
// Formatting of points in time for people (log lines, dump and archive file names).
#pragma once

#include <ctime>
#include <string>

namespace date_helpers {

// The local time of `time` formatted with the strftime `format` (at most 1023 bytes of output).
// A null format throws application error 5103. A time the system cannot convert to local time, or
// a format that produces nothing, gives an empty string.
std::string format_time(std::time_t time, const char* format);

// The local broken-down time of `time` (the zone of TZ, read once); false when the system cannot
// convert it.
bool to_local_time(std::time_t time, std::tm& local);

}  // namespace date_helpers
