// Two secp256k1 key pairs with fixed scalars, so that tests name stable public octets in both
// forms. Test-only: no product ever trusts these keys.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

struct ec_test_key {
    std::string_view scalar;        // hex, 32 bytes
    std::string_view compressed;    // hex, 33 bytes
    std::string_view uncompressed;  // hex, 65 bytes
};

inline constexpr ec_test_key first_test_key{
    "2f03d155afb0597c2ded02962ac13b6b0ffad069341e7c5feb3322bd0889d774",
    "038ec119eaface6830a326b29428f348d2597f9b941398befe5f437bb3af3566b6",
    "048ec119eaface6830a326b29428f348d2597f9b941398befe5f437bb3af3566b6"
    "9bd1c495fabf491358bcccf64b3fabd23f6f8a55857fc25f8214e30e81c59465",
};

inline constexpr ec_test_key second_test_key{
    "34ffe252a2a02769a4a8c216ba5c0e2274b0e0dcadaffed4ccf86295a3be80c0",
    "02bf74ddf6b085468623f375e7b5e2f0d999959f73129f211d846dc569f748687b",
    "04bf74ddf6b085468623f375e7b5e2f0d999959f73129f211d846dc569f748687b"
    "f606eecbaede7df22d2345eb4121526fce706490e3ce5aff545588a2df9b494a",
};

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

}  // namespace test_support
