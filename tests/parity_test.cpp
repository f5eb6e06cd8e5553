// setOddParity and hasOddParity: the parity bit is bit 0, and only it ever changes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "keysplit/parity.hpp"
#include "support/hex.hpp"

namespace {

using keysplit_test::fromHex;
using keysplit_test::toHex;

// Counts the set bits separately from the code under test. The parameter is unsigned, so each
// shift brings in a zero and the loop ends; 0 gives 0.
int onesIn(unsigned byte) {
    int ones = 0;
    for (; byte != 0; byte >>= 1) ones += static_cast<int>(byte & 1);
    return ones;
}

TEST(SetOddParity, EveryByteValue) {
    // The counter is wider than a byte: a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (unsigned value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        std::array<std::uint8_t, 1> byte{static_cast<std::uint8_t>(value)};
        keysplit::setOddParity(byte);
        EXPECT_EQ(onesIn(byte[0]) % 2, 1);
        EXPECT_EQ(byte[0] & 0xFE, value & 0xFE) << "a key bit changed";
        EXPECT_EQ(keysplit::hasOddParity(byte), true);
        // A fresh copy, because setOddParity changed the first one in place. For 3, with two ones,
        // the answer must be false.
        const std::array<std::uint8_t, 1> before{static_cast<std::uint8_t>(value)};
        EXPECT_EQ(keysplit::hasOddParity(before), onesIn(value) % 2 == 1);
    }
}

TEST(SetOddParity, KnownKeys) {
    // The classic odd-parity test key keeps every byte; zeros and ones get bit 0 set or cleared.
    auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    keysplit::setOddParity(key);
    EXPECT_EQ(toHex(key), "0123456789ABCDEFFEDCBA9876543210");
    auto flat = fromHex("0000FFFF1E1F8081");
    keysplit::setOddParity(flat);
    EXPECT_EQ(toHex(flat), "0101FEFE1F1F8080");
}

// An empty key passes, having no even byte. The failing keys spoil the first byte (00), then the
// last (EE, six ones), so both ends must be examined.
TEST(HasOddParity, AnyEvenByteFails) {
    EXPECT_TRUE(keysplit::hasOddParity(std::vector<std::uint8_t>{}));
    EXPECT_TRUE(keysplit::hasOddParity(fromHex("0123456789ABCDEF")));
    EXPECT_FALSE(keysplit::hasOddParity(fromHex("0023456789ABCDEF")));
    EXPECT_FALSE(keysplit::hasOddParity(fromHex("0123456789ABCDEE")));
}

}  // namespace
