// generatePartCode and xorByteArray: the order of the request checks, the XOR split, the
// MACs against outputs of the `openssl enc` command, and the random-source seam.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "keysplit/cipher.hpp"
#include "keysplit/part_code.hpp"

namespace {

using keysplit::generatePartCode;
using keysplit::PartCodes;
using keysplit::RandomSource;

using keysplit_test::fromHex;
using keysplit_test::toHex;

std::vector<std::string> toHex(const std::vector<keysplit::SecretBytes>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(toHex(b));
    return out;
}

// A random source that hands out the given byte patterns in turn and records the size of
// every request. It fails the test if asked for more, or for a size its pattern lacks.
struct ScriptedSource {
    std::vector<std::string> patterns;
    std::vector<std::size_t> requests;

    RandomSource source() {
        return [this](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
            requests.push_back(out.size());
            if (requests.size() > patterns.size()) return std::unexpected(std::string("scripted source exhausted"));
            const auto bytes = fromHex(patterns[requests.size() - 1]);
            if (bytes.size() != out.size()) return std::unexpected(std::string("scripted source: wrong size"));
            std::copy(bytes.begin(), bytes.end(), out.begin());
            return {};
        };
    }
};

// Fills every request with the same byte.
std::expected<void, std::string> fillWithA5(std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
    return {};
}

// The XOR of all parts, which must be the key.
std::vector<std::uint8_t> xorOfParts(const PartCodes& codes) {
    std::vector<std::uint8_t> sum(codes.parts.at(0).size(), 0);
    for (const auto& part : codes.parts)
        for (std::size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] ^= part[i];
    return sum;
}

// ---------------------------------------------------------------------------------------
// The request checks, in their order: parts, key type, block mode, key length; then the
// cipher's key-size error from the first encryption; then the output range.

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kPartsError = "incorrect number of parts (should be 2 or 3)";
constexpr std::string_view kTypeError = "key type not supported (should be AES or DES)";
constexpr std::string_view kModeError = "block mode not supported (should be ECB or CBC)";
constexpr std::string_view kAesLength = "invalud input length for AES key, should be 16/32/64";
constexpr std::string_view kDesLength = "invalud input length for DES key, should be 8/16/24";

struct Request {
    std::int64_t parts;
    std::size_t keyLength;
    std::string_view keyType;
    std::string_view blockMode;
    std::string_view outputRange;
    std::string_view error;  // empty: the request succeeds
    std::size_t macLength = 0;
};

const Request kRequests[] = {
    // A wrong number of parts wins over everything else being wrong too.
    {1, 5, "XYZ", "OFB", "x", kPartsError},
    {4, 5, "XYZ", "OFB", "x", kPartsError},
    {0, 5, "XYZ", "OFB", "x", kPartsError},
    {-5, 5, "XYZ", "OFB", "x", kPartsError},
    {kMin, 16, "AES", "ECB", "4", kPartsError},
    {kMax, 16, "AES", "ECB", "4", kPartsError},
    // Then the key type; blanks are not trimmed and only the two words count.
    {2, 5, " AES", "OFB", "x", kTypeError},
    {3, 5, "AES ", "OFB", "x", kTypeError},
    {2, 5, "AESX", "OFB", "x", kTypeError},
    {2, 5, "", "OFB", "x", kTypeError},
    {2, 24, "3DES", "ECB", "4", kTypeError},
    {2, 16, "\xef\xbd\x81\xef\xbd\x85\xef\xbd\x93", "ECB", "4", kTypeError},  // fullwidth aes
    {2, 16, "AE\xc3\x9f", "ECB", "4", kTypeError},                            // AEß
    // Then the block mode.
    {2, 5, "AES", "OFB", "x", kModeError},
    {3, 5, "des", "ECB ", "x", kModeError},
    {2, 5, "AES", " cbc", "x", kModeError},
    {2, 5, "AES", "", "x", kModeError},
    {2, 16, "AES", "CTR", "4", kModeError},
    // Then the key length for the key type.
    {2, 24, "AES", "ECB", "x", kAesLength},
    {2, 80, "AES", "ECB", "x", kAesLength},
    {2, 15, "aes", "cbc", "x", kAesLength},
    {3, 8, "AES", "ECB", "x", kAesLength},
    {2, 12, "DES", "ECB", "x", kDesLength},
    {2, 32, "DES", "ECB", "x", kDesLength},
    {3, 7, "des", "cbc", "x", kDesLength},
    {2, 48, "DES", "ECB", "x", kDesLength},
    // Lengths that pass the check but not the cipher: its error wins over a bad range.
    {2, 48, "AES", "ECB", "x", "aes: invalid key size 48"},
    {3, 64, "aes", "cbc", "0", "aes: invalid key size 64"},
    {2, 0, "AES", "ECB", "x", "aes: invalid key size 0"},
    {2, 0, "DES", "CBC", "x", "des: invalid key size 0"},
    // Then the output range, against the length of an encrypted part.
    {2, 16, "AES", "ECB", "17", "size exceed length of encrypted output(16)"},
    {3, 8, "DES", "CBC", "0,8", "to index exceed last index of encrypted output(7)"},
    {2, 32, "aes", "ecb", "x", R"(integer: parsing "x": invalid syntax)"},
    {2, 24, "DES", "ECB", "0", "size must not be 0"},
    // Accepted requests, in any case; U+017F LATIN SMALL LETTER LONG S upper-cases to S.
    {2, 16, "aes", "ecb", "4", "", 4},
    {3, 32, "Aes", "Cbc", "-3", "", 3},
    {2, 16, "AES", "CBC", "0,15", "", 16},
    {2, 8, "des", "cbc", "8", "", 8},
    {3, 16, "Des", "eCb", "2,9", "", 8},
    {2, 24, "DE\xc5\xbf", "ECB", "-24", "", 24},
    {3, 24, "de\xc5\xbf", "\x63\x62\x63", "1", "", 1},
};

TEST(GeneratePartCode, FirstFailingCheckWins) {
    for (const auto& r : kRequests) {
        SCOPED_TRACE(testing::Message() << "parts " << r.parts << ", key of " << r.keyLength << " bytes, type \""
                                        << r.keyType << "\", mode \"" << r.blockMode << "\", range \"" << r.outputRange
                                        << "\"");
        const std::vector<std::uint8_t> key(r.keyLength, 0x3C);
        const auto codes =
            generatePartCode(r.parts, false, key, {}, r.keyType, r.blockMode, r.outputRange, RandomSource(&fillWithA5));
        if (!r.error.empty()) {
            ASSERT_FALSE(codes.has_value());
            EXPECT_EQ(codes.error(), r.error);
            continue;
        }
        ASSERT_TRUE(codes.has_value()) << codes.error();
        const auto n = static_cast<std::size_t>(r.parts);
        ASSERT_EQ(codes->parts.size(), n);
        ASSERT_EQ(codes->partMacs.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(codes->parts[i].size(), r.keyLength) << "part " << i;
            EXPECT_EQ(codes->partMacs[i].size(), r.macLength) << "part " << i;
        }
        EXPECT_EQ(codes->keyMac.size(), r.macLength);
        EXPECT_EQ(xorOfParts(*codes), key);
    }
}

// ---------------------------------------------------------------------------------------
// Exact splits: with a scripted random source, A (and C) are known, B = A ^ key (^ C), and
// every MAC is an openssl output cut by the range. The key type and block mode may come in
// any case: the cipher must see them upper-cased, or the MACs would not match.

struct Split {
    std::string_view keyType;
    std::string_view blockMode;
    bool zeroSecret;
    std::string_view key;
    std::string_view iv;
    std::string_view outputRange;
    std::vector<std::string> draws;  // A, then C with three parts
    std::vector<std::string> parts;  // A, B, C
    std::vector<std::string> partMacs;
    std::string keyMac;
};

// clang-format off
const Split kSplits[] = {
    // AES-128 ECB, three parts, the whole output as MAC:
    // A: printf '%s' 00112233445566778899AABBCCDDEEFF | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00112233445566778899AABBCCDDEEFF | xxd -p -c 64
    // B: printf '%s' 24613A2967F1BDD92468BA37C610A0C3 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 24613A2967F1BDD92468BA37C610A0C3 | xxd -p -c 64
    // C: printf '%s' 0F0E0D0C0B0A09080706050403020100 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 0F0E0D0C0B0A09080706050403020100 | xxd -p -c 64
    // key: printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C | xxd -p -c 64
    {"AES", "ECB", false, "2B7E151628AED2A6ABF7158809CF4F3C", "", "16",
     {"00112233445566778899AABBCCDDEEFF", "0F0E0D0C0B0A09080706050403020100"},
     {"00112233445566778899AABBCCDDEEFF", "24613A2967F1BDD92468BA37C610A0C3", "0F0E0D0C0B0A09080706050403020100"},
     {"62F679BE2BF0D931641E039CA3401BB2", "D79BB44928C1137CA0A4885FAD92BD88", "C5CC8FC2EF345D92AB897BF2FF9DE0F9"},
     "7F3591D36FD517A37B6DE9E0DF934B7A"},
    {"aes", "ecb", false, "2B7E151628AED2A6ABF7158809CF4F3C", "", "16",
     {"00112233445566778899AABBCCDDEEFF", "0F0E0D0C0B0A09080706050403020100"},
     {"00112233445566778899AABBCCDDEEFF", "24613A2967F1BDD92468BA37C610A0C3", "0F0E0D0C0B0A09080706050403020100"},
     {"62F679BE2BF0D931641E039CA3401BB2", "D79BB44928C1137CA0A4885FAD92BD88", "C5CC8FC2EF345D92AB897BF2FF9DE0F9"},
     "7F3591D36FD517A37B6DE9E0DF934B7A"},
    // Double-length DES, CBC with an IV, zero secret, two parts, bytes 2 to 9:
    // A: printf '%s' FEDCBA9876543210FEDCBA9876543210 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    // B: printf '%s' FFFFFFFFFFFFFFFFDD99DD11DD99DD11 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    // key: printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF23456789ABCDEF01", "F69F2445DF4F9B17", "2,9",
     {"FEDCBA9876543210FEDCBA9876543210"},
     {"FEDCBA9876543210FEDCBA9876543210", "FFFFFFFFFFFFFFFFDD99DD11DD99DD11"},
     {"1F04966A6AA173A4", "C6FB305BF0331CD4"},
     "82A5F63D19A9905B"},
    {"des", "cbc", true, "0123456789ABCDEF23456789ABCDEF01", "F69F2445DF4F9B17", "2,9",
     {"FEDCBA9876543210FEDCBA9876543210"},
     {"FEDCBA9876543210FEDCBA9876543210", "FFFFFFFFFFFFFFFFDD99DD11DD99DD11"},
     {"1F04966A6AA173A4", "C6FB305BF0331CD4"},
     "82A5F63D19A9905B"},
    // AES-256 CBC with an IV, two parts, the last 3 bytes:
    // A: printf '%s' A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    // B: printf '%s' C5984EB5B06FD41B8ED60B5520D8D224BA9089A29EC4AD72883DB506ACB17A51 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K C5984EB5B06FD41B8ED60B5520D8D224BA9089A29EC4AD72883DB506ACB17A51 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    // key: printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    {"AES", "CBC", false, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
     "000102030405060708090A0B0C0D0E0F", "-3",
     {"A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5"},
     {"A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5",
      "C5984EB5B06FD41B8ED60B5520D8D224BA9089A29EC4AD72883DB506ACB17A51"},
     {"A58981", "35377C"},
     "4F79E3"},
    // Triple-length DES ECB, three parts, the first 4 bytes:
    // A: printf '%s' 111111111111111122222222222222223333333333333333 | xxd -r -p | openssl enc -des-ede3 -nopad -K 111111111111111122222222222222223333333333333333 | xxd -p -c 64
    // B: printf '%s' 54761032DCFE98BA543210FEDCBA98761032DCFE98BA5476 | xxd -r -p | openssl enc -des-ede3 -nopad -K 54761032DCFE98BA543210FEDCBA98761032DCFE98BA5476 | xxd -p -c 64
    // C: printf '%s' 444444444444444455555555555555556666666666666666 | xxd -r -p | openssl enc -des-ede3 -nopad -K 444444444444444455555555555555556666666666666666 | xxd -p -c 64
    // key: printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -p -c 64
    {"DES", "ECB", false, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "4",
     {"111111111111111122222222222222223333333333333333", "444444444444444455555555555555556666666666666666"},
     {"111111111111111122222222222222223333333333333333", "54761032DCFE98BA543210FEDCBA98761032DCFE98BA5476",
      "444444444444444455555555555555556666666666666666"},
     {"3BA9E426", "9D9A575B", "02D511F4"},
     "F2AFD84E"},
    // Single-length DES CBC with the empty IV, two parts, all 8 bytes:
    // A: printf '%s' 0F0F0F0F0F0F0F0F | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F -iv 0000000000000000 | xxd -p -c 64
    // B: printf '%s' 0E2C4A6886A4C2E0 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0E2C4A6886A4C2E00E2C4A6886A4C2E00E2C4A6886A4C2E0 -iv 0000000000000000 | xxd -p -c 64
    // key: printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF", "", "8", {"0F0F0F0F0F0F0F0F"},
     {"0F0F0F0F0F0F0F0F", "0E2C4A6886A4C2E0"}, {"D5D76E09A447E8C3", "96D39A2ECF4E79CA"}, "56CC09E7CFDC4CEF"},
    {"DE\xc5\xbf", "Cbc", false, "0123456789ABCDEF", "", "8", {"0F0F0F0F0F0F0F0F"},
     {"0F0F0F0F0F0F0F0F", "0E2C4A6886A4C2E0"}, {"D5D76E09A447E8C3", "96D39A2ECF4E79CA"}, "56CC09E7CFDC4CEF"},
};
// clang-format on

