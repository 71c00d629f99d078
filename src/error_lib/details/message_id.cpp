/*
 * Builds 32-bit message ids from a facility and a code, logging each id at debug level.
 * make_message_id truncates the code to 16 bits and clears the top four bits of the shifted
 * facility. make_message_id_from_error_code keeps the full value and uses facility 0 for every
 * category except the application one.
 */
#include "error_lib/message_id.h"

#include <cstdio>

#include "error_lib/application_exception.h"
#include "error_lib/message_format.h"
#include "error_lib/win32_error.h"
#include "logger/cpplogger.h"

namespace error_lib {
namespace {
std::wstring facility_text(std::uint32_t facility) {
    wchar_t buffer[16];
    std::swprintf(buffer, sizeof buffer / sizeof buffer[0], L"0x%04X", facility);
    return buffer;
}
}  // namespace

std::uint32_t make_message_id(std::uint32_t facility, int code) {
    const auto code16 = static_cast<std::uint16_t>(code);
    // Facility 0x300 with code 5003 gives 0x0300138B; a code above 0xFFFF loses its high bits.
    const std::uint32_t id = ((facility << 16) & 0x0FFFFFFFu) | code16;
    ULVO_LOG(debug) << L"make message_id: " << localization::details::to_hex8(id) << L" [code: " << code16
                    << L"]" << L" [facility: " << facility_text(facility) << L"]";
    return id;
}

std::uint32_t make_message_id_from_error_code(const std::error_code& code) {
    const auto& category = code.category();
    const bool application = category == common::get_application_category();
    const std::uint32_t facility = application ? application_facility : 0;
    const std::uint32_t id = static_cast<std::uint32_t>(code.value()) | (facility << 16);
    const bool known = application || category == win32::get_win32_category() || category == win32::get_com_category();
    ULVO_LOG(debug) << L"make message_id: " << localization::details::to_hex8(id) << L" [err_code: " << code.value()
                    << L"]" << L" [category: " << category.name() << L"]" << L" [facility: "
                    << (known ? facility_text(facility) : std::wstring(L"<none>")) << L"]";
    return id;
}

}  // namespace error_lib
