// Reproducible bytes without structure, for files whose every byte must arrive in place.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace test_support {

inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator());
    return bytes;
}

}  // namespace test_support