TEST(GeneratePartCode, ExactSplitWithAScriptedSource) {
    for (const auto& s : kSplits) {
        SCOPED_TRACE(testing::Message() << s.keyType << "-" << s.blockMode << " key " << s.key << " range "
                                        << s.outputRange);
        ScriptedSource scripted{s.draws, {}};
        const auto key = fromHex(s.key);
        const auto iv = fromHex(s.iv);
        const auto codes = generatePartCode(static_cast<std::int64_t>(s.parts.size()), s.zeroSecret, key, iv, s.keyType,
                                            s.blockMode, s.outputRange, scripted.source());
        ASSERT_TRUE(codes.has_value()) << codes.error();
        EXPECT_EQ(toHex(codes->parts), s.parts);
        EXPECT_EQ(toHex(codes->partMacs), s.partMacs);
        EXPECT_EQ(toHex(codes->keyMac), s.keyMac);
        // One draw per random part, each as long as the key.
        EXPECT_EQ(scripted.requests, std::vector<std::size_t>(s.draws.size(), key.size()));
    }
}

// ---------------------------------------------------------------------------------------
// Key MACs with the kernel's random source: the key MAC is known, the parts are not, but
// they must XOR to the key and each carry the MAC of its own bytes.

struct KeyMac {
    bool zeroSecret;
    std::string_view keyType;
    std::string_view blockMode;
    std::string_view key;
    std::string_view iv;
    std::string_view outputRange;
    std::string_view keyMac;
};

