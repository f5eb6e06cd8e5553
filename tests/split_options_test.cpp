// generatePartCode and splitKey with SplitOptions: key check values of the parts and the key, odd-parity
// DES parts, and where the options' own failures come in the order of the checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keysplit/cipher.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/part_code.hpp"
#include "support/hex.hpp"
#include "support/kcv.hpp"

namespace {

using keysplit::generatePartCode;
using keysplit::KcvMethod;
using keysplit::KeyType;
using keysplit::PartCodes;
using keysplit::RandomSource;
using keysplit::SplitOptions;

using keysplit_test::fromHex;
using keysplit_test::toHex;

// Hands out the given byte patterns in turn: A, then C.
RandomSource scripted(std::vector<std::string> patterns) {
    return [patterns = std::move(patterns),
            next = std::size_t{0}](std::span<std::uint8_t> out) mutable -> std::expected<void, std::string> {
        if (next == patterns.size()) return std::unexpected(std::string("scripted source exhausted"));
        const auto bytes = fromHex(patterns[next++]);
        if (bytes.size() != out.size()) return std::unexpected(std::string("scripted source: wrong size"));
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return {};
    };
}

std::expected<void, std::string> fillWith5A(std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0x5A});
    return {};
}

std::vector<std::string> hexOf(const std::vector<keysplit::SecretBytes>& list) {
    std::vector<std::string> out;
    for (const auto& b : list) out.push_back(toHex(b));
    return out;
}

std::vector<std::uint8_t> xorOfParts(const PartCodes& codes) {
    std::vector<std::uint8_t> sum(codes.parts.at(0).size(), 0);
    for (const auto& part : codes.parts)
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] ^= part.at(i);
    return sum;
}

// ---------------------------------------------------------------------------------------
// Exact splits: the parts are scripted, so every part, KCV and parity bit is known.

struct Exact {
    std::string name;
    std::string_view keyType;
    std::string_view key;
    SplitOptions options;
    std::vector<std::string> draws;  // A, then C with three parts
    std::vector<std::string> parts;  // A, B, C as returned
    std::vector<std::string> partKcvs;
    std::string keyKcv;
};

