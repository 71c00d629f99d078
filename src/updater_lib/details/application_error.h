// The application exception of a code, as the updater's throw sites build it.
#pragma once

#include "error_lib/application_exception.h"

namespace updater::details {

inline common::application_exception app_error(int code) {
    return common::application_exception(common::make_application_error_code(code));
}

}  // namespace updater::details
