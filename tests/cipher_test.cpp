// encryptBytesWithBlockAndMode: the check-value cipher, against published vectors and
// against outputs of the `openssl enc` command.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "keysplit/cipher.hpp"

namespace {

using keysplit::encryptBytesWithBlockAndMode;

using keysplit_test::fromHex;
using keysplit_test::toHex;

// One encryption: the data is also the cipher key unless zeroSecret is set; an empty IV
// means none was given.
struct Vector {
    std::string_view keyType;
    std::string_view blockMode;
    bool zeroSecret;
    std::string_view data;
    std::string_view iv;
    std::string_view encrypted;
};

std::string describe(const Vector& v) {
    return std::string(v.keyType) + "-" + std::string(v.blockMode) + (v.zeroSecret ? " zero secret" : "") + " data " +
           std::string(v.data) + (v.iv.empty() ? "" : " iv " + std::string(v.iv));
}

void expectEncrypts(const Vector& v) {
    SCOPED_TRACE(describe(v));
    const auto data = fromHex(v.data);
    const auto iv = fromHex(v.iv);
    const auto out = encryptBytesWithBlockAndMode(v.zeroSecret, data, iv, v.keyType, v.blockMode);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(toHex(*out), v.encrypted);
    // Nothing carries over from one call to the next.
    const auto again = encryptBytesWithBlockAndMode(v.zeroSecret, data, iv, v.keyType, v.blockMode);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(toHex(*again), v.encrypted);
}

// With the zero secret the cipher key is all zero bytes and the plaintext is the data, so
// published known answers under an all-zero key apply directly. DES ignores the parity
// bits, so a published key of 01 bytes is our key of 00 bytes. Every value was also
// checked with the openssl command shown.
// clang-format off
const Vector kPublished[] = {
    // AESAVS (NIST), AES-128 known answer: zero key, zero plaintext.
    // printf '%s' 00000000000000000000000000000000 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "00000000000000000000000000000000", "", "66E94BD4EF8A2C3B884CFA59CA342B2E"},
    // Without the zero secret an all-zero data is its own all-zero key: the same answer.
    {"AES", "ECB", false, "00000000000000000000000000000000", "", "66E94BD4EF8A2C3B884CFA59CA342B2E"},
    // AESAVS, AES-256 known answer: zero key, zero plaintext; twice, for two equal blocks.
    // printf '%s' 0000000000000000000000000000000000000000000000000000000000000000 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "0000000000000000000000000000000000000000000000000000000000000000", "",
     "DC95C078A2408989AD48A21492842087DC95C078A2408989AD48A21492842087"},
    {"AES", "ECB", false, "0000000000000000000000000000000000000000000000000000000000000000", "",
     "DC95C078A2408989AD48A21492842087DC95C078A2408989AD48A21492842087"},
    // AESAVS Appendix B, GFSbox, AES-128 (zero key): two of its plaintexts. A 16-byte data
    // is encrypted under a 16-byte zero key: AES-128.
    // printf '%s' f34481ec3cc627bacd5dc3fb08f273e6 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "F34481EC3CC627BACD5DC3FB08F273E6", "", "0336763E966D92595A567CC9CE537F5E"},
    // printf '%s' 9798c4640bad75c7c3227db910174e72 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "9798C4640BAD75C7C3227DB910174E72", "", "A9A1631BF4996954EBC093957B234589"},
    // With an all-zero IV the first CBC block is the first ECB block.
    // printf '%s' f34481ec3cc627bacd5dc3fb08f273e6 | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "CBC", true, "F34481EC3CC627BACD5DC3FB08F273E6", "", "0336763E966D92595A567CC9CE537F5E"},
    // AESAVS Appendix B, GFSbox, AES-256 (zero key): the first block; the second block from
    // printf '%s' 014730f80ac625fe84f026c60bfd547d0b24af36193ce4665f2825d7b4749c14 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "014730F80AC625FE84F026C60BFD547D0B24AF36193CE4665F2825D7B4749C14", "",
     "5C9D844ED46F9885085E5D6A4F94C7D70E6E86267228C73808E1B51CA8D61720"},
    // NIST SP 800-17 Table B.1 (DES variable plaintext known answer, key 0101010101010101):
    // plaintext 8000000000000000. Three equal keys are single DES.
    // printf '%s' 8000000000000000 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"DES", "ECB", true, "8000000000000000", "", "95F8A5E5DD31D900"},
    // The same for the keying options 2 and 1: every DES data is encrypted under 24 zero bytes.
    {"DES", "ECB", true, "80000000000000008000000000000000", "", "95F8A5E5DD31D90095F8A5E5DD31D900"},
    {"DES", "ECB", true, "800000000000000080000000000000008000000000000000", "",
     "95F8A5E5DD31D90095F8A5E5DD31D90095F8A5E5DD31D900"},
    // DES, zero key and zero plaintext (a weak key, accepted).
    // printf '%s' 0000000000000000 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"DES", "ECB", true, "0000000000000000", "", "8CA64DE9C1B123A7"},
    {"DES", "ECB", false, "0000000000000000", "", "8CA64DE9C1B123A7"},
    {"DES", "CBC", false, "0000000000000000", "", "8CA64DE9C1B123A7"},
};
// clang-format on

