// DES key parity: bit 0 of every DES key byte is a parity bit, not a key bit, and the field
// expects odd parity in every byte.
#pragma once

#include <cstdint>
#include <span>

namespace keysplit {

// Sets bit 0 of every byte so that the byte has an odd number of one bits; the other seven
// bits, the key bits, are left as they are.
void setOddParity(std::span<std::uint8_t> bytes) noexcept;

// True when every byte has an odd number of one bits (true for no bytes at all).
bool hasOddParity(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace keysplit
