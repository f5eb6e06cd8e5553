// Key check values (computeKcv) against published vectors and the `openssl` command, the CMAC
// under them against the examples of NIST SP 800-38B, and the reading of method names.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmac.hpp"
#include "names.hpp"
#include "keysplit/check_value.hpp"
#include "support/hex.hpp"

namespace {

using keysplit::computeKcv;
using keysplit::KcvMethod;
using keysplit::KeyType;

using keysplit_test::fromHex;
using keysplit_test::toHex;

struct KcvVector {
    KeyType keyType;
    KcvMethod method;
    std::string_view key;
    std::string_view kcv;
};

std::string describe(KeyType type, std::string_view key) {
    return std::string(type == KeyType::aes ? "AES " : "DES ") + std::string(key);
}

// The ECB values were also recomputed with
//   printf '%s' 0000000000000000 | xxd -r -p | openssl enc -des-ede-ecb -nopad -K <key> | xxd -p
// (-des-ede3-ecb for 8 bytes written three times or 24 bytes; -aes-N-ecb and 16 zero bytes for
// AES), and the CMAC values with
//   openssl mac -cipher AES-128-CBC -macopt hexkey:<key> -in <(printf '%032d' 0 | xxd -r -p) CMAC
// (DES-EDE3-CBC and 8 zero bytes for DES keys, the 16-byte K1,K2 given as K1,K2,K1).
// clang-format off
const KcvVector kVectors[] = {
    // psec, des.generate_kcv docstring.
    {KeyType::des, KcvMethod::ecb, "0123456789ABCDEFFEDCBA9876543210", "08D7B4"},
    // aws-samples/samples-for-payment-cryptography-service, key-import-export/tr34 README.
    {KeyType::des, KcvMethod::ecb, "79ADAEF3212AADCE312ACE422ACCFEFB", "3C0A31"},
    {KeyType::aes, KcvMethod::cmac, "8A8349794C9EE9A4C2927098F249FED6", "B32CFD"},
    // The same AES key by the legacy method (openssl enc -aes-128-ecb).
    {KeyType::aes, KcvMethod::ecb, "8A8349794C9EE9A4C2927098F249FED6", "46D88C"},
    // EFTlab BP-CCALC tutorial "Key exchange session preparation": three components and the
    // key they XOR to.
    {KeyType::des, KcvMethod::ecb, "3B577FB3FD756DDFE62F6B52751580E0", "CAEBAA"},
    {KeyType::des, KcvMethod::ecb, "D9CDE338A104A789859E76150B543251", "DF9B9A"},
    {KeyType::des, KcvMethod::ecb, "1032D0581A31D64FADD08991945E0D3E", "83EBC1"},
    {KeyType::des, KcvMethod::ecb, "F2A84CD346401C19CE6194D6EA1FBF8F", "DDA8BA"},
    // Every other key length and method, from the openssl commands above.
    {KeyType::des, KcvMethod::ecb, "0123456789ABCDEF", "D5D44F"},
    {KeyType::des, KcvMethod::cmac, "0123456789ABCDEF", "03C815"},
    {KeyType::des, KcvMethod::cmac, "0123456789ABCDEFFEDCBA9876543210", "0A8245"},
    {KeyType::des, KcvMethod::ecb, "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "3FD539"},
    {KeyType::des, KcvMethod::cmac, "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "4FB588"},
    {KeyType::aes, KcvMethod::ecb, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "22452D"},
    {KeyType::aes, KcvMethod::cmac, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "3A072A"},
    {KeyType::aes, KcvMethod::ecb, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "E568F6"},
    {KeyType::aes, KcvMethod::cmac, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "1A0B2D"},
};
// clang-format on

TEST(ComputeKcv, PublishedAndRecomputedVectors) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(describe(v.keyType, v.key) + (v.method == KcvMethod::ecb ? " ECB" : " CMAC"));
        const auto key = fromHex(v.key);
        const auto kcv = computeKcv(key, v.keyType, v.method);
        ASSERT_TRUE(kcv.has_value()) << kcv.error();
        EXPECT_EQ(toHex(*kcv), v.kcv);
    }
}

// A known trap: the CMAC of the empty message is not the KCV. For the AES key of the AWS
// sample it begins 56C3B8 (openssl mac ... -in /dev/null CMAC), where the KCV is B32CFD.
TEST(ComputeKcv, IsNotTheCmacOfTheEmptyMessage) {
    const auto key = fromHex("8A8349794C9EE9A4C2927098F249FED6");
    keysplit::detail::CmacTag empty;
    const auto done = keysplit::detail::cmac(key, KeyType::aes, {}, empty);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(toHex(empty.view()), "56C3B8F5E99B8B5D3B22D504897993A1");
    const auto kcv = computeKcv(key, KeyType::aes, KcvMethod::cmac);
    ASSERT_TRUE(kcv.has_value()) << kcv.error();
    EXPECT_NE(toHex(*kcv), "56C3B8");
}

TEST(ComputeKcv, KeysTheCipherCantTake) {
    struct Case {
        KeyType keyType;
        std::size_t length;
        std::string_view error;
    };
    const Case cases[] = {
        {KeyType::aes, 0, "aes: invalid key size 0"},   {KeyType::aes, 8, "aes: invalid key size 8"},
        {KeyType::aes, 15, "aes: invalid key size 15"}, {KeyType::aes, 48, "aes: invalid key size 48"},
        {KeyType::aes, 64, "aes: invalid key size 64"}, {KeyType::des, 0, "des: invalid key size 0"},
        {KeyType::des, 7, "des: invalid key size 7"},   {KeyType::des, 32, "des: invalid key size 32"},
    };
    for (const auto& c : cases) {
        for (const auto method : {KcvMethod::ecb, KcvMethod::cmac}) {
            SCOPED_TRACE(std::string(c.error) + (method == KcvMethod::ecb ? " ECB" : " CMAC"));
            const std::vector<std::uint8_t> key(c.length, 0x5A);
            const auto kcv = computeKcv(key, c.keyType, method);
            ASSERT_FALSE(kcv.has_value());
            EXPECT_EQ(kcv.error(), c.error);
        }
    }
}

TEST(KcvMethod, ParsedInAnyLetterCase) {
    EXPECT_EQ(keysplit::parseKcvMethod("ECB"), KcvMethod::ecb);
    EXPECT_EQ(keysplit::parseKcvMethod("eCb"), KcvMethod::ecb);
    EXPECT_EQ(keysplit::parseKcvMethod("CMAC"), KcvMethod::cmac);
    EXPECT_EQ(keysplit::parseKcvMethod("cmac"), KcvMethod::cmac);
    // Nothing trimmed, no other name, no prefix; a fullwidth letter does not upper-case to ASCII.
    for (const std::string_view bad : {"", " ECB", "CMAC ", "CBC", "CMA", "CMACS",
                                       "\xEF\xBD\x85"
                                       "cb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(keysplit::parseKcvMethod(bad).has_value());
    }
}

// Every ASCII character in every place of a name: only the two cases of the right letter name
// the method, so the characters next to the letters ('@', '[', '`', '{') are no letters.
TEST(KcvMethod, EveryAsciiCharacterInEveryPlace) {
    const std::string name = "CMAC";
    for (std::size_t place = 0; place < name.size(); ++place) {
        for (int c = 0; c < 0x80; ++c) {
            std::string probe = name;
            probe[place] = static_cast<char>(c);
            const bool same = std::toupper(c) == name[place];  // the C locale: a-z only
            EXPECT_EQ(keysplit::parseKcvMethod(probe).has_value(), same) << "place " << place << ", character " << c;
            // The word the names are compared as: upper-cased in its own byte, nothing else changed.
            std::string upper = name;
            upper[place] = static_cast<char>(std::toupper(c));
            EXPECT_EQ(keysplit::detail::asciiUpperWord(probe), keysplit::detail::nameWord(upper)) << place << " " << c;
        }
    }
}

TEST(KcvMethod, DefaultsByKeyType) {
    EXPECT_EQ(keysplit::defaultKcvMethod(KeyType::des), KcvMethod::ecb);
    EXPECT_EQ(keysplit::defaultKcvMethod(KeyType::aes), KcvMethod::cmac);
}

// NIST SP 800-38B, Appendix D: the full tags. The AES-192 rows were computed with
//   openssl mac -cipher AES-192-CBC -macopt hexkey:<key> -in <(printf '%s' <message> | xxd -r -p) CMAC
struct CmacVector {
    KeyType keyType;
    std::string_view key;
    std::string_view message;
    std::string_view tag;
};

// clang-format off
const CmacVector kCmacVectors[] = {
    // D.1, AES-128.
    {KeyType::aes, "2B7E151628AED2A6ABF7158809CF4F3C", "", "BB1D6929E95937287FA37D129B756746"},
    {KeyType::aes, "2B7E151628AED2A6ABF7158809CF4F3C", "6BC1BEE22E409F96E93D7E117393172A",
     "070A16B46B4D4144F79BDD9DD04A287C"},
    // AES-192 (openssl).
    {KeyType::aes, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "", "D17DDF46ADAACDE531CAC483DE7A9367"},
    {KeyType::aes, "8E73B0F7DA0E6452C810F32B809079E562F8EAD2522C6B7B", "6BC1BEE22E409F96E93D7E117393172A",
     "9E99A7BF31E710900662F65E617C5184"},
    // D.3, AES-256.
    {KeyType::aes, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "",
     "028962F61B7BF89EFC6B551F4667D983"},
    {KeyType::aes, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4",
     "6BC1BEE22E409F96E93D7E117393172A", "28A7023F452E8F82BD4BF28D8C37C35C"},
    // D.4, TDEA with three keys.
    {KeyType::des, "8AA83BF8CBDA10620BC1BF19FBB6CD58BC313D4A371CA8B5", "", "B7A688E122FFAF95"},
    {KeyType::des, "8AA83BF8CBDA10620BC1BF19FBB6CD58BC313D4A371CA8B5", "6BC1BEE22E409F96", "8E8F293136283797"},
    {KeyType::des, "8AA83BF8CBDA10620BC1BF19FBB6CD58BC313D4A371CA8B5", "6BC1BEE22E409F96E93D7E117393172AAE2D8A57",
     "743DDBE0CE2DC2ED"},
    // D.5, TDEA with two keys (K3 = K1): our 16-byte DES key.
    {KeyType::des, "4CF15134A2850DD58A3D10BA80570D38", "", "BD2EBF9A3BA00361"},
    {KeyType::des, "4CF15134A2850DD58A3D10BA80570D38", "6BC1BEE22E409F96", "4FF2AB813C53CE83"},
    {KeyType::des, "4CF15134A2850DD58A3D10BA80570D38", "6BC1BEE22E409F96E93D7E117393172AAE2D8A57",
     "62DD1B471902BD4E"},
};
// clang-format on

TEST(Cmac, Sp800_38bExamples) {
    for (const auto& v : kCmacVectors) {
        SCOPED_TRACE(describe(v.keyType, v.key) + " message " + std::string(v.message));
        const auto key = fromHex(v.key);
        const auto message = fromHex(v.message);
        keysplit::detail::CmacTag tag;
        const auto done = keysplit::detail::cmac(key, v.keyType, message, tag);
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_EQ(toHex(tag.view()), v.tag);
    }
}

}  // namespace
