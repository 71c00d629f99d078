// Message ids: the 32-bit keys under which user-facing texts are looked up.
//
// Bits 16 to 27 hold the facility: 0 means the system's own message table (Win32 codes), any
// other value the message catalogue. Bits 0 to 15 hold the code; bits 28 to 31 carry severity and
// flags and play no part in choosing the source.
#pragma once

#include <cstdint>
#include <system_error>

namespace error_lib {

inline constexpr std::uint32_t application_facility = 0x300;
inline constexpr std::uint32_t rpc_light_facility = 0x301;

// (facility << 16, cut to 28 bits) | the code's low 16 bits. Logs the id at DEBUG.
std::uint32_t make_message_id(std::uint32_t facility, int code);

// The code's value with the application facility for the application category, unchanged for
// every other category. Logs the id at DEBUG.
std::uint32_t make_message_id_from_error_code(const std::error_code& code);

}  // namespace error_lib
