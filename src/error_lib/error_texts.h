// Where error texts come from: the localized catalogue (installed by the localization module
// through a provider, since it lives in a higher layer) and the built-in English tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace error_lib {

// The localized text of a message id with its insertions filled; throws any std::exception when
// the catalogue has no text. Installed by the localization module; absent until then.
using localized_message_provider = std::wstring (*)(std::uint32_t message_id,
                                                    const std::vector<std::wstring>& arguments);

void set_localized_message_provider(localized_message_provider provider) noexcept;

// Looks the id up through the installed provider. Throws std::runtime_error when there is none,
// and whatever the provider throws.
std::wstring get_localized_message(std::uint32_t message_id, const std::vector<std::wstring>& arguments);

// The readable UTF-8 text of an application error code with its arguments inserted: the
// localized text when there is one, else the built-in English text.
std::string get_application_error_text(int code, const std::vector<std::wstring>& arguments);

namespace details {
// Built-in English texts of the win32 and com tables; nullptr when a code has none.
const char* find_win32_text(std::uint32_t code) noexcept;
const char* find_com_text(std::uint32_t code) noexcept;
}  // namespace details

}  // namespace error_lib
