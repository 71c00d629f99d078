/*
 * Converts a wide path to UTF-8 strictly, turning a rejected conversion into the empty string.
 */
#include "common/details/native_path.h"

#include <stdexcept>

#include "diag_core/string_conversion.h"

namespace common::details {

std::string native_path(const std::wstring& path) {
    try {
        return string_conversion::wide_to_utf8_strict(path);
    } catch (const std::invalid_argument&) {
        return std::string();
    }
}

}  // namespace common::details
