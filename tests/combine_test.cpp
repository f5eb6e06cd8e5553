// Forming a key from components and checking check values, in the library: known answers
// from a published ceremony and from the `openssl` command, and every refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/combine.hpp"
#include "support/hex.hpp"

namespace {

using keysplit::CheckSpec;
using keysplit::ExpectedValues;
using keysplit::KcvMethod;
using keysplit::KeyType;
using keysplit::ParityRule;
using keysplit::SecretBytes;
using keysplit::Verdict;
using keysplit_test::fromHex;
using keysplit_test::toHex;

SecretBytes secret(std::string_view hex) {
    const auto bytes = fromHex(hex);
    return SecretBytes(bytes.begin(), bytes.end());
}

std::vector<SecretBytes> secrets(std::initializer_list<std::string_view> hexes) {
    std::vector<SecretBytes> out;
    for (auto h : hexes) out.push_back(secret(h));
    return out;
}

keysplit::Kcv kcv(std::string_view hex) {
    const auto bytes = fromHex(hex);
    keysplit::Kcv k{};
    std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

// The components of the EFTlab BP-CCALC tutorial "Key exchange session preparation": a
// double-length DES key from three components, with the ECB KCVs printed there. Each byte
// of every component, and of the key, has odd parity.
const std::vector<std::string_view> kTutorialComponents = {
    "3B577FB3FD756DDFE62F6B52751580E0", "D9CDE338A104A789859E76150B543251", "1032D0581A31D64FADD08991945E0D3E"};
const std::vector<std::string_view> kTutorialKcvs = {"CAEBAA", "DF9B9A", "83EBC1"};
constexpr std::string_view kTutorialKey = "F2A84CD346401C19CE6194D6EA1FBF8F";
constexpr std::string_view kTutorialKeyKcv = "DDA8BA";

TEST(Combine, FormsTheTutorialKeyWithItsCheckValues) {
    const auto components = secrets({kTutorialComponents[0], kTutorialComponents[1], kTutorialComponents[2]});
    for (const ParityRule parity : {ParityRule::any, ParityRule::odd}) {
        const auto key = keysplit::formKey(components, KeyType::des, parity);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(toHex(*key), kTutorialKey);
    }
    const CheckSpec params{KeyType::des, KcvMethod::ecb, std::nullopt};
    for (std::size_t i = 0; i < components.size(); ++i) {
        const auto checked = keysplit::checkValues(components[i], params, {});
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(toHex(checked->kcv), kTutorialKcvs[i]);
        EXPECT_EQ(checked->kcvVerdict, Verdict::unchecked);
        EXPECT_FALSE(checked->mac);
    }
    const auto checked = keysplit::checkValues(secret(kTutorialKey), params, {});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(toHex(checked->kcv), kTutorialKeyKcv);
}

// Two odd-parity DES components XOR to a key of even parity, which is set back to odd, as
// an HSM does; the key bits are the plain XOR's either way.
TEST(Combine, SetsTheFormedKeyToOddParity) {
    const auto components = secrets({"0101010101010101", "0123456789ABCDEF"});
    const auto plain = keysplit::formKey(components, KeyType::des, ParityRule::any);
    const auto odd = keysplit::formKey(components, KeyType::des, ParityRule::odd);
    ASSERT_TRUE(plain && odd);
    EXPECT_EQ(toHex(*plain), "0022446688AACCEE");
    EXPECT_EQ(toHex(*odd), "0123456789ABCDEF");
}

TEST(Combine, FormsKeysOfEveryLengthFromUpToNineComponents) {
    struct Row {
        KeyType type;
        std::size_t length;
    };
    for (const Row row : {Row{KeyType::aes, 16}, Row{KeyType::aes, 24}, Row{KeyType::aes, 32}, Row{KeyType::des, 8},
                          Row{KeyType::des, 16}, Row{KeyType::des, 24}}) {
        for (std::size_t n = keysplit::kMinComponents; n <= keysplit::kMaxComponents; ++n) {
            SCOPED_TRACE(std::to_string(row.length) + " bytes, " + std::to_string(n) + " components");
            // The first eight components hold one bit each in every byte (A the top bit), the
            // ninth two bits: they differ from one another in key bits (DES ignores bit 0), and
            // no set of them XORs to zero.
            std::vector<SecretBytes> components;
            std::uint8_t expected = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const auto bits = static_cast<std::uint8_t>(i < 8 ? 1U << (7 - i) : 0x0C);
                components.emplace_back(row.length, bits);
                expected ^= bits;
            }
            const auto key = keysplit::formKey(components, row.type, ParityRule::any);
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(*key, SecretBytes(row.length, expected));
        }
    }
}

TEST(Combine, RefusesComponentsThatCannotFormAKey) {
    struct Row {
        std::string name;
        std::vector<std::string_view> components;
        KeyType type;
        ParityRule parity;
        std::string error;
    };
    const std::string des8 = "0123456789ABCDEF";
    const std::vector<Row> rows = {
        {"one component", {des8}, KeyType::des, ParityRule::any, "2 to 9 components form a key, not 1"},
        {"none", {}, KeyType::des, ParityRule::any, "2 to 9 components form a key, not 0"},
        {"ten", std::vector<std::string_view>(10, des8), KeyType::des, ParityRule::any,
         "2 to 9 components form a key, not 10"},
        {"short DES component",
         {"0123456789ABCD", des8},
         KeyType::des,
         ParityRule::any,
         "component A is 7 bytes; a DES key is 8, 16 or 24 bytes"},
        {"AES length of DES",
         {des8, des8},
         KeyType::aes,
         ParityRule::any,
         "component A is 8 bytes; an AES key is 16, 24 or 32 bytes"},
        {"DES of 32 bytes",
         {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", des8},
         KeyType::des,
         ParityRule::any,
         "component A is 32 bytes; a DES key is 8, 16 or 24 bytes"},
        {"lengths differ",
         {des8, des8, "0123456789ABCDEF0123456789ABCDEF"},
         KeyType::des,
         ParityRule::any,
         "component C is 16 bytes, but component A is 8"},
        {"even parity in the third byte of B",
         {des8, "0123446789ABCDEF"},
         KeyType::des,
         ParityRule::odd,
         "component B: byte 3 does not have odd parity"},
        {"even parity, first byte",
         {"0023456789ABCDEF", des8},
         KeyType::des,
         ParityRule::odd,
         "component A: byte 1 does not have odd parity"},
        // The refusals of an HSM: equal components, a key of zeros.
        {"two equal components", {des8, des8}, KeyType::des, ParityRule::any, "components A and B are equal"},
        {"one component twice in three",
         {des8, "1032D0581A31D64F", des8},
         KeyType::des,
         ParityRule::any,
         "components A and C are equal"},
        {"the first pair found is named",
         {des8, "1032D0581A31D64F", "1032D0581A31D64F", des8},
         KeyType::des,
         ParityRule::any,
         "components B and C are equal"},
        {"DES components equal but for their parity bits",
         {des8, "1032D0581A31D64F", "0022446688AACCEE"},
         KeyType::des,
         ParityRule::any,
         "components A and C are equal"},
        {"three that XOR to zero",
         {"000102030405060708090A0B0C0D0E0F", "0F0E0D0C0B0A09080706050403020100", "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"},
         KeyType::aes,
         ParityRule::any,
         "the formed key is all zero; an HSM refuses it"},
        {"DES key bits that XOR to zero",
         {"0123456789ABCDEF", "FEDCBA9876543210", "FEFEFEFEFEFEFEFE"},
         KeyType::des,
         ParityRule::any,
         "the formed key is all zero; an HSM refuses it"},
        {"odd-parity DES components that form 0101...01",
         {"0707070707070707", "0B0B0B0B0B0B0B0B", "0D0D0D0D0D0D0D0D"},
         KeyType::des,
         ParityRule::odd,
         "the formed key is all zero; an HSM refuses it"},
        {"odd parity for AES",
         {"000102030405060708090A0B0C0D0E0F", "000102030405060708090A0B0C0D0E0F"},
         KeyType::aes,
         ParityRule::odd,
         "odd parity is for DES keys only"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<SecretBytes> components;
        for (auto c : row.components) components.push_back(secret(c));
        const auto key = keysplit::formKey(components, row.type, row.parity);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), row.error);
    }
    // An AES byte has no parity bit: components that differ in bit 0 only are not equal.
    EXPECT_TRUE(keysplit::formKey(secrets({"000102030405060708090A0B0C0D0E0F", "010102030405060708090A0B0C0D0E0F"}),
                                  KeyType::aes, ParityRule::any));
    // Without the parity rule an even-parity byte is just a byte.
    EXPECT_TRUE(keysplit::formKey(secrets({"1032D0581A31D64F", "0123446789ABCDEF"}), KeyType::des, ParityRule::any));
}

TEST(Combine, ChecksAComponentAsItArrives) {
    const auto c = secret("0123456789ABCDEF");
    EXPECT_TRUE(keysplit::checkComponent(c, 8, 8, KeyType::des, ParityRule::odd));
    EXPECT_EQ(keysplit::checkComponent(c, 9, 8, KeyType::des, ParityRule::any).error(), "more than 9 components");
    // The length of A is not looked at for A itself.
    EXPECT_TRUE(keysplit::checkComponent(c, 0, 16, KeyType::des, ParityRule::any));
    EXPECT_EQ(keysplit::checkComponent(c, 8, 16, KeyType::des, ParityRule::any).error(),
              "component I is 8 bytes, but component A is 16");
}

// KCVs by method, and verdicts against expected values.
// AES: 8A8349794C9EE9A4C2927098F249FED6 has the published CMAC KCV B32CFD (AWS sample
// "key-import-export/tr34") and the ECB KCV 46D88C:
//   printf %032d 0 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 8A83...FED6 | xxd -p -> 46d88c...
// Its component 00112233445566778899AABBCCDDEEFF:
//   printf %032d 0 | xxd -r -p | openssl mac -cipher AES-128-CBC -macopt hexkey:0011...EEFF -in /dev/stdin CMAC
//   -> 53E107...; with openssl enc -aes-128-ecb as above -> fde4fb...
TEST(Combine, ComputesAndComparesCheckValues) {
    struct Row {
        std::string name;
        std::string_view key;
        KeyType type;
        KcvMethod method;
        std::optional<std::string_view> expected;
        std::string_view kcv;
        Verdict verdict;
    };
    const std::vector<Row> rows = {
        {"AES CMAC, published", "8A8349794C9EE9A4C2927098F249FED6", KeyType::aes, KcvMethod::cmac, "B32CFD", "B32CFD",
         Verdict::match},
        {"AES ECB", "8A8349794C9EE9A4C2927098F249FED6", KeyType::aes, KcvMethod::ecb, "B32CFD", "46D88C",
         Verdict::mismatch},
        {"AES component CMAC", "00112233445566778899AABBCCDDEEFF", KeyType::aes, KcvMethod::cmac, std::nullopt,
         "53E107", Verdict::unchecked},
        {"AES component ECB", "00112233445566778899AABBCCDDEEFF", KeyType::aes, KcvMethod::ecb, "FDE4FB", "FDE4FB",
         Verdict::match},
        {"DES, published (psec)", "0123456789ABCDEFFEDCBA9876543210", KeyType::des, KcvMethod::ecb, "08D7B4", "08D7B4",
         Verdict::match},
        {"tutorial B with its last digit changed", "D9CDE338A104A789859E76150B543252", KeyType::des, KcvMethod::ecb,
         "DF9B9A", "455482", Verdict::mismatch},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ExpectedValues expected;
        if (row.expected) expected.kcv = kcv(*row.expected);
        const auto checked = keysplit::checkValues(secret(row.key), {row.type, row.method, std::nullopt}, expected);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(toHex(checked->kcv), row.kcv);
        EXPECT_EQ(checked->kcvVerdict, row.verdict);
        EXPECT_EQ(checked->mismatched(), row.verdict == Verdict::mismatch);
    }
}

// The report's MAC of 000102030405060708090A0B0C0D0E0F (AES, ECB, keyed by itself, first 4
// bytes) is 0A940BB5:
//   printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p |
//     openssl enc -aes-128-ecb -nopad -K 000102030405060708090A0B0C0D0E0F | xxd -p -> 0a940bb5...
TEST(Combine, ChecksTheReportMacWhenItsParametersAreGiven) {
    const auto key = secret("000102030405060708090A0B0C0D0E0F");
    const keysplit::MacSpec mac{KeyType::aes, keysplit::BlockMode::ecb, false, {}, "4"};
    const CheckSpec params{KeyType::aes, KcvMethod::cmac, mac};
    struct Row {
        std::string name;
        std::optional<std::string_view> expected;
        Verdict verdict;
    };
    for (const Row& row :
         {Row{"none expected", std::nullopt, Verdict::unchecked}, Row{"the same", "0A940BB5", Verdict::match},
          Row{"another", "0A940BB6", Verdict::mismatch}, Row{"a prefix of it", "0A940B", Verdict::mismatch},
          Row{"longer", "0A940BB500", Verdict::mismatch}}) {
        SCOPED_TRACE(row.name);
        ExpectedValues expected;
        if (row.expected) expected.mac = secret(*row.expected);
        const auto checked = keysplit::checkValues(key, params, expected);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_TRUE(checked->mac);
        EXPECT_EQ(toHex(*checked->mac), "0A940BB5");
        EXPECT_EQ(checked->macVerdict, row.verdict);
        EXPECT_EQ(checked->kcvVerdict, Verdict::unchecked);
        EXPECT_EQ(checked->mismatched(), row.verdict == Verdict::mismatch);
    }
}

TEST(Combine, PassesCheckValueErrorsThrough) {
    const auto key = secret("000102030405060708090A0B0C0D0E0F");
    const keysplit::MacSpec tooLong{KeyType::aes, keysplit::BlockMode::ecb, false, {}, "17"};
    EXPECT_EQ(keysplit::checkValues(key, {KeyType::aes, KcvMethod::ecb, tooLong}, {}).error(),
              "size exceed length of encrypted output(16)");
    ExpectedValues macOnly;
    macOnly.mac = secret("00");
    EXPECT_EQ(keysplit::checkValues(key, {KeyType::aes, KcvMethod::ecb, std::nullopt}, macOnly).error(),
              "an expected MAC needs the MAC parameters");
    EXPECT_EQ(keysplit::checkValues(secret("0001"), {KeyType::aes, KcvMethod::ecb, std::nullopt}, {}).error(),
              "aes: invalid key size 2");
}

}  // namespace
