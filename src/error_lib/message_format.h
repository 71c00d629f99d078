// The formatting half of message lookup: insertion of arguments into a message text, the order of
// languages a lookup tries, and the checks that every insertion mark was filled.
//
// A message text holds insertion marks %1 .. %99 (an optional "!fmt!" after the number is accepted
// and ignored: every argument is a string) and the escapes %n (line break), %r, %t, %%, %., %!,
// "% " and %0 (ends the text). Arguments are inserted as they are, never scanned for marks.
//
// The localization module builds the catalogue lookup on top of this; the built-in error tables
// use it directly, so their texts are formatted by the same rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localization {

using language_id = std::uint16_t;
inline constexpr language_id english_united_states = 0x409;

// The language every lookup tries first. 0x409 until the product languages are installed at
// start-up; written before the threads that look texts up exist, read by any thread.
extern std::atomic<language_id> product_language_id;

// A lookup failure of this module: a missing catalogue, missing insertions.
class localization_exception : public std::exception {
public:
    explicit localization_exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

namespace details {

// "0x" and eight upper-case hexadecimal digits.
std::wstring to_hex8(std::uint32_t value);

// The highest insertion number in the text: a '%' followed by 1 to 9 decimal digits; a '%' with no
// digit or with ten or more is skipped; 0 when there is none (so %0 does not count).
unsigned max_insertion_number(std::wstring_view text) noexcept;

// " [arg_1: a] [arg_2: b]" ..., empty for no arguments.
std::wstring describe_arguments(const std::vector<std::wstring>& arguments);

// The requested language when not 0, then the product language when not 0 and different, then
// 0x409 unless one of them already is 0x409.
std::vector<language_id> get_languages_to_try(language_id requested, language_id product);

// Fills the marks of `text` from `arguments` and writes its escapes out (%n a line feed, %% a
// percent sign, ...); the line breaks that %n and %r put at the very end are dropped, since they
// close the text's last line and would show as an empty line or an escape wherever it goes. With
// `arguments` null the insertion marks stay as they are written, the escapes are written out all
// the same. Gives nothing when a mark asks for an argument that was not given.
std::optional<std::wstring> expand_insertions(std::wstring_view text, const std::vector<std::wstring>* arguments);

// Where a lookup finds the raw text of a message for one language; nothing when it has none.
using text_source = std::function<std::optional<std::wstring>(language_id)>;

// Tries the languages of get_languages_to_try(requested, product_language_id) in order and returns
// the first text that `source` has and that formats with the arguments (a text that needs more
// arguments than were given is logged at WARN and the next language tried).
// Throws std::runtime_error "FormatMessageW failed" when no language gives a text, and
// localization_exception "Insertions count mismatch" when a mark is left that no argument explains
// (a text with marks looked up without arguments); both through the thrower.
std::wstring format_message_for_languages(const text_source& source, std::uint32_t message_id,
                                          language_id requested, const std::vector<std::wstring>& arguments);

// The UTF-8 text itself used as the message, formatted with the arguments as above. Nothing is
// trimmed. Throws std::range_error on invalid UTF-8.
std::wstring format_text_with_args(std::string_view text, const std::vector<std::wstring>& arguments);

}  // namespace details
}  // namespace localization
