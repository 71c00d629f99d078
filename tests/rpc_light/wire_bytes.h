// Streams as hexadecimal text and back, for golden byte strings in tests.
#pragma once

#include <string>
#include <string_view>

#include "common/hex_text.h"
#include "diag_core/binary_stream.h"

namespace test_support {

inline std::string hex_of(const serialization::binary_stream& stream) {
    return hex_text(std::string(stream.begin(), stream.end()));
}

// "04 05 00" -> a stream holding those bytes; blanks are ignored.
inline serialization::binary_stream stream_of(std::string_view hex) {
    serialization::binary_stream stream;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') continue;
        const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            stream.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return stream;
}

// Blanks removed, lower case: the form hex_of returns.
inline std::string hex(std::string_view spaced) {
    std::string text;
    for (const char c : spaced) {
        if (c != ' ') text += static_cast<char>(c >= 'A' && c <= 'F' ? c | 0x20 : c);
    }
    return text;
}

}  // namespace test_support