TEST(EncryptBytesWithBlockAndMode, PublishedKnownAnswers) {
    for (const auto& v : kPublished) expectEncrypts(v);
}

// Every AES and DES data length in both modes, with and without the zero secret, with the
// empty IV (whose fixture is made with an explicit zero block) and with an explicit one.
// The DES key handed to openssl is the prepared 24 bytes: K,K,K for 8 bytes, K1,K2,K1 for 16.
// clang-format off
const Vector kOpenssl[] = {
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C | xxd -p -c 64
    {"AES", "ECB", false, "2B7E151628AED2A6ABF7158809CF4F3C", "", "7F3591D36FD517A37B6DE9E0DF934B7A"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C -iv 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "CBC", false, "2B7E151628AED2A6ABF7158809CF4F3C", "", "7F3591D36FD517A37B6DE9E0DF934B7A"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 2B7E151628AED2A6ABF7158809CF4F3C -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    {"AES", "CBC", false, "2B7E151628AED2A6ABF7158809CF4F3C", "000102030405060708090A0B0C0D0E0F", "BAC87C30A5B99FF73D20B088369A649A"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -p -c 64
    {"AES", "ECB", false, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "6DBD24558A125EC61AFC420482C139265ECBBC2F64213319E987FD491FFB18FB"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 -iv 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "CBC", false, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "6DBD24558A125EC61AFC420482C13926DC1918A94D5DF8A04996A408035EB110"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    {"AES", "CBC", false, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "000102030405060708090A0B0C0D0E0F", "96BB8581E7CBBB2DCED8181EE9953408A2262BC365FF6D3ADF8A1B574D4F79E3"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF | xxd -p -c 64
    {"DES", "ECB", false, "0123456789ABCDEF", "", "56CC09E7CFDC4CEF"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF", "", "56CC09E7CFDC4CEF"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF", "F69F2445DF4F9B17", "E946DDC8CD7BB253"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF23456789ABCDEF010123456789ABCDEF | xxd -p -c 64
    {"DES", "ECB", false, "0123456789ABCDEF23456789ABCDEF01", "", "A6BB373E196B375EF99CA88FC7D3939B"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF010123456789ABCDEF -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF23456789ABCDEF01", "", "A6BB373E196B375E912091CDFF25CD74"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF010123456789ABCDEF -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF23456789ABCDEF01", "F69F2445DF4F9B17", "D4033E8A7C2CA7B8B7F4476D7AB0FA85"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -p -c 64
    {"DES", "ECB", false, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "F2AFD84EE809E2B55F66AF24E02A62011F029BAB8FABED46"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "F2AFD84EE809E2B5946ACDB291A11245D6CFD8FD9024D83A"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", false, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "F69F2445DF4F9B17", "AEF8B88190C7873512465273D5A7F92F557B676ADAAAB66F"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "2B7E151628AED2A6ABF7158809CF4F3C", "", "F63059B4705C3469160E7E423734F35A"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 00000000000000000000000000000000 -iv 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "CBC", true, "2B7E151628AED2A6ABF7158809CF4F3C", "", "F63059B4705C3469160E7E423734F35A"},
    // printf '%s' 2B7E151628AED2A6ABF7158809CF4F3C | xxd -r -p | openssl enc -aes-128-cbc -nopad -K 00000000000000000000000000000000 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    {"AES", "CBC", true, "2B7E151628AED2A6ABF7158809CF4F3C", "000102030405060708090A0B0C0D0E0F", "D7C62739F604DE80F57F8FFD5321F726"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"AES", "ECB", true, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "FB258655D9B3B4BB50B45769D8650050945216931CF4F8010AF07D57576E3175"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 -iv 00000000000000000000000000000000 | xxd -p -c 64
    {"AES", "CBC", true, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "", "FB258655D9B3B4BB50B45769D865005024418F670C7E1AED40BE988CBD28A038"},
    // printf '%s' 603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4 | xxd -r -p | openssl enc -aes-256-cbc -nopad -K 0000000000000000000000000000000000000000000000000000000000000000 -iv 000102030405060708090A0B0C0D0E0F | xxd -p -c 64
    {"AES", "CBC", true, "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", "000102030405060708090A0B0C0D0E0F", "78CADCE855BED52289A9E3E5436EA1714A341ECAA7BA7BCFFA964CF266EC12BF"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"DES", "ECB", true, "0123456789ABCDEF", "", "617B3A0CE8F07100"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF", "", "617B3A0CE8F07100"},
    // printf '%s' 0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF", "F69F2445DF4F9B17", "EF6D82A5F63D19A9"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"DES", "ECB", true, "0123456789ABCDEF23456789ABCDEF01", "", "617B3A0CE8F071004D0B34324F85C230"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF23456789ABCDEF01", "", "617B3A0CE8F0710010C6899D6E90B5D5"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF23456789ABCDEF01", "F69F2445DF4F9B17", "EF6D82A5F63D19A9905B4FBC5C942054"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    {"DES", "ECB", true, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "617B3A0CE8F071004D0B34324F85C230C18A98857D93EDD9"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "", "617B3A0CE8F0710010C6899D6E90B5D5C45DC1D61F36D5E0"},
    // printf '%s' 0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 000000000000000000000000000000000000000000000000 -iv F69F2445DF4F9B17 | xxd -p -c 64
    {"DES", "CBC", true, "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123", "F69F2445DF4F9B17", "EF6D82A5F63D19A9905B4FBC5C94205427BDB1137EBC8A9A"},
    // Weak, semi-weak and parity-broken DES keys are used like any other.
    // printf '%s' 0101010101010101 | xxd -r -p | openssl enc -des-ede3 -nopad -K 010101010101010101010101010101010101010101010101 | xxd -p -c 64
    {"DES", "ECB", false, "0101010101010101", "", "994D4DC157B96C52"},
    // printf '%s' FEFEFEFEFEFEFEFE | xxd -r -p | openssl enc -des-ede3 -nopad -K FEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFE | xxd -p -c 64
    {"DES", "ECB", false, "FEFEFEFEFEFEFEFE", "", "66B2B23EA84693AD"},
    // printf '%s' 01FE01FE01FE01FE | xxd -r -p | openssl enc -des-ede3 -nopad -K 01FE01FE01FE01FE01FE01FE01FE01FE01FE01FE01FE01FE | xxd -p -c 64
    {"DES", "ECB", false, "01FE01FE01FE01FE", "", "C2C52BE0573CC81A"},
    // printf '%s' 0022446688AACCEE | xxd -r -p | openssl enc -des-ede3 -nopad -K 0022446688AACCEE0022446688AACCEE0022446688AACCEE | xxd -p -c 64
    {"DES", "ECB", false, "0022446688AACCEE", "", "E01539BFEA6EC18F"},
    // printf '%s' 0022446688AACCEE23456789ABCDEF01 | xxd -r -p | openssl enc -des-ede3-cbc -nopad -K 0022446688AACCEE23456789ABCDEF010022446688AACCEE -iv 0000000000000000 | xxd -p -c 64
    {"DES", "CBC", false, "0022446688AACCEE23456789ABCDEF01", "", "EB693F14FC4DDD7E296776C496C84F31"},
    // In ECB equal blocks give equal output blocks.
    // printf '%s' 0123456789ABCDEF0123456789ABCDEF | xxd -r -p | openssl enc -des-ede3 -nopad -K 0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF | xxd -p -c 64
    {"DES", "ECB", false, "0123456789ABCDEF0123456789ABCDEF", "", "56CC09E7CFDC4CEF56CC09E7CFDC4CEF"},
};
// clang-format on

TEST(EncryptBytesWithBlockAndMode, MatchesOpenssl) {
    for (const auto& v : kOpenssl) expectEncrypts(v);
}

TEST(EncryptBytesWithBlockAndMode, EmptyIvIsAZeroBlock) {
    for (const auto& v : kOpenssl) {
        if (v.blockMode != "CBC" || !v.iv.empty()) continue;
        SCOPED_TRACE(describe(v));
        const auto data = fromHex(v.data);
        const std::vector<std::uint8_t> zeroBlock(v.keyType == "AES" ? 16 : 8, 0);
        const auto out = encryptBytesWithBlockAndMode(v.zeroSecret, data, zeroBlock, v.keyType, v.blockMode);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(toHex(*out), v.encrypted);
    }
}

TEST(EncryptBytesWithBlockAndMode, EcbIgnoresTheIvWhateverItsLength) {
    for (const auto& v : kOpenssl) {
        if (v.blockMode != "ECB") continue;
        SCOPED_TRACE(describe(v));
        const auto data = fromHex(v.data);
        for (std::size_t ivLength : {1u, 5u, 8u, 16u, 33u}) {
            const std::vector<std::uint8_t> iv(ivLength, 0xA5);
            const auto out = encryptBytesWithBlockAndMode(v.zeroSecret, data, iv, v.keyType, v.blockMode);
            ASSERT_TRUE(out.has_value()) << ivLength << ": " << out.error();
            EXPECT_EQ(toHex(*out), v.encrypted) << ivLength;
        }
    }
}

TEST(EncryptBytesWithBlockAndMode, LeavesDataAndIvUnchanged) {
    for (const auto& v : kOpenssl) {
        SCOPED_TRACE(describe(v));
        const auto dataBefore = fromHex(v.data);
        const auto ivBefore = fromHex(v.iv.empty() ? std::string_view("0F1E2D3C4B5A6978") : v.iv);
        auto data = dataBefore;
        auto iv = v.blockMode == "CBC" && v.iv.empty() ? std::vector<std::uint8_t>() : ivBefore;
        const auto out = encryptBytesWithBlockAndMode(v.zeroSecret, data, iv, v.keyType, v.blockMode);
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(data, dataBefore);
        if (!iv.empty()) {
            EXPECT_EQ(iv, ivBefore);
        }
    }
}

struct Failure {
    std::string_view keyType;
    std::string_view blockMode;
    bool zeroSecret;
    std::size_t dataLength;
    std::size_t ivLength;
    std::string_view error;
};

const Failure kFailures[] = {
    // Key lengths the cipher cannot take, keyed by the data or by zero bytes.
    {"AES", "ECB", false, 48, 0, "aes: invalid key size 48"},
    {"AES", "ECB", true, 48, 0, "aes: invalid key size 48"},
    {"AES", "CBC", false, 64, 0, "aes: invalid key size 64"},
    {"AES", "CBC", true, 64, 0, "aes: invalid key size 64"},
    {"AES", "ECB", false, 0, 0, "aes: invalid key size 0"},
    {"AES", "CBC", true, 0, 0, "aes: invalid key size 0"},
    {"AES", "ECB", false, 8, 0, "aes: invalid key size 8"},
    {"DES", "ECB", false, 0, 0, "des: invalid key size 0"},
    {"DES", "CBC", true, 0, 0, "des: invalid key size 0"},
    {"DES", "ECB", false, 12, 0, "des: invalid key size 12"},
    {"DES", "ECB", true, 12, 0, "des: invalid key size 12"},
    {"DES", "CBC", false, 32, 0, "des: invalid key size 32"},
    {"DES", "ECB", true, 48, 0, "des: invalid key size 48"},
    // The key-size error comes before any look at the IV.
    {"AES", "CBC", false, 48, 3, "aes: invalid key size 48"},
    {"DES", "CBC", false, 12, 16, "des: invalid key size 12"},
    // AES-192 takes a 24-byte key, but 24 bytes are one and a half blocks.
    {"AES", "ECB", false, 24, 0, "aes: data length 24 is not a multiple of the block size 16"},
    {"AES", "CBC", true, 24, 0, "aes: data length 24 is not a multiple of the block size 16"},
    // A CBC IV must be one block.
    {"AES", "CBC", false, 16, 8, "cbc: invalid IV length 8, should be 16"},
    {"AES", "CBC", true, 32, 15, "cbc: invalid IV length 15, should be 16"},
    {"AES", "CBC", false, 16, 17, "cbc: invalid IV length 17, should be 16"},
    {"DES", "CBC", false, 8, 16, "cbc: invalid IV length 16, should be 8"},
    {"DES", "CBC", true, 24, 1, "cbc: invalid IV length 1, should be 8"},
    {"DES", "CBC", false, 16, 9, "cbc: invalid IV length 9, should be 8"},
    // Only the exact upper-case words name a cipher and a mode.
    {"aes", "ECB", false, 16, 0, "unsupported key type \"aes\" (should be AES or DES)"},
    {"AES ", "ECB", false, 16, 0, "unsupported key type \"AES \" (should be AES or DES)"},
    {"", "ECB", false, 16, 0, "unsupported key type \"\" (should be AES or DES)"},
    {"3DES", "ECB", false, 24, 0, "unsupported key type \"3DES\" (should be AES or DES)"},
    {"DES", "ecb", false, 8, 0, "unsupported block mode \"ecb\" (should be ECB or CBC)"},
    {"AES", "CTR", false, 16, 0, "unsupported block mode \"CTR\" (should be ECB or CBC)"},
    {"DES", "", false, 8, 0, "unsupported block mode \"\" (should be ECB or CBC)"},
};

TEST(EncryptBytesWithBlockAndMode, Failures) {
    for (const auto& f : kFailures) {
        SCOPED_TRACE(testing::Message() << f.keyType << "-" << f.blockMode << (f.zeroSecret ? " zero secret" : "")
                                        << " data " << f.dataLength << " iv " << f.ivLength);
        const std::vector<std::uint8_t> data(f.dataLength, 0x3C);
        const std::vector<std::uint8_t> iv(f.ivLength, 0x5A);
        const auto out = encryptBytesWithBlockAndMode(f.zeroSecret, data, iv, f.keyType, f.blockMode);
        ASSERT_FALSE(out.has_value()) << toHex(*out);
        EXPECT_EQ(out.error(), f.error);
    }
}

}  // namespace
