// The text of a caught exception as the update service logs and audits it. Any thread.
#pragma once

#include <exception>
#include <string>

#include "diag_core/string_conversion.h"

namespace management::updates::details {

// `e.what()` read as UTF-8 (an invalid sequence becomes U+FFFD), with every control character
// escaped: the text may carry a file name or the worker's words, and neither may end its log line
// early or forge another.
inline std::wstring exception_text(const std::exception& e) {
    return string_conversion::escape_controls(string_conversion::utf8_to_wide_lenient(e.what()));
}

}  // namespace management::updates::details
