// Where error texts come from: the localized catalogue (installed by the localization module
// through a provider, since it lives in a higher layer), the system's message table and the
// built-in English tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace error_lib {

// The localized text of a message id with its insertions filled; throws any std::exception when
// there is no text. Installed by the localization module; absent until then.
using localized_message_provider = std::wstring (*)(std::uint32_t message_id,
                                                    const std::vector<std::wstring>& arguments);

void set_localized_message_provider(localized_message_provider provider) noexcept;

// Looks the id up through the installed provider. Throws std::runtime_error when there is none,
// and whatever the provider throws.
std::wstring get_localized_message(std::uint32_t message_id, const std::vector<std::wstring>& arguments);

// The readable UTF-8 text of an application error code with its arguments inserted: the
// localized text (message id with facility 0x300) when there is one, else the built-in English
// text formatted with the arguments. A code with neither throws application error 5003 (through
// the thrower, details "Invalid result code: " + the code as an unsigned 16-bit number); a text
// whose marks the arguments do not fill throws what the formatter throws (message_format.h).
std::string get_application_error_text(int code, const std::vector<std::wstring>& arguments);

// The text of an application code on its own, without arguments: the localized text when there
// is one, else the built-in English text. Nothing for a code with neither, or whose built-in text
// has insertion marks (only an exception that filled them can say it).
std::optional<std::string> find_application_code_text(int code);

namespace details {
// Built-in English texts of the tables; nullptr when a code has none.
const char* find_application_text(std::uint32_t code) noexcept;
const char* find_win32_text(std::uint32_t code) noexcept;
const char* find_com_text(std::uint32_t code) noexcept;

// The system's own text of a facility-0 message id: the win32 table's text, or for a code made
// from an errno value without a Win32 number (last_error.h) the C library's text with the same
// " Code: " suffix. Nothing for other codes.
std::optional<std::string> system_message_text(std::uint32_t code);

// The shared steps of the error-text lookups: the localized text of
// make_message_id(facility, code), else the table's text formatted with the arguments; nothing
// when the table has no entry either.
std::optional<std::string> lookup_error_text(std::uint32_t facility, int code,
                                             const std::vector<std::wstring>& arguments,
                                             const char* (*find_in_table)(std::uint32_t) noexcept);
}  // namespace details

}  // namespace error_lib
