#include "diag_core/string_conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <locale>
#include <stdexcept>

namespace string_conversion {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

bool is_surrogate(char32_t c) noexcept { return c >= 0xD800 && c <= 0xDFFF; }

// What a one-line record shows as an escape: the controls (C0, DEL, C1), the two separators that
// some readers take for line ends (U+2028, U+2029), the format characters (general category Cf,
// Unicode 15) and every other default-ignorable code point (Default_Ignorable_Code_Point, Unicode
// 15, assigned or not). A text chosen elsewhere (a mirror's package name, its version label) would
// with them show reordered (U+202E makes "gpj.exe" read "exe.jpg"), or hide what it holds: "2.0"
// followed by U+200B and U+FEFF reads "2.0", a Hangul filler (U+3164) and a variation selector
// (U+FE0F) after it read "2.0 ", and the tag characters are not drawn at all.
bool is_escaped_code_point(std::uint32_t c) noexcept {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return true;
    if (c < 0xAD) return false;  // most text, at one comparison
    struct range {
        std::uint32_t first;
        std::uint32_t last;
    };
    // Both sets in one ascending list of ranges.
    static constexpr range hidden_characters[] = {
        {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
        {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
        {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    return std::any_of(std::begin(hidden_characters), std::end(hidden_characters),
                       [c](const range& r) { return c >= r.first && c <= r.last; });
}

// The escape of a code point: "\xHH" below U+0080, "\uHHHH" up to U+FFFF, and "\UHHHHHHHH" above,
// whose fixed width keeps a digit that follows from reading as part of the code.
const char* escape_format(std::uint32_t c) noexcept {
    return c < 0x80 ? "\\x%02X" : c <= 0xFFFF ? "\\u%04X" : "\\U%08X";
}
const wchar_t* wide_escape_format(std::uint32_t c) noexcept {
    return c < 0x80 ? L"\\x%02X" : c <= 0xFFFF ? L"\\u%04X" : L"\\U%08X";
}

// Decodes one UTF-8 sequence starting at text[pos]. Returns false on an invalid sequence and then
// sets `length` to the number of bytes to skip (at least 1).
bool decode_one(std::string_view text, std::size_t pos, char32_t& out, std::size_t& length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        out = lead;
        length = 1;
        return true;
    }
    std::size_t needed;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        needed = 1;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        needed = 2;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        needed = 3;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        length = 1;
        return false;
    }
    std::size_t i = 1;
    for (; i <= needed; ++i) {
        if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
            length = i;
            return false;
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    length = needed + 1;
    if (value < minimum || value > 0x10FFFF || is_surrogate(value)) return false;
    out = value;
    return true;
}

template <bool Lenient>
std::wstring decode_utf8(std::string_view text) {
    std::wstring result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {  // fast path for ASCII runs
            result.push_back(static_cast<wchar_t>(lead));
            ++pos;
            continue;
        }
        char32_t c = 0;
        std::size_t length = 0;
        if (!decode_one(text, pos, c, length)) {
            if constexpr (!Lenient) {
                throw std::range_error("bad conversion");
            }
            c = replacement_character;
        }
        result.push_back(static_cast<wchar_t>(c));
        pos += length;
    }
    return result;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) { return decode_utf8<false>(text); }

std::wstring utf8_to_wide_lenient(std::string_view text) { return decode_utf8<true>(text); }

std::string wide_to_utf8(std::wstring_view text) {
    std::string result(utf8_length(text), '\0');
    write_utf8(text, result.data());
    return result;
}

namespace {

// One OR over the whole text (which the compiler vectorizes) settles the common case: log texts
// are mostly ASCII, and for them every character is one byte.
bool all_ascii(std::wstring_view text) noexcept {
    std::uint32_t bits = 0;
    for (const wchar_t w : text) bits |= static_cast<std::uint32_t>(w);
    return bits < 0x80;
}

}  // namespace

std::size_t utf8_length(std::wstring_view text) noexcept {
    if (all_ascii(text)) return text.size();
    std::size_t length = 0;
    for (const wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        if (c < 0x80) length += 1;
        else if (c < 0x800) length += 2;
        else if (c < 0x10000 || c > 0x10FFFF) length += 3;  // a surrogate or an invalid value: U+FFFD
        else length += 4;
    }
    return length;
}

char* write_utf8(std::wstring_view text, char* out) noexcept {
    if (all_ascii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i]);
        return out + text.size();
    }
    for (const wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
            continue;
        }
        if (c > 0x10FFFF || is_surrogate(c)) c = replacement_character;
        if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string wide_to_utf8_strict(std::wstring_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<char32_t>(text[i]);
        if (c == 0) {
            throw std::invalid_argument("The text contains a NUL character at position " +
                                        std::to_string(i) + ".");
        }
        if (c > 0x10FFFF || is_surrogate(c)) {
            throw std::invalid_argument(
                "The text contains an unpaired surrogate or an invalid character at position " +
                std::to_string(i) + ".");
        }
        append_utf8(result, c);
    }
    return result;
}

std::u16string wide_to_utf16(std::wstring_view text) {
    std::u16string result;
    result.reserve(text.size());
    for (const wchar_t w : text) {
        auto c = static_cast<char32_t>(w);
        if (c > 0x10FFFF) c = replacement_character;
        if (c >= 0x10000) {
            c -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(c));
        }
    }
    return result;
}

