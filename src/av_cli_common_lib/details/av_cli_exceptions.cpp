/*
 * Carries the text of a rejected command-line argument: the wide message is kept, and a UTF-8 copy
 * is made once at construction, so what() returns a pointer that stays valid as long as the
 * exception.
 */
#include "av_cli_common_lib/av_cli_exceptions.h"

#include "diag_core/string_conversion.h"

namespace av_cli {

// The narrow copy is built from the member, not the moved-from parameter. This depends on
// wide_message_ being declared before narrow_message_, since members are initialized in
// declaration order.
invalid_cl_argument::invalid_cl_argument(std::wstring message)
    : wide_message_(std::move(message)), narrow_message_(string_conversion::wide_to_utf8(wide_message_)) {}

invalid_cl_argument::~invalid_cl_argument() = default;

const char* invalid_cl_argument::what() const noexcept { return narrow_message_.c_str(); }

const std::wstring& invalid_cl_argument::wide_what() const noexcept { return wide_message_; }

}  // namespace av_cli
