/*
 * Converts a time_t to local broken-down time with localtime_r, loading the zone only on the first
 * call. It formats the result with strftime into a fixed 1024-byte buffer.
 */
#include "common/date_helpers.h"

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"

using common::app_error;

namespace date_helpers {

std::string format_time(std::time_t time, const char* format) {
    if (format == nullptr) {
        common::throw_application_error(app_error::null_format_string);
    }
    std::tm local{};
    if (!to_local_time(time, local)) return {};
    char buffer[1024];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    // strftime returns 0 when the output would not fit or is empty, so both cases give an empty
    // string.
    return std::string(buffer, length);
}

bool to_local_time(std::time_t time, std::tm& local) {
    // The function-local static runs tzset on the first call only, so a later change to TZ is not
    // seen.
    static const bool zone_loaded = [] {
        tzset();
        return true;
    }();
    (void)zone_loaded;
    return localtime_r(&time, &local) != nullptr;
}

}  // namespace date_helpers
