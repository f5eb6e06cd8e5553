#include "keysplit/parity.hpp"

namespace keysplit {
namespace {

// 1 when `b` has an odd number of bits set. Folded by hand: std::popcount compiles to a call
// into libgcc on processors without POPCNT, one more page of code for a run to fault in.
unsigned oddBits(std::uint8_t b) noexcept {
    unsigned x = b;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return x & 1;
}

}  // namespace

void setOddParity(std::span<std::uint8_t> bytes) noexcept {
    for (auto& b : bytes) {
        const auto keyBits = static_cast<std::uint8_t>(b & 0xFE);
        b = static_cast<std::uint8_t>(keyBits | (oddBits(keyBits) ^ 1));
    }
}

bool hasOddParity(std::span<const std::uint8_t> bytes) noexcept {
    for (const auto b : bytes)
        if (oddBits(b) == 0) return false;
    return true;
}

}  // namespace keysplit