// The parity rows' parts were computed with Python: odd(b) = (b & 0xFE) | (1 - popcount(b & 0xFE) % 2)
// applied to A and C as drawn, and to B = A' ^ key (^ C'). Their KCVs come from
//   printf '%s' 0000000000000000 | xxd -r -p | openssl enc -des-ede-ecb -nopad -K <part> | xxd -p
// and the AES CMAC ones from
//   openssl mac -cipher AES-128-CBC -macopt hexkey:<part> -in <(printf '%032d' 0 | xxd -r -p) CMAC
const Exact kExact[] = {
    // EFTlab BP-CCALC tutorial "Key exchange session preparation": three components with
    // their published KCVs, and the key they XOR to with its KCV. DES defaults to ECB.
    {"published components",
     "DES",
     "F2A84CD346401C19CE6194D6EA1FBF8F",
     {.kcv = true},
     {"3B577FB3FD756DDFE62F6B52751580E0", "1032D0581A31D64FADD08991945E0D3E"},
     {"3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251", "1032D0581A31D64FADD08991945E0D3E"},
     {"CAEBAA", "DF9B9A", "83EBC1"},
     "DDA8BA"},
    {"published components, ECB named in lower case",
     "des",
     "F2A84CD346401C19CE6194D6EA1FBF8F",
     {.kcv = true, .kcvMethod = "ecb"},
     {"3B577FB3FD756DDFE62F6B52751580E0", "1032D0581A31D64FADD08991945E0D3E"},
     {"3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251", "1032D0581A31D64FADD08991945E0D3E"},
     {"CAEBAA", "DF9B9A", "83EBC1"},
     "DDA8BA"},
    // The AWS sample's AES key (KCV B32CFD by CMAC, the default for AES).
    {"AES by CMAC",
     "AES",
     "8A8349794C9EE9A4C2927098F249FED6",
     {.kcv = true},
     {"00112233445566778899AABBCCDDEEFF"},
     {"00112233445566778899AABBCCDDEEFF", "8A926B4A08CB8FD34A0BDA233E941029"},
     {"53E107", "5FCA4E"},
     "B32CFD"},
    {"AES by ECB",
     "AES",
     "8A8349794C9EE9A4C2927098F249FED6",
     {.kcv = true, .kcvMethod = "Ecb"},
     {"00112233445566778899AABBCCDDEEFF"},
     {"00112233445566778899AABBCCDDEEFF", "8A926B4A08CB8FD34A0BDA233E941029"},
     {"FDE4FB", "3475DC"},  // printf '%032d' 0 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K <part> | xxd -p
     "46D88C"},
    // Odd parity with three parts and an odd-parity key: the parts XOR to the key exactly.
    {"odd parity, three parts",
     "DES",
     "0123456789ABCDEFFEDCBA9876543210",
     {.kcv = true, .parity = "Odd"},
     {"00112233445566778899AABBCCDDEEFF", "FFEEDDCCBBAA99887766554433221100"},
     {"01102332455467768998ABBACDDCEFFE", "FEDCBA98765432100123456789ABCDEF", "FEEFDCCDBAAB98897667544532231001"},
     {"FB0975", "7B8358", "F39C09"},
     "08D7B4"},
    // With two parts they XOR to 0022446688AACCEEFFDDBB9977553311: the key with even parity.
    {"odd parity, two parts",
     "DES",
     "0123456789ABCDEFFEDCBA9876543210",
     {.kcv = true, .parity = "ODD"},
     {"00112233445566778899AABBCCDDEEFF"},
     {"01102332455467768998ABBACDDCEFFE", "01326754CDFEAB9876451023BA89DCEF"},
     {"FB0975", "ABA38B"},
     "08D7B4"},
    // Without -kcv the same parts come back, and no KCV.
    {"odd parity without KCVs",
     "DES",
     "0123456789ABCDEFFEDCBA9876543210",
     {.parity = "odd"},
     {"00112233445566778899AABBCCDDEEFF"},
     {"01102332455467768998ABBACDDCEFFE", "01326754CDFEAB9876451023BA89DCEF"},
     {},
     ""},
};

