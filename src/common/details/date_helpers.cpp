#include "common/date_helpers.h"

#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"

namespace date_helpers {

std::string format_time(std::time_t time, const char* format) {
    if (format == nullptr) {
        ULVO_THROW(common::application_exception(common::make_application_error_code(5103)));
    }
    static const bool zone_loaded = [] {
        tzset();
        return true;
    }();
    (void)zone_loaded;
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return {};
    char buffer[1024];
    const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, length);
}

}  // namespace date_helpers
