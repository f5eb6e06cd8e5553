// The two threshold schemes behind threshold.hpp, and the field they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "keysplit/threshold.hpp"

namespace keysplit::detail {

// Multiplication in GF(2^8) modulo x^8+x^4+x^3+x^2+1 (0x11d): a carry-less multiply whose
// reduction and every step are masks, so that neither branch nor memory access depends on
// the bytes multiplied.
constexpr std::uint8_t gfMultiply(std::uint8_t a, std::uint8_t b) noexcept {
    std::uint8_t product = 0;
    for (int bit = 0; bit < 8; ++bit) {
        product = static_cast<std::uint8_t>(product ^ (static_cast<std::uint8_t>(-(b & 1)) & a));
        const auto carry = static_cast<std::uint8_t>(-(a >> 7));
        a = static_cast<std::uint8_t>((a << 1) ^ (carry & 0x1d));
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return product;
}

// The inverse of a non-zero element: a^254, by a fixed chain of squarings and products (no
// branch on `a`). 0 gives 0.
constexpr std::uint8_t gfInverse(std::uint8_t a) noexcept {
    std::uint8_t result = 1;
    std::uint8_t power = a;        // a^(2^i)
    for (int i = 1; i < 8; ++i) {  // 254 = 2 + 4 + ... + 128
        power = gfMultiply(power, power);
        result = gfMultiply(result, power);
    }
    return result;
}

// Shamir's split: one share per custodian, A at x = 1.
std::expected<std::vector<CustodianShare>, std::string> splitShamir(std::span<const std::uint8_t> key, std::size_t k,
                                                                    std::size_t n, const RandomSource& random);

// The XOR-set split of threshold.hpp.
std::expected<std::vector<CustodianShare>, std::string> splitXorSets(std::span<const std::uint8_t> key, std::size_t k,
                                                                     std::size_t n, bool oddParity,
                                                                     const RandomSource& random);

// formThreshold of each scheme, the threshold and custodians already checked.
std::expected<FormedKey, std::string> formShamir(const Threshold& threshold, std::span<const CustodianShare> given,
                                                 const KeyCheck& isKey);
std::expected<FormedKey, std::string> formXorSets(const Threshold& threshold, std::span<const CustodianShare> given);

// "A", "A and B", "A, B and C".
std::string letterList(std::span<const std::size_t> custodians);

}  // namespace keysplit::detail
