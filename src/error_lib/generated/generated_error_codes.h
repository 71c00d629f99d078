// The built-in English tables of the application, win32 and com error texts, generated at build
// time from the data files in src/error_lib/data. They are constant; any thread may read them.
#pragma once

#include <cstdint>
#include <span>

namespace error_lib {

struct error_text_entry {
    std::uint32_t code;  // for the com table an HRESULT, compared as a 32-bit pattern
    const char* text;    // ASCII; application and com texts may hold insertion marks
};

namespace details {

std::span<const error_text_entry> application_error_table() noexcept;
// Ascending; each text ends with " Code: <decimal> (0x<HEX>)" and holds no '%'.
std::span<const error_text_entry> win32_error_table() noexcept;
// Each text ends with " Code: 0x<eight HEX digits>".
std::span<const error_text_entry> com_error_table() noexcept;

// The text of the first entry whose code is `code`, scanning front to back; nullptr when none.
const char* find_text(std::span<const error_text_entry> table, std::uint32_t code) noexcept;

}  // namespace details
}  // namespace error_lib
