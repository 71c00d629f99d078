// Localized messages: the text of a message id in the product language, else in English
// (United States), with the caller's arguments inserted.
//
// Ids with a facility (bits 16 to 27) are read from the message catalogue
// (message_catalogue.h); ids without one are the system's: Win32 codes, whose texts come from the
// built-in win32 table or, for an errno value without a Win32 number, from the C library.
// Formatting follows error_lib/message_format.h. Any thread may look texts up at any time.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "error_lib/message_format.h"

namespace localization {

class message_catalogue;

// The text of the id in the first language that has it, the arguments inserted, trailing white
// space removed. Throws when there is no text (D2): localization_exception "Failed to load
// localization library" for a catalogue id without a loadable catalogue, std::runtime_error
// "FormatMessageW failed" when no language has the id, localization_exception "Insertions count
// mismatch" when marks are left unfilled.
std::wstring get_message(const std::vector<std::wstring>& arguments, std::uint32_t message_id);
std::wstring get_message(std::uint32_t message_id);

// The text of the id from `module` first, else from the system's table, with the arguments
// inserted and trailing white space removed; errors as details::format_message (a null module is
// "Not found resource library").
std::wstring get_module_message(std::uint32_t message_id, const message_catalogue* module,
                                const std::vector<std::wstring>& arguments);

// get_message of the calling thread's last error.
std::wstring get_last_error_message();

// Makes the error texts of every category (error_lib) come from get_message first; an id that no
// language has is no fault there (the categories have their tables) and is not logged. Idempotent;
// the product-language set-up calls it.
void install_message_provider() noexcept;

namespace details {

enum class source_kind : int { system = 0, library = 1, both = 2 };

// The text of the id from the system's table, the catalogue `module`, or both (the catalogue
// first), with trailing white space removed. A catalogue kind without a module throws
// std::runtime_error "Not found resource library"; an unknown kind std::invalid_argument
// "Invalid flag for FormatMessage.". Otherwise as get_message.
std::wstring format_message(source_kind kind, std::uint32_t message_id, const message_catalogue* module,
                            const std::vector<std::wstring>& arguments);

inline void push_argument(std::vector<std::wstring>& out, const std::wstring& value) { out.push_back(value); }
inline void push_argument(std::vector<std::wstring>& out, std::wstring_view value) { out.emplace_back(value); }
inline void push_argument(std::vector<std::wstring>& out, const wchar_t* value) { out.emplace_back(value); }
// Narrow text is UTF-8.
void push_argument(std::vector<std::wstring>& out, std::string_view value);
inline void push_argument(std::vector<std::wstring>& out, const std::string& value) {
    push_argument(out, std::string_view(value));
}
inline void push_argument(std::vector<std::wstring>& out, const char* value) {
    push_argument(out, std::string_view(value));
}
// Anything else as a wide stream writes it (numbers in decimal).
template <class T>
void push_argument(std::vector<std::wstring>& out, const T& value) {
    std::wostringstream stream;
    stream << value;
    out.push_back(stream.str());
}

template <class... T>
std::vector<std::wstring> push_arguments(const T&... values) {
    std::vector<std::wstring> arguments;
    arguments.reserve(sizeof...(values));
    (push_argument(arguments, values), ...);
    return arguments;
}

}  // namespace details

// get_message with each value turned into an argument, in the order given.
template <class... T>
std::wstring get_message_with_args(std::uint32_t message_id, const T&... values) {
    return get_message(details::push_arguments(values...), message_id);
}

}  // namespace localization
