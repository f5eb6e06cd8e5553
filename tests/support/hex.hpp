// Hexadecimal text for test fixtures, through the program's own codec (which has tests of
// its own in text_test.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex.hpp"

namespace keysplit_test {

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
    const auto bytes = keysplit::text::decodeHex(hex);
    if (!bytes) throw std::invalid_argument(bytes.error());
    return {bytes->begin(), bytes->end()};
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    keysplit::text::encodeHexUpper(bytes, out.data());
    return out;
}

}  // namespace keysplit_test
