#include "common/handle_holder.h"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "logger/cpplogger.h"
#include "platform/descriptor.h"

void close_handle(handle_t handle) noexcept {
    const bool is_descriptor = handle >= 0 && handle <= 0x7FFFFFFF;
    const platform::close_result result =
        is_descriptor ? platform::close_descriptor(static_cast<int>(handle)) : platform::close_result::not_open;
    if (result == platform::close_result::closed) return;
    const int error_number = errno;
    try {
        if (result == platform::close_result::not_open) {
            char text[80];
            platform::format_close_failure(handle, text);
            ULVO_LOG(fatal) << static_cast<const char*>(text);
        } else {
            // Linux has released the descriptor already; closing again could hit another thread's
            // new object under the same number.
            char text[96];
            std::snprintf(text, sizeof text, "Closing handle %08llX reported errno %d; the descriptor is released.",
                          static_cast<unsigned long long>(handle), error_number);
            ULVO_LOG(warn) << static_cast<const char*>(text);
        }
    } catch (...) {
    }
    if (result == platform::close_result::not_open) std::terminate();
}