// clang-format off
const KeyMac kKeyMacs[] = {
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C | xxd -p -c 64 (bytes 0 to 3)
    {false, "AES", "ECB", "2B7E151628AED2A6ABF7158809CF4F3C", "", "4", "7F3591D3"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64 (bytes 13 to 15)
    {false, "AES", "CBC", "2B7E151628AED2A6ABF7158809CF4F3C", "000102030405060708090A0B0C0D0E0F", "-3", "9A649A"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -p -c 64 (bytes 2 to 9)
    {false, "AES", "ECB", "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "2,9", "24558A125EC61AFC"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 -iv 00000000000000000000000000000000 | xxd -p -c 64 (bytes 0 to 7)
    {false, "AES", "CBC", "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "0,7", "6DBD24558A125EC6"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF | xxd -p -c 64 (bytes 0 to 3)
    {false, "DES", "ECB", "0123456789ABCDEF", "", "4", "56CC09E7"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF -iv F69F2445DF4F9B17 | xxd -p -c 64 (bytes 5 to 7)
    {false, "DES", "CBC", "0123456789ABCDEF", "F69F2445DF4F9B17", "-3", "7BB253"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF23456789ABCDEF010123456789ABCDEF | xxd -p -c 64 (bytes 2 to 9)
    {false, "DES", "ECB", "0123456789ABCDEF23456789ABCDEF01", "", "2,9", "373E196B375EF99C"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF010123456789ABCDEF -iv 0000000000000000 | xxd -p -c 64 (bytes 0 to 7)
    {false, "DES", "CBC", "0123456789ABCDEF23456789ABCDEF01", "", "0,7", "A6BB373E196B375E"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -p -c 64 (bytes 0 to 3)
    {false, "DES", "ECB", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "4", "F2AFD84E"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 -iv F69F2445DF4F9B17 | xxd -p -c 64 (bytes 21 to 23)
    {false, "DES", "CBC", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "F69F2445DF4F9B17", "-3", "AAB66F"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -c 64 (bytes 2 to 9)
    {true, "AES", "ECB", "2B7E151628AED2A6ABF7158809CF4F3C", "", "2,9", "59B4705C3469160E"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 | xxd -p -c 64 (bytes 0 to 7)
    {true, "AES", "CBC", "2B7E151628AED2A6ABF7158809CF4F3C", "", "0,7", "F63059B4705C3469"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 | xxd -p -c 64 (bytes 0 to 3)
    {true, "AES", "ECB", "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "4", "FB258655"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64 (bytes 29 to 31)
    {true, "AES", "CBC", "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "000102030405060708090A0B0C0D0E0F", "-3", "EC12BF"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64 (bytes 2 to 7)
    {true, "DES", "ECB", "0123456789ABCDEF", "", "2,7", "3A0CE8F07100"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv 0000000000000000 | xxd -p -c 64 (bytes 0 to 7)
    {true, "DES", "CBC", "0123456789ABCDEF", "", "0,7", "617B3A0CE8F07100"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64 (bytes 0 to 3)
    {true, "DES", "ECB", "0123456789ABCDEF23456789ABCDEF01", "", "4", "617B3A0C"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64 (bytes 13 to 15)
    {true, "DES", "CBC", "0123456789ABCDEF23456789ABCDEF01", "F69F2445DF4F9B17", "-3", "942054"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64 (bytes 2 to 9)
    {true, "DES", "ECB", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "2,9", "3A0CE8F071004D0B"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv 0000000000000000 | xxd -p -c 64 (bytes 0 to 7)
    {true, "DES", "CBC", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "0,7", "617B3A0CE8F07100"},
};
// clang-format on

TEST(GeneratePartCode, KeyMacAndPartMacs) {
    for (const auto& k : kKeyMacs) {
        for (std::int64_t parts : {2, 3}) {
            SCOPED_TRACE(testing::Message() << parts << " parts, " << k.keyType << "-" << k.blockMode
                                            << (k.zeroSecret ? " zero secret" : "") << " key " << k.key << " iv "
                                            << k.iv << " range " << k.outputRange);
            const auto key = fromHex(k.key);
            const auto iv = fromHex(k.iv);
            const auto codes = generatePartCode(parts, k.zeroSecret, key, iv, k.keyType, k.blockMode, k.outputRange);
            ASSERT_TRUE(codes.has_value()) << codes.error();
            EXPECT_EQ(toHex(codes->keyMac), k.keyMac);
            ASSERT_EQ(codes->parts.size(), static_cast<std::size_t>(parts));
            ASSERT_EQ(codes->partMacs.size(), codes->parts.size());
            EXPECT_EQ(xorOfParts(*codes), key);
            const auto range = keysplit::checkOutputRange(k.outputRange, static_cast<std::int64_t>(key.size()));
            ASSERT_TRUE(range.has_value()) << range.error();
            for (std::size_t i = 0; i < codes->parts.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "part " << i);
                EXPECT_EQ(codes->parts[i].size(), key.size());
                const auto encrypted =
                    keysplit::encryptBytesWithBlockAndMode(k.zeroSecret, codes->parts[i], iv, k.keyType, k.blockMode);
                ASSERT_TRUE(encrypted.has_value()) << encrypted.error();
                const auto mac = std::span<const std::uint8_t>(*encrypted)
                                     .subspan(static_cast<std::size_t>(range->from),
                                              static_cast<std::size_t>(range->to - range->from));
                EXPECT_EQ(toHex(codes->partMacs[i]), toHex(mac));
            }
        }
    }
}

TEST(GeneratePartCode, DrawsFreshPartsOnEveryCall) {
    const auto key = fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
    for (std::int64_t parts : {2, 3}) {
        SCOPED_TRACE(parts);
        const auto first = generatePartCode(parts, false, key, {}, "AES", "ECB", "4");
        const auto second = generatePartCode(parts, false, key, {}, "AES", "ECB", "4");
        ASSERT_TRUE(first.has_value()) << first.error();
        ASSERT_TRUE(second.has_value()) << second.error();
        // 128 random bits each: equal parts would mean the source is not random at all.
        for (std::size_t i = 0; i < first->parts.size(); ++i) EXPECT_NE(first->parts[i], second->parts[i]) << i;
        EXPECT_NE(first->parts[0], first->parts.back());
        EXPECT_EQ(first->keyMac, second->keyMac);
    }
}

// A source that succeeds `successes` times and then fails with its own words.
RandomSource failingAfter(int successes, int& calls) {
    return [successes, &calls](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        if (calls++ < successes) {
            std::fill(out.begin(), out.end(), std::uint8_t{0x42});
            return {};
        }
        return std::unexpected(std::string("getrandom: Function not implemented (test)"));
    };
}

TEST(GeneratePartCode, RandomSourceFailurePassesThroughUnchanged) {
    constexpr std::string_view kSourceError = "getrandom: Function not implemented (test)";
    struct Case {
        std::int64_t parts;
        std::size_t keyLength;
        std::string_view keyType;
        std::string_view outputRange;
        int successes;
        std::string_view error;
        int calls;
    };
    const Case cases[] = {
        {2, 16, "AES", "4", 0, kSourceError, 1},                              // A's draw
        {3, 16, "AES", "4", 0, kSourceError, 1},                              // A's draw
        {3, 24, "DES", "4", 1, kSourceError, 2},                              // C's draw
        {3, 8, "DES", "x", 1, R"(integer: parsing "x": invalid syntax)", 1},  // range before C
        {2, 48, "AES", "4", 0, kSourceError, 1},                              // the source comes before the cipher
        {2, 0, "DES", "4", 0, kSourceError, 1},
        {2, 16, "AES", "99", 0, kSourceError, 1},  // and before the range
        {4, 16, "AES", "4", 0, kPartsError, 0},    // the checks come before the source
        {2, 24, "AES", "4", 0, kAesLength, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parts << " parts, " << c.keyType << " key of " << c.keyLength
                                        << " bytes, source fails after " << c.successes);
        int calls = 0;
        const std::vector<std::uint8_t> key(c.keyLength, 0x3C);
        const auto codes = generatePartCode(c.parts, false, key, {}, c.keyType, "ECB", c.outputRange,
                                            failingAfter(c.successes, calls));
        ASSERT_FALSE(codes.has_value());
        EXPECT_EQ(codes.error(), c.error);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST(GeneratePartCode, LeavesKeyAndIvUnchanged) {
    const auto keyBefore = fromHex("0123456789ABCDEF23456789ABCDEF01");
    const auto ivBefore = fromHex("F69F2445DF4F9B17");
    for (bool zeroSecret : {false, true}) {
        for (std::int64_t parts : {2, 3}) {
            auto key = keyBefore;
            auto iv = ivBefore;
            const auto codes = generatePartCode(parts, zeroSecret, key, iv, "des", "cbc", "-4");
            ASSERT_TRUE(codes.has_value()) << codes.error();
            EXPECT_EQ(key, keyBefore);
            EXPECT_EQ(iv, ivBefore);
        }
    }
}

TEST(XorByteArray, XorsEqualLengthsAndRefusesOthers) {
    struct Case {
        std::string_view a;
        std::string_view b;
        std::string_view result;  // empty with an error
        std::string_view error;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"00", "FF", "FF", ""},
        {"0123456789ABCDEF", "FFFFFFFFFFFFFFFF", "FEDCBA9876543210", ""},
        {"A5A5", "A5A5", "0000", ""},
        {"00", "", "", "key_length_not_match"},
        {"", "00", "", "key_length_not_match"},
        {"0102", "010203", "", "key_length_not_match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " ^ " << c.b);
        const auto a = fromHex(c.a);
        const auto b = fromHex(c.b);
        const auto aBefore = a;
        const auto bBefore = b;
        const auto x = keysplit::xorByteArray(a, b);
        if (c.error.empty()) {
            ASSERT_TRUE(x.has_value()) << x.error();
            EXPECT_EQ(toHex(*x), c.result);
        } else {
            ASSERT_FALSE(x.has_value());
            EXPECT_EQ(x.error(), c.error);
        }
        EXPECT_EQ(a, aBefore);
        EXPECT_EQ(b, bBefore);
    }
}

}  // namespace
