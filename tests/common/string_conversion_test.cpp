/*
 * Tests the string_conversion routines between wide strings, UTF-8 and UTF-16. Strict conversions
 * throw on bad input, lenient ones put U+FFFD in its place, and UTF-16 round trips keep lone
 * surrogates.
 */
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "diag_core/string_conversion.h"

namespace {

using namespace string_conversion;

TEST(utf8, valid_round_trips) {
    const std::wstring texts[] = {
        L"", L"plain ascii", L"\u00e9t\u00e9", L"\u0416\u0443\u043a", L"\u4e2d\u6587", L"\U0001F600 smile",
        L"\U0010FFFF", std::wstring(L"nul\0inside", 10),
    };
    for (const auto& text : texts) {
        EXPECT_EQ(utf8_to_wide(wide_to_utf8(text)), text);
    }
    EXPECT_EQ(wide_to_utf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_to_wide("\xE2\x82\xAC"), L"\u20AC");
}

TEST(utf8, invalid_input) {
    const std::string invalid[] = {
        "\x80",              // stray continuation
        "\xC3",              // truncated
        "\xC3\x28",          // bad continuation
        "\xC0\xAF",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xFF",
    };
    for (const auto& bytes : invalid) {
        // Strict decoding throws range_error, while lenient decoding replaces the bad bytes with
        // U+FFFD.
        EXPECT_THROW(utf8_to_wide(bytes), std::range_error) << testing::PrintToString(bytes);
        EXPECT_NE(utf8_to_wide_lenient("a" + bytes + "b").find(L'\uFFFD'), std::wstring::npos);
    }
    // Only the bad lead byte is replaced: "\xC3\x28" gives U+FFFD and then '(' stays.
    EXPECT_EQ(utf8_to_wide_lenient("a\xC3\x28"), L"a\uFFFD(");
}

TEST(utf8, lone_surrogates_and_out_of_range_values) {
    const std::wstring lone{static_cast<wchar_t>(0xD800), L'x', static_cast<wchar_t>(0x110000)};
    // Both the lone surrogate and the value above U+10FFFF become EF BF BD, while 'x' is kept.
    EXPECT_EQ(wide_to_utf8(lone), "\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_THROW(wide_to_utf8_strict(lone), std::invalid_argument);
    // The strict form rejects an embedded NUL as well.
    EXPECT_THROW(wide_to_utf8_strict(std::wstring(L"a\0b", 3)), std::invalid_argument);
    EXPECT_EQ(wide_to_utf8_strict(L"\U0001F600'"), "\xF0\x9F\x98\x80'");
}

TEST(utf16, pairs_join_and_lone_surrogates_survive) {
    const std::u16string units = {u'a', 0xD83D, 0xDE00, 0xDC00, u'b', 0xD800};
    const std::wstring wide = utf16_to_wide(units);
    EXPECT_EQ(wide, (std::wstring{L'a', L'\U0001F600', static_cast<wchar_t>(0xDC00), L'b', static_cast<wchar_t>(0xD800)}));
    EXPECT_EQ(wide_to_utf16(wide), units);
    // Counts UTF-16 units: a (1) + pair (2) + DC00 (1) + b (1) + D800 (1) = 6.
    EXPECT_EQ(utf16_length(wide), 6u);
    // Little-endian: 'A' gives 41 00, and U+1F600 becomes D83D DE00, so the bytes are 3D D8 00 DE.
    EXPECT_EQ(wide_to_utf16le(L"A\U0001F600"), std::string("A\0\x3D\xD8\x00\xDE", 6));
    EXPECT_EQ(utf16le_to_wide(std::string("A\0\x3D\xD8\x00\xDE", 6)), L"A\U0001F600");
    // An odd byte count cannot form whole units and throws.
    EXPECT_THROW(utf16le_to_wide(std::string("A\0B", 3)), std::invalid_argument);
}

TEST(utf16, random_unit_sequences_round_trip) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> unit(0, 0xFFFF);
    for (int round = 0; round < 500; ++round) {
        std::u16string units(static_cast<std::size_t>(round % 40), u'\0');
        // About a quarter of the units are forced into D800–DFFF, so lone and paired surrogates
        // occur often; the fixed seed makes runs repeatable.
        for (auto& u : units) u = static_cast<char16_t>(unit(random) % 4 == 0 ? 0xD800 + unit(random) % 0x800 : unit(random));
        EXPECT_EQ(wide_to_utf16(utf16_to_wide(units)), units);
    }
}

TEST(trim_copy, classic_blanks) {
    // Tab, CR, LF, VT, FF and space are trimmed from both ends; inner spaces stay.
    EXPECT_EQ(trim_copy(L" \t\r\n x y \v\f "), L"x y");
    EXPECT_EQ(trim_copy(L"   "), L"");
    EXPECT_EQ(trim_copy(L""), L"");
    EXPECT_EQ(trim_copy(L"\u00e9"), L"\u00e9");
}

}  // namespace
