// Bytes as lower-case hexadecimal text, for comparing binary results in tests.
#pragma once

#include <string>

namespace test_support {

inline std::string hex_text(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace test_support
