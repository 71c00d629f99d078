// Text conversions between the encodings the system meets.
//
// In code a wide string is std::wstring, which holds UTF-32 on Linux. UTF-8 is the encoding of
// log files, narrow exception texts and the worker's result lines; UTF-16LE is what files, pipes
// and the wire carry wherever a byte layout or a size is counted in 16-bit units.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace string_conversion {

// Whether every byte is below 0x80, eight bytes at a time: the log's hot paths check each line's
// names and statements before they copy them as they stand.
inline bool is_ascii(std::string_view text) noexcept {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        bits |= word;
    }
    for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
    return (bits & 0x8080808080808080ULL) == 0;
}

// UTF-8 to wide. Throws std::range_error("bad conversion") on bytes that are not valid UTF-8
// (overlong forms, truncated or stray sequences, encoded surrogates, values above U+10FFFF).
std::wstring utf8_to_wide(std::string_view text);

// UTF-8 to wide for text read from outside that must never make the reader fail: every invalid
// sequence becomes U+FFFD.
std::wstring utf8_to_wide_lenient(std::string_view text);

// Wide to UTF-8. Never fails: a lone surrogate or a value above U+10FFFF is written as U+FFFD.
std::string wide_to_utf8(std::wstring_view text);
// The number of bytes wide_to_utf8 makes of `text`, and the same bytes written at `out` (which
// has room for them); returns the end of what was written. For writers that keep UTF-8 in memory
// of their own.
std::size_t utf8_length(std::wstring_view text) noexcept;
char* write_utf8(std::wstring_view text, char* out) noexcept;

// Wide to UTF-8 for texts that must round-trip exactly (database texts). Throws
// std::invalid_argument naming the fault when the text holds a NUL, a surrogate value or a value
// above U+10FFFF.
std::string wide_to_utf8_strict(std::wstring_view text);

// Wide to UTF-16 code units: a character beyond U+FFFF becomes a surrogate pair, a lone surrogate
// value stays one unit (so UTF-16 -> wide -> UTF-16 is lossless); a value above U+10FFFF becomes
// U+FFFD.
std::u16string wide_to_utf16(std::wstring_view text);

// UTF-16 code units to wide: a surrogate pair joins into one character, a lone surrogate stays a
// lone value.
std::wstring utf16_to_wide(std::u16string_view text);

// Number of UTF-16 code units the text takes (a character beyond U+FFFF counts 2).
std::size_t utf16_length(std::wstring_view text) noexcept;

// The same conversions over little-endian bytes, as files and the wire carry them.
std::string wide_to_utf16le(std::wstring_view text);
// Throws std::invalid_argument when the byte count is odd.
std::wstring utf16le_to_wide(std::string_view bytes);

// Appends the UTF-8 `text` to `out` for a single line of a log or a record: every control
// character (C0, DEL, C1, U+2028, U+2029), every format character (general category Cf of
// Unicode 15: the bidirectional ones such as U+202E and U+2066, U+00AD, U+200B-U+200D, U+2060,
// U+FEFF, the tag characters U+E0001 and U+E0020-U+E007F, ...) and every other default-ignorable
// code point (the Hangul fillers U+115F, U+1160, U+3164 and U+FFA0, U+034F, the variation
// selectors U+180B-U+180D, U+FE00-U+FE0F and U+E0100-U+E01EF, the unassigned U+2065, U+FFF0-U+FFF8
// and U+E0000-U+E0FFF, ...) is written as an escape ("\n",
// "\r", "\t", "\xHH" below U+0080, "\uHHHH" up to U+FFFF, "\UHHHHHHHH" above), so the text can
// neither end its line early, nor forge another, nor show its characters in another order than
// they have, nor hide a character it holds.
// With `escape_quotes`, a backslash and a double quote get a backslash too (for a text written
// between quotes). Every other byte passes unchanged.
void append_escaped_controls(std::string& out, std::string_view text, bool escape_quotes);
// The same for a wide text, with the same escapes: no round trip through UTF-8 for a text that
// stays wide. A code point that is no character (a lone surrogate) passes unchanged.
void append_escaped_controls(std::wstring& out, std::wstring_view text, bool escape_quotes);
// Whether the text holds a character that those functions escape (quotes not counted): a text
// without one is written as it stands.
bool holds_escaped_characters(std::wstring_view text) noexcept;
// The same for a wide text that goes into one log line (quotes left alone); a text without
// any of those characters comes back unchanged.
std::wstring escape_controls(const std::wstring& text);

// `text` between double quotes with every character but printable ASCII written as its code
// ("\u212A", "\U000E0041") and a backslash or a quote escaped: a name as a warning about a
// look-alike shows it, so that the Kelvin sign, a Cyrillic letter or a no-break space shows what
// it is.
std::wstring quote_with_codes(std::wstring_view text);

// A copy without the leading and trailing characters that the classic locale classifies as space
// or blank. Never throws except for allocation failure.
std::wstring trim_copy(const std::wstring& text);

}  // namespace string_conversion
