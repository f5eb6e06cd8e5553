#include <gtest/gtest.h>

#include "keysplit/part_code.hpp"

// Placeholder until the module tests land.
TEST(Smoke, SplitsAKey) {
    std::vector<std::uint8_t> key(16, 0x11);
    auto codes = keysplit::generatePartCode(2, false, key, {}, "aes", "ecb", "4");
    ASSERT_TRUE(codes.has_value());
    EXPECT_EQ(codes->parts.size(), 2u);
}