// The KCVs are the same whether the MACs are keyed by the parts themselves or by zeros, and
// the MACs are those of the same split without KCVs.
TEST(SplitOptions, ExactSplitsWithAScriptedSource) {
    for (const auto& e : kExact) {
        for (const bool zeroSecret : {false, true}) {
            SCOPED_TRACE(e.name + (zeroSecret ? ", MACs under zeros" : ""));
            const auto key = fromHex(e.key);
            const auto codes = generatePartCode(static_cast<std::int64_t>(e.parts.size()), zeroSecret, key, {},
                                                e.keyType, "ECB", "4", e.options, scripted(e.draws));
            ASSERT_TRUE(codes.has_value()) << codes.error();
            EXPECT_EQ(hexOf(codes->parts), e.parts);
            const auto withoutKcvs =
                generatePartCode(static_cast<std::int64_t>(e.parts.size()), zeroSecret, key, {}, e.keyType, "ECB", "4",
                                 SplitOptions{.parity = e.options.parity}, scripted(e.draws));
            ASSERT_TRUE(withoutKcvs.has_value()) << withoutKcvs.error();
            EXPECT_EQ(hexOf(codes->partMacs), hexOf(withoutKcvs->partMacs));
            EXPECT_EQ(toHex(codes->keyMac), toHex(withoutKcvs->keyMac));
            if (e.keyKcv.empty()) {
                EXPECT_TRUE(codes->partKcvs.empty());
                EXPECT_FALSE(codes->keyKcv.has_value());
                continue;
            }
            ASSERT_TRUE(codes->keyKcv.has_value());
            EXPECT_EQ(toHex(*codes->keyKcv), e.keyKcv);
            ASSERT_EQ(codes->partKcvs.size(), e.parts.size());
            for (std::size_t i = 0; i < e.parts.size(); ++i)
                EXPECT_EQ(toHex(codes->partKcvs[i]), e.partKcvs[i]) << "part " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Every KCV of a split with the kernel's random source, against the independent computation,
// over key types and lengths, methods (named or by default), block modes and 2 or 3 parts.

TEST(SplitOptions, EveryKcvMatchesAnIndependentComputation) {
    struct Key {
        KeyType type;
        std::string_view name;
        std::string_view key;
    };
    const Key keys[] = {
        {KeyType::des, "DES", "0123456789ABCDEF"},
        {KeyType::des, "DES", "0123456789ABCDEFFEDCBA9876543210"},
        {KeyType::des, "des", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567"},
        {KeyType::aes, "AES", "8A8349794C9EE9A4C2927098F249FED6"},
        {KeyType::aes, "aes", "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4"},
    };
    for (const auto& k : keys) {
        for (const std::string_view method : {"", "ECB", "cmac"}) {
            for (const std::string_view mode : {"ECB", "CBC"}) {
                for (const std::int64_t parts : {2, 3}) {
                    SCOPED_TRACE(testing::Message() << k.name << " " << k.key << ", method \"" << method << "\", "
                                                    << mode << ", " << parts << " parts");
                    const auto key = fromHex(k.key);
                    const auto codes = generatePartCode(parts, false, key, {}, k.name, mode, "4",
                                                        SplitOptions{.kcv = true, .kcvMethod = method});
                    ASSERT_TRUE(codes.has_value()) << codes.error();
                    const KcvMethod expected = method.empty()
                                                   ? (k.type == KeyType::des ? KcvMethod::ecb : KcvMethod::cmac)
                                                   : keysplit::parseKcvMethod(method).value();
                    ASSERT_EQ(codes->partKcvs.size(), codes->parts.size());
                    for (std::size_t i = 0; i < codes->parts.size(); ++i) {
                        const auto want = keysplit_test::independentKcv(codes->parts[i], k.type, expected);
                        ASSERT_TRUE(want.has_value());
                        EXPECT_EQ(toHex(codes->partKcvs[i]), toHex(*want)) << "part " << i;
                    }
                    const auto want = keysplit_test::independentKcv(key, k.type, expected);
                    ASSERT_TRUE(want.has_value() && codes->keyKcv.has_value());
                    EXPECT_EQ(toHex(*codes->keyKcv), toHex(*want));
                    EXPECT_EQ(xorOfParts(*codes), key);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Odd parity with the kernel's random source: what holds for every run.

TEST(SplitOptions, OddParityPartsKeepTheKeyBits) {
    const std::string_view keys[] = {
        "0123456789ABCDEF",                                  // odd parity
        "0123456789ABCDEFFEDCBA9876543210",                  // odd parity
        "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567",  // odd parity
        "000102030405060708090A0B0C0D0E0F1011121314151617",  // mixed parity
    };
    for (const auto hex : keys) {
        const auto key = fromHex(hex);
        const bool keyOdd = keysplit::hasOddParity(key);
        for (const std::int64_t parts : {2, 3}) {
            SCOPED_TRACE(testing::Message() << hex << ", " << parts << " parts");
            // Every key bit of part A must be seen both set and clear over the runs: a
            // parity step that touched key bits would fix some of them. 48 runs leave a
            // chance of 2^-47 per bit that a fair bit shows only one value.
            std::vector<std::uint8_t> seenSet(key.size(), 0), seenClear(key.size(), 0);
            for (int run = 0; run < 48; ++run) {
                const auto codes = generatePartCode(parts, false, key, {}, "DES", "CBC", "-3",
                                                    SplitOptions{.kcv = true, .parity = "odd"});
                ASSERT_TRUE(codes.has_value()) << codes.error();
                for (std::size_t i = 0; i < codes->parts.size(); ++i) {
                    const auto& part = codes->parts[i];
                    ASSERT_TRUE(keysplit::hasOddParity(part)) << "part " << i << " " << toHex(part);
                    // The MAC and the KCV are those of the part as returned.
                    const auto encrypted = keysplit::encryptBytesWithBlockAndMode(false, part, {}, "DES", "CBC");
                    ASSERT_TRUE(encrypted.has_value());
                    EXPECT_EQ(toHex(codes->partMacs[i]), toHex(std::span(*encrypted).last(3)));
                    EXPECT_EQ(toHex(codes->partKcvs[i]),
                              toHex(keysplit_test::independentKcv(part, KeyType::des, KcvMethod::ecb).value()));
                }
                for (std::size_t j = 0; j < key.size(); ++j) {
                    seenSet[j] |= codes->parts[0][j];
                    seenClear[j] |= static_cast<std::uint8_t>(~codes->parts[0][j]);
                }
                const auto sum = xorOfParts(*codes);
                for (std::size_t j = 0; j < key.size(); ++j) {
                    ASSERT_EQ(sum[j] & 0xFE, key[j] & 0xFE) << "key bits of byte " << j;
                    // Three odd bytes XOR to an odd byte, two to an even one.
                    ASSERT_EQ(std::popcount(sum[j]) % 2, parts == 3 ? 1 : 0) << "parity of byte " << j;
                }
                if (parts == 3 && keyOdd) {
                    EXPECT_EQ(toHex(sum), toHex(key));
                }
                // DES ignores the parity bits, so the key formed from the parts, whatever its
                // parity, shows the key's KCV.
                EXPECT_EQ(toHex(keysplit_test::independentKcv(sum, KeyType::des, KcvMethod::ecb).value()),
                          toHex(codes->keyKcv.value()));
            }
            for (std::size_t j = 0; j < key.size(); ++j) {
                EXPECT_EQ(seenSet[j] & 0xFE, 0xFE) << "byte " << j;
                EXPECT_EQ(seenClear[j] & 0xFE, 0xFE) << "byte " << j;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The options' failures come after every failure of the request without them: first the
// KCV method, then the parity's value, then its key type.

constexpr std::string_view kMethodError = "KCV method not supported (should be ECB or CMAC)";
constexpr std::string_view kParityError = "parity not supported (should be odd or empty)";
constexpr std::string_view kParityKeyType = "odd parity is for DES keys only";

TEST(SplitOptions, FailuresComeAfterThoseOfTheRequest) {
    struct Case {
        std::string name;
        std::int64_t parts;
        std::size_t keyLength;
        std::string_view keyType;
        std::string_view outputRange;
        SplitOptions options;
        std::string_view error;
    };
    const SplitOptions allWrong{.kcv = true, .kcvMethod = "CBC", .parity = "even"};
    const Case cases[] = {
        // Every failure of the request without the options comes first.
        {"parts", 4, 16, "DES", "4", allWrong, "incorrect number of parts (should be 2 or 3)"},
        {"key type", 2, 16, "3DES", "4", allWrong, "key type not supported (should be AES or DES)"},
        {"key length", 2, 12, "DES", "4", allWrong, "invalud input length for DES key, should be 8/16/24"},
        {"cipher", 2, 48, "AES", "4", allWrong, "aes: invalid key size 48"},
        {"range", 2, 16, "DES", "x", allWrong, R"(integer: parsing "x": invalid syntax)"},
        {"range resolved", 3, 8, "DES", "9", allWrong, "size exceed length of encrypted output(8)"},
        // Then the KCV method, checked with or without KCVs; names are not trimmed.
        {"method", 2, 16, "DES", "4", allWrong, kMethodError},
        {"method without KCVs", 2, 16, "DES", "4", {.kcvMethod = "MAC"}, kMethodError},
        {"method with a blank", 2, 16, "AES", "4", {.kcv = true, .kcvMethod = "CMAC "}, kMethodError},
        {"method before odd parity on AES", 2, 16, "AES", "4", {.kcvMethod = "x", .parity = "odd"}, kMethodError},
        // Then the parity: its value, then the key type.
        {"parity value", 2, 16, "DES", "4", {.kcv = true, .kcvMethod = "cmac", .parity = "even"}, kParityError},
        {"parity value on AES", 2, 16, "AES", "4", {.parity = "none"}, kParityError},
        {"parity with a blank", 2, 16, "DES", "4", {.parity = " odd"}, kParityError},
        {"odd parity on AES", 3, 32, "aes", "4", {.kcv = true, .parity = "odd"}, kParityKeyType},
        // Accepted.
        {"empty method and parity", 2, 16, "AES", "4", {.kcv = true, .kcvMethod = "", .parity = ""}, ""},
        {"method in any case", 2, 24, "DES", "4", {.kcvMethod = "cMaC", .parity = "oDd"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> key(c.keyLength, 0x3C);
        const auto codes =
            generatePartCode(c.parts, false, key, {}, c.keyType, "ECB", c.outputRange, c.options, &fillWith5A);
        if (c.error.empty()) {
            ASSERT_TRUE(codes.has_value()) << codes.error();
            continue;
        }
        ASSERT_FALSE(codes.has_value());
        EXPECT_EQ(codes.error(), c.error);
    }
}

// Without options nothing is added: no KCV, and the parts the source drew.
TEST(SplitOptions, DefaultsAddNothing) {
    const auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    const auto plain = generatePartCode(2, false, key, {}, "DES", "ECB", "4", &fillWith5A);
    const auto withDefaults = generatePartCode(2, false, key, {}, "DES", "ECB", "4", SplitOptions{}, &fillWith5A);
    ASSERT_TRUE(plain.has_value() && withDefaults.has_value());
    EXPECT_EQ(hexOf(plain->parts), hexOf(withDefaults->parts));
    EXPECT_EQ(toHex(plain->parts[0]), "5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");  // even parity, left as drawn
    EXPECT_EQ(hexOf(plain->partMacs), hexOf(withDefaults->partMacs));
    EXPECT_TRUE(plain->partKcvs.empty() && withDefaults->partKcvs.empty());
    EXPECT_FALSE(plain->keyKcv.has_value() || withDefaults->keyKcv.has_value());
}

// Without MACs (a split whose check values are KCVs only) the range is never read; the
// parts and KCVs are those of the same split with MACs, and the request's own failures
// still come first.
TEST(SplitOptions, WithoutMacs) {
    const auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    const auto withMacs =
        generatePartCode(3, false, key, {}, "DES", "ECB", "4", SplitOptions{.kcv = true},
                         scripted({"1111111111111111AAAAAAAAAAAAAAAA", "2222222222222222CCCCCCCCCCCCCCCC"}));
    ASSERT_TRUE(withMacs.has_value()) << withMacs.error();
    for (const std::string_view range : {"", "x", "99"}) {
        SCOPED_TRACE(range);
        const auto codes =
            generatePartCode(3, false, key, {}, "DES", "ECB", range, SplitOptions{.kcv = true, .macs = false},
                             scripted({"1111111111111111AAAAAAAAAAAAAAAA", "2222222222222222CCCCCCCCCCCCCCCC"}));
        ASSERT_TRUE(codes.has_value()) << codes.error();
        EXPECT_EQ(hexOf(codes->parts), hexOf(withMacs->parts));
        EXPECT_EQ(codes->partMacs.size(), 3u);
        for (const auto& mac : codes->partMacs) EXPECT_TRUE(mac.empty());
        EXPECT_TRUE(codes->keyMac.empty());
        ASSERT_TRUE(codes->keyKcv.has_value());
        EXPECT_EQ(toHex(*codes->keyKcv), "08D7B4");  // the published KCV of this key
        ASSERT_EQ(codes->partKcvs.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(toHex(codes->partKcvs[i]), toHex(withMacs->partKcvs[i]));
    }

    struct Case {
        std::string name;
        std::int64_t parts;
        std::string_view keyType;
        SplitOptions options;
        std::string_view error;
    };
    const Case failures[] = {
        {"no KCVs either", 2, "DES", {.macs = false}, "a split without MACs needs KCVs"},
        {"the request first", 4, "DES", {.macs = false}, "incorrect number of parts (should be 2 or 3)"},
        {"then the key type", 2, "3DES", {.macs = false}, "key type not supported (should be AES or DES)"},
        {"options after", 2, "DES", {.kcv = true, .kcvMethod = "x", .macs = false}, kMethodError},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        const auto codes = generatePartCode(c.parts, false, key, {}, c.keyType, "ECB", "", c.options, &fillWith5A);
        ASSERT_FALSE(codes.has_value());
        EXPECT_EQ(codes.error(), c.error);
    }
    // With MACs, as without options, an empty range is no range.
    for (const auto& options : {SplitOptions{}, SplitOptions{.kcv = true}}) {
        const auto codes = generatePartCode(2, false, key, {}, "DES", "ECB", "", options, &fillWith5A);
        ASSERT_FALSE(codes.has_value());
        EXPECT_EQ(codes.error(), R"(integer: parsing "": invalid syntax)");
    }
}


// splitKey holds in one block what generatePartCode returns in arrays: the same parts, MACs and
// KCVs from the same draws, with and without MACs, with a zero-key MAC (whose schedule a
// split makes once) and with odd parity; a copy stands on its own.
TEST(SplitKey, HoldsWhatGeneratePartCodeReturns) {
    struct Case {
        std::string name;
        std::int64_t parts;
        std::string_view keyType;
        std::string_view key;
        bool zeroSecret;
        std::string_view range;
        SplitOptions options;
    };
    const Case cases[] = {
        {"AES, two parts, MACs", 2, "AES", "00112233445566778899AABBCCDDEEFF", false, "4", {}},
        {"AES-256, three parts, MACs and KCVs", 3, "aes",
         "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F", false, "0,31", {.kcv = true}},
        {"DES, zero-key MACs and KCVs", 3, "DES", "0123456789ABCDEFFEDCBA9876543210", true, "-5", {.kcv = true}},
        {"DES, odd parity, KCVs only", 3, "DES", "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF", false, "",
         {.kcv = true, .parity = "odd", .macs = false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = fromHex(c.key);
        const std::string a(2 * key.size(), '1');
        const std::string third(2 * key.size(), 'C');
        const auto codes = generatePartCode(c.parts, c.zeroSecret, key, {}, c.keyType, "CBC", c.range, c.options,
                                            scripted({a, third}));
        ASSERT_TRUE(codes.has_value()) << codes.error();
        auto split = std::make_optional(keysplit::splitKey(c.parts, c.zeroSecret, key, {}, c.keyType, "CBC", c.range,
                                                           c.options, scripted({a, third})));
        ASSERT_TRUE(split->has_value()) << split->error();
        const keysplit::SplitCodes copy = std::move(**split);
        split.reset();  // the bytes moved with it

        const auto n = static_cast<std::size_t>(c.parts);
        ASSERT_EQ(copy.partCount(), n);
        EXPECT_EQ(copy.hasMacs(), c.options.macs);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(toHex(copy.part(i)), toHex(codes->parts[i]));
            EXPECT_EQ(toHex(copy.partMac(i)), toHex(codes->partMacs[i]));
        }
        EXPECT_EQ(toHex(copy.keyMac()), toHex(codes->keyMac));
        ASSERT_EQ(copy.partKcvs().size(), codes->partKcvs.size());
        for (std::size_t i = 0; i < copy.partKcvs().size(); ++i)
            EXPECT_EQ(toHex(copy.partKcvs()[i]), toHex(codes->partKcvs[i]));
        ASSERT_EQ(copy.keyKcv().has_value(), codes->keyKcv.has_value());
        if (copy.keyKcv()) {
            EXPECT_EQ(toHex(*copy.keyKcv()), toHex(*codes->keyKcv));
        }
    }
}

}  // namespace