std::wstring utf16_to_wide(std::u16string_view text) {
    std::wstring result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            const char32_t c = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                               (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            result.push_back(static_cast<wchar_t>(c));
            ++i;
        } else {
            result.push_back(static_cast<wchar_t>(unit));
        }
    }
    return result;
}

std::size_t utf16_length(std::wstring_view text) noexcept {
    std::size_t length = 0;
    // One unsigned comparison per character (0x10000..0x10FFFF takes a surrogate pair) lets the
    // compiler vectorize this, and a 32-bit count per block keeps the vectors 32 bits wide: every
    // history entry is measured with it.
    constexpr std::size_t block = std::size_t{1} << 30;
    for (std::size_t from = 0; from < text.size(); from += block) {
        const std::wstring_view part = text.substr(from, block);
        std::uint32_t pairs = 0;
        for (const wchar_t w : part) pairs += static_cast<std::uint32_t>(w) - 0x10000u < 0x100000u;
        length += pairs;
    }
    return text.size() + length;
}

std::string wide_to_utf16le(std::wstring_view text) {
    const std::u16string units = wide_to_utf16(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::wstring utf16le_to_wide(std::string_view bytes) {
    if (bytes.size() % 2 != 0) {
        throw std::invalid_argument("UTF-16LE text has an odd number of bytes.");
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return utf16_to_wide(units);
}

std::wstring quote_with_codes(std::wstring_view text) {
    std::wstring shown = L"\"";
    for (const wchar_t c : text) {
        const auto value = static_cast<std::uint32_t>(c);
        if (value >= 0x20 && value < 0x7F) {
            if (c == L'"' || c == L'\\') shown += L'\\';
            shown += c;
            continue;
        }
        wchar_t code[12];
        std::swprintf(code, std::size(code), wide_escape_format(value), value);
        shown += code;
    }
    return shown + L'"';
}

std::wstring trim_copy(const std::wstring& text) {
    static const auto& facet = std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
    const auto is_trimmed = [](wchar_t c) {
        return facet.is(std::ctype_base::space | std::ctype_base::blank, c);
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trimmed(text[begin])) ++begin;
    while (end > begin && is_trimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

void append_escaped_controls(std::string& out, std::string_view text, bool escape_quotes) {
    const auto append_code = [&out](unsigned value) {
        char code[12];
        std::snprintf(code, sizeof code, escape_format(value), value);
        out += code;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (escape_quotes && (byte == '\\' || byte == '"')) {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else {
            // A byte of a sequence that is no UTF-8 passes as it is, as every other byte does.
            char32_t code_point = 0;
            std::size_t length = 1;
            const bool decoded = decode_one(text, i, code_point, length);
            if (!decoded) length = 1;
            if (decoded && is_escaped_code_point(code_point)) {
                append_code(code_point);
            } else {
                out.append(text.substr(i, length));
            }
            i += length - 1;
        }
    }
}

void append_escaped_controls(std::wstring& out, std::wstring_view text, bool escape_quotes) {
    const auto append_code = [&out](unsigned value) {
        wchar_t code[12];
        std::swprintf(code, std::size(code), wide_escape_format(value), value);
        out += code;
    };
    for (const wchar_t c : text) {
        const auto value = static_cast<std::uint32_t>(c);
        if (escape_quotes && (c == L'\\' || c == L'"')) {
            out += L'\\';
            out += c;
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\r') {
            out += L"\\r";
        } else if (c == L'\t') {
            out += L"\\t";
        } else if (is_escaped_code_point(value)) {
            append_code(value);
        } else {
            out += c;
        }
    }
}

bool holds_escaped_characters(std::wstring_view text) noexcept {
    return std::any_of(text.begin(), text.end(),
                       [](wchar_t c) { return is_escaped_code_point(static_cast<std::uint32_t>(c)); });
}

std::wstring escape_controls(const std::wstring& text) {
    if (!holds_escaped_characters(text)) return text;
    std::wstring escaped;
    append_escaped_controls(escaped, text, false);
    return escaped;
}

}  // namespace string_conversion
