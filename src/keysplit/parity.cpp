#include "keysplit/parity.hpp"

#include <bit>

namespace keysplit {

void setOddParity(std::span<std::uint8_t> bytes) noexcept {
    for (auto& b : bytes) {
        const auto keyBits = static_cast<std::uint8_t>(b & 0xFE);
        b = static_cast<std::uint8_t>(keyBits | ((std::popcount(keyBits) & 1) ^ 1));
    }
}

bool hasOddParity(std::span<const std::uint8_t> bytes) noexcept {
    for (const auto b : bytes)
        if (std::popcount(b) % 2 == 0) return false;
    return true;
}

}  // namespace keysplit
