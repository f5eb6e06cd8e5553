// generateKey: the lengths each key type takes, redrawing a zero key, odd parity of DES keys,
// and the random source's failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/parity.hpp"
#include "keysplit/part_code.hpp"
#include "support/hex.hpp"

namespace {

using keysplit::generateKey;
using keysplit::RandomSource;
using keysplit_test::fromHex;
using keysplit_test::toHex;

// Hands out the given byte patterns in turn and counts the draws.
struct Scripted {
    // Each entry is one draw in hex. It must decode to exactly the number of bytes asked for, or
    // the draw fails.
    std::vector<std::string> patterns;
    // Counts the patterns consumed, and is also the index of the next one. A call on an exhausted
    // script fails without raising it.
    std::size_t draws = 0;
    RandomSource source() {
        // The returned function holds a pointer to this object, so the object must outlive it and
        // stay in place. That is also how the caller can read the count afterwards.
        return [this](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            if (draws == patterns.size()) return std::unexpected(std::string("scripted source exhausted"));
            const auto bytes = fromHex(patterns[draws++]);
            if (bytes.size() != out.size()) return std::unexpected(std::string("scripted source: wrong size"));
            std::copy(bytes.begin(), bytes.end(), out.begin());
            return {};
        };
    }
};

TEST(GenerateKey, LengthsOfEachKeyType) {
    struct Case {
        std::int64_t length;
        std::string_view keyType;
        std::string_view error;  // empty: a key is drawn
    };
    // These endings do double duty: a row's error is compared with them below to tell a length
    // error from an unsupported key type, and to pick the type name expected in the full message.
    constexpr std::string_view kAes = "(should be 16 or 32)";
    constexpr std::string_view kDes = "(should be 8, 16 or 24)";
    const Case cases[] = {
        {16, "AES", ""},
        {32, "aes", ""},
        {8, "DES", ""},
        {16, "des", ""},
        {24, "Des", ""},
        {24, "AES", kAes},
        {8, "AES", kAes},
        {64, "AES", kAes},
        {0, "AES", kAes},
        {-16, "AES", kAes},
        {32, "DES", kDes},
        {7, "DES", kDes},
        {-8, "DES", kDes},
        {9223372036854775807, "DES", kDes},
        {16, "3DES", "key type not supported (should be AES or DES)"},
        {16, "", "key type not supported (should be AES or DES)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " " << c.keyType);
        const auto key = generateKey(c.length, c.keyType);
        if (c.error.empty()) {
            ASSERT_TRUE(key.has_value()) << key.error();
            // The cast loses nothing, as the rows that expect a key all have small positive
            // lengths.
            EXPECT_EQ(key->size(), static_cast<std::size_t>(c.length));
            continue;
        }
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().ends_with(c.error)) << key.error();
        // Length errors are compared in full, so the number must be printed as given, sign and all
        // 19 digits of the largest value included. For an unsupported type only the ending is
        // checked.
        if (c.error == kAes || c.error == kDes) {
            EXPECT_EQ(key.error(), "invalid key length " + std::to_string(c.length) + " for " +
                                       (c.error == kAes ? "AES" : "DES") + " keys " + std::string(c.error));
        }
    }
}

TEST(GenerateKey, DrawsFromTheSource) {
    struct Case {
        std::string name;
        std::int64_t length;
        std::string_view keyType;
        std::vector<std::string> draws;
        std::string key;  // empty: fails with `error`
        std::string error = {};
    };
    const std::string zero16(32, '0');
    // In the parity row 00 becomes 01 and 03 (two bits set) becomes 02, while 07 (three bits)
    // stays. A DES draw of zeros would become 01 in every byte, so looking for zero bytes after
    // the parity step would miss it. The row of only zeros scripts eight draws: a ninth would
    // report an exhausted script instead of the expected error.
    const Case cases[] = {
        {"AES as drawn", 16, "AES", {"000102030405060708090A0B0C0D0E0F"}, "000102030405060708090A0B0C0D0E0F"},
        // DES keys get odd parity in every byte; the seven key bits stay as drawn.
        {"DES with odd parity", 16, "DES", {"000102030405060708090A0B0C0D0E0F"}, "010102020404070708080B0B0D0D0E0E"},
        {"a zero key drawn again",
         16,
         "AES",
         {zero16, zero16, "00000000000000000000000000000001"},
         "00000000000000000000000000000001"},
        {"zero key bits drawn again", 8, "DES", {"0000000000000000", "0000000000000080"}, "0101010101010180"},
        {"only zeros", 16, "AES", std::vector<std::string>(8, zero16), "", "the random source gives only zero bytes"},
        {"the source's failure", 16, "AES", {}, "", "scripted source exhausted"},
        {"a failure after a zero draw", 16, "AES", {zero16}, "", "scripted source exhausted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted source{c.draws};
        const auto key = generateKey(c.length, c.keyType, source.source());
        if (c.key.empty()) {
            ASSERT_FALSE(key.has_value());
            EXPECT_EQ(key.error(), c.error);
            continue;
        }
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(toHex(*key), c.key);
        // An exact count shows that zero draws were repeated and that nothing was drawn after the
        // first usable key: three draws for the repeated AES row, one for a plain row.
        EXPECT_EQ(source.draws, c.draws.size());
    }
}

// The kernel's source: keys differ from run to run, DES keys always have odd parity.
TEST(GenerateKey, KernelSource) {
    const auto a = generateKey(32, "AES");
    const auto b = generateKey(32, "AES");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(toHex(*a), toHex(*b));
    // A random byte has odd parity half the time, so 16 keys of 24 bytes would practically never
    // pass without the adjustment.
    for (int i = 0; i < 16; ++i) {
        const auto des = generateKey(24, "DES");
        ASSERT_TRUE(des.has_value());
        EXPECT_TRUE(keysplit::hasOddParity(*des)) << toHex(*des);
    }
}

}  // namespace
