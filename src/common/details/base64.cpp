/*
 * Encodes bytes as Base64 text with '=' padding and decodes it back. Encoding uses a 64-symbol
 * alphabet, and decoding uses a 256-entry reverse table built once during static initialisation.
 * The wide-string forms convert through UTF-8. encode_wstring and decode_wstring carry a wide
 * string as UTF-16LE bytes, so text can round-trip through Base64.
 */
#include "common/base64.h"

#include <array>
#include <ios>

#include "diag_core/string_conversion.h"
#include "error_lib/application_exception.h"
#include "error_lib/exception_thrower.h"
#include "logger/cpplogger.h"

using common::app_error;

namespace base64 {
namespace {

const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::int8_t no_symbol = -1;

// Every byte value maps to no_symbol except the 64 alphabet characters, which map to their 6-bit
// position. '=' is not in the table, so the decoder must stop before it.
std::array<std::int8_t, 256> make_values() {
    std::array<std::int8_t, 256> values{};
    values.fill(no_symbol);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

const std::array<std::int8_t, 256> symbol_values = make_values();

[[noreturn]] void throw_invalid_symbol(unsigned char symbol) {
    // The value is printed as a stream does with hexadecimal base and show-base set.
    common::throw_application_error(app_error::invalid_base64_symbol, L"Invalid Base64 symbol: ", std::hex,
                                    std::showbase, static_cast<unsigned>(symbol));
}

}  // namespace

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
    ULVO_TRACE_SCOPE("base64::base64_encode");
    const std::size_t size = bytes.size();
    std::string text;
    // Four symbols for each started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8
    // characters.
    text.resize((size + 2) / 3 * 4);
    char* out = text.data();
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    // Each full group of three bytes (24 bits) is split into four 6-bit indices, high bits first.
    for (; i + 3 <= size; i += 3) {
        const unsigned b0 = in[i], b1 = in[i + 1], b2 = in[i + 2];
        *out++ = alphabet[b0 >> 2];
        *out++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = alphabet[b2 & 63];
    }
    // A tail of one byte gives two symbols and "=="; a tail of two bytes gives three symbols and
    // "=". For example, the byte 0x4D gives 19 ('T') and 16 ('Q'), so the output is "TQ==".
    const std::size_t rest = size - i;
    if (rest > 0) {
        const unsigned b0 = in[i];
        const unsigned b1 = rest > 1 ? in[i + 1] : 0;
        *out++ = alphabet[b0 >> 2];
        *out++ = alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = rest > 1 ? alphabet[(b1 & 15) << 2] : '=';
        *out++ = '=';
    }
    return text;
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
    ULVO_TRACE_SCOPE("base64::base64_decode");
    // Decoding ends at the first '=', so anything after it is ignored, valid symbols included.
    // Text without '=' is read to its end.
    std::size_t end = text.find('=');
    if (end == std::string::npos) end = text.size();

    std::vector<std::uint8_t> bytes;
    bytes.reserve(end / 4 * 3 + 2);
    unsigned group = 0;  // the symbols' bits, 6 per symbol
    int count = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char symbol = static_cast<unsigned char>(text[i]);
        const std::int8_t value = symbol_values[symbol];
        // Any character outside the alphabet, whitespace included, throws invalid_base64_symbol.
        if (value == no_symbol) throw_invalid_symbol(symbol);
        // After four symbols the group holds exactly 24 bits; the three bytes are then taken high
        // byte first.
        group = (group << 6) | static_cast<unsigned>(value);
        if (++count == 4) {
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
        }
    }
    // A last group of k symbols completed with zeros keeps k - 1 bytes.
    if (count >= 2) {
        // The missing symbols are shifted in as zero bits so that the kept bytes sit at the top.
        // "TQ" leaves count 2 and group 19 * 64 + 16 = 1232; shifting by 12 gives 0x4D0000, which
        // yields the single byte 0x4D. A lone leftover symbol (count 1) yields nothing.
        group <<= 6 * (4 - count);
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (count == 3) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    }
    return bytes;
}

std::wstring base64_encode_wstring(const std::vector<std::uint8_t>& bytes) {
    ULVO_TRACE_SCOPE("base64::base64_encode_wstring");
    return string_conversion::utf8_to_wide(base64_encode(bytes));
}

std::vector<std::uint8_t> base64_decode_wstring(const std::wstring& text) {
    ULVO_TRACE_SCOPE("base64::base64_decode_wstring");
    return base64_decode(string_conversion::wide_to_utf8(text));
}

std::wstring encode_wstring(const std::wstring& text) {
    ULVO_TRACE_SCOPE("base64::encode_wstring");
    const std::string units = string_conversion::wide_to_utf16le(text);
    return base64_encode_wstring(std::vector<std::uint8_t>(units.begin(), units.end()));
}

std::wstring decode_wstring(const std::wstring& text) {
    const std::vector<std::uint8_t> bytes = base64_decode_wstring(text);
    // A trailing odd byte is dropped, because each UTF-16LE unit takes two bytes.
    const std::size_t even = bytes.size() & ~std::size_t{1};
    return string_conversion::utf16le_to_wide(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), even));
}

}  // namespace base64
