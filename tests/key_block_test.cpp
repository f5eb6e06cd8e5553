// Key block wrapping against published blocks, and what it refuses.
//
// The vectors (KBPK, key, header, padding, block) are those of the TR-31:2018 annex examples
// (A.7.2.2 and A.7.4) and of the test suites of two independent implementations
// (openemv/tr31 test/tr31_decrypt_test.c, psec tests/test_tr31.py), as listed in the field
// notes; each was unwrapped and wrapped again with pycryptodome there.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "keysplit/key_block.hpp"
#include "support/hex.hpp"

namespace {

using keysplit::checkKeyBlockHeader;
using keysplit::encodeKeyBlockHeader;
using keysplit::keyBlockPaddingLength;
using keysplit::wrapKeyBlock;
using keysplit_test::fromHex;

// One published example, kept as hex text and turned into bytes by fromHex at the point of use.
// The members are views and own nothing, so whatever they point at must outlive the Vector: a
// string literal, or a static string as in publishedVectors.
struct Vector {
    std::string_view id;
    std::string_view kbpk;
    std::string_view key;
    std::string_view padding;
    std::string_view block;  // its first 16 characters are the header
};

// Joins `times` copies of `pair`. Two hex digits make one byte, so repeat("00", 14) gives 28
// characters, which fromHex reads as 14 bytes. Zero times gives an empty string.
std::string repeat(std::string_view pair, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += pair;
    return out;
}

// A key whose bytes (and DES halves and thirds) all differ.
std::vector<std::uint8_t> distinctBytes(std::size_t n) {
    // The step of 7 gives 0x10, 0x17, 0x1E and so on. At 32 bytes, the longest used here, the last
    // is 16 + 217 = 233, so nothing wraps at 256. Bytes 8 apart differ by 56, which is more than a
    // parity bit, so a KBPK made here does not meet the all-zero or equal-halves refusals.
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0x10 + 7 * i);
    return out;
}

// The examples shared by the wrapping and unwrapping tests. RefusesWhatDoesNotOpen takes element 0
// by its position and edits its characters by index, so B1 must stay first.
std::vector<Vector> publishedVectors() {
    // Static because the returned Vectors hold views of these strings. A plain local would be
    // destroyed on return and leave the padding of D3 and D4, and the KBPK of D5, pointing at
    // freed memory.
    static const std::string zeros14 = repeat("00", 14);
    static const std::string kbpk41 = repeat("41", 32);
    // The block sizes follow from the parts. B1 has a 16-character header, a key field of 2 + 16 +
    // 6 = 24 bytes (48 hex digits) and an 8-byte MAC (16 digits): 80. D1 has 16 + 2 * 32 + 2 * 16
    // = 112. D5, with a 32-byte key, has 16 + 2 * 48 + 32 = 144.
    return {
        {"B1", "DD7515F2BFC17F85CE48F3CA25CB21F6", "3F419E1CB7079442AA37474C2EFBF8B8", "1C2965473CE2",
         "B0080P0TE00E000094B420079CC80BA3461F86FE26EFC4A3B8E4FA4C5F5341176EED7B727B8A248E"},
        {"B2", "DD7515F2BFC17F85CE48F3CA25CB21F6", "3F419E1CB7079442AA37474C2EFBF8B8", "000000000000",
         "B0080P0TE00E0000A2C7F59BE6B748A73A56D613E9DAFCAB38FD56EB5496120F0E16D23DF31E7CD8"},
        {"B3", "260892192061C8760BDF235E1619B057B334FED0EFA74F32", "F039121BEC83D26B169BDCD5B22AAF8F", "000000000000",
         "B0080P0TE00E00009AFD3EC2FB89B35F6CAE8889D7777611DFE04DA850A298BFD07667601FC01825"},
        {"B5", "EFE0853B256B583D868F251CE99EA1D9", "5DB50B454F8389ADCE573BE50861F2BF", "F786DF9F6A54",
         "B0080K0TN00N00001C414014375212C24995E405B5EE052CB92B67F455EA2680F6751088F9F1C228"},
        {"D1", "88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6", "3F419E1CB7079442AA37474C2EFBF8B8",
         "1C2965473CE206BB855B01533782",
         "D0112P0AE00E0000B82679114F470F540165EDFBF7E250FCEA43F810D215F8D207E2E417C07156A27E8E31DA05F7425509593D03A4"
         "57DC34"},
        {"D3", "F45185EADC5B799819DC8F4C3B58EC73", "3F419E1CB7079442AA37474C2EFBF8B8", zeros14,
         "D0112P0TE00E000013B674A99811C18AB8BCFB26D347F8449E68FC074858D85DC452E43910CDC2A5E9BFE75DC94415EC0A82072217"
         "D04E35"},
        {"D4", "6BF89E64F80DBC70E9D6AEB03454E6544A67F725436E3BD3", "3F419E1CB7079442AA37474C2EFBF8B8", zeros14,
         "D0112P0TE00E00004101636D69EDAA41ACA5596D662C3AAC23A14B4305C5D0A434476F50DD68BFDA0A4EB63DC27DB6DAEA0E6AC684"
         "BABDBE"},
        {"D5", kbpk41, "BE19E6A07A760F10EF8E83A226B63AAD141F463FDDD4F47DB244B4023EC3CACC",
         "295FF17ED49FA896A5D945C176B7",
         "D0144D0AN00N0000127862F945C2DED04530FAF7CDBC8B0BA10C7AA79BD5E0C2C5D6AC173BF588E4B19ACF1357178D50EA0AB19322"
         "8E13958304FC6149632DFDCADF3A5B3D57E814"},
    };
}

// An exact comparison is possible because the padding is passed in from the vector and not drawn
// at random. With the same header, KBPK, key and padding, the block comes out the same each time.
TEST(KeyBlock, WrapsEveryPublishedVectorToItsBlock) {
    for (const auto& v : publishedVectors()) {
        SCOPED_TRACE(v.id);
        // The header as a caller gives it: the length digits are the wrapping's to fill in.
        std::string header(v.block.substr(0, 16));
        header.replace(1, 4, "0000");
        // The padding is the caller's choice as long as it fills whole cipher blocks. B1 passes 6
        // bytes, where keyBlockPaddingLength would say 14 for the same header and key.
        const auto block = wrapKeyBlock(header, fromHex(v.kbpk), fromHex(v.key), fromHex(v.padding));
        // ASSERT leaves the test at once on failure. That matters here, since dereferencing an
        // expected that holds an error is undefined behaviour.
        ASSERT_TRUE(block.has_value()) << block.error();
        EXPECT_EQ(*block, v.block);
    }
}

// Padding to the longest key hides how long the real one is: a 16-byte and a 24-byte TDES key both
// end in a 32-byte key field. Only then is the sum rounded up to the cipher's block, 8 bytes for
// version B and 16 for version D.
TEST(KeyBlock, PadsToTheLongestKeyOfTheAlgorithmThenToACipherBlock) {
    struct Case {
        std::string_view header;
        std::size_t keyLength;
        std::size_t padding;
    };
    // Key field = 2 length bytes + key + padding.
    const Case cases[] = {
        {"B0000P0TE00E0000", 16, 14},  // 2 + 24 = 26, to 32
        {"B0000P0TE00E0000", 24, 6},   // 2 + 24 = 26, to 32
        {"B0000D0DB00N0000", 8, 6},    // 2 + 8 = 10, to 16
        {"D0000P0TE00E0000", 16, 14},  // 26, to 32
        {"D0000D0AB00N0000", 16, 30},  // 2 + 32 = 34, to 48
        {"D0000D0AB00N0000", 32, 14},  // 34, to 48
        {"D0000D0DB00N0000", 8, 6},    // 10, to 16
    };
    // The 34-byte rows show that the block size follows the version: 16-byte blocks take 34 to 48,
    // where 8-byte blocks would stop at 40. The 26- and 10-byte rows come to the same result with
    // either block size.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " key " + std::to_string(c.keyLength));
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(keyBlockPaddingLength(*header, c.keyLength), c.padding);
    }
}

// When several fields are bad, the leftmost is reported: D0000~~T!~~!00ZZ also has a bad mode, key
// version, exportability and key context, yet the error names the usage. The literal with \xC3\xA9
// is split in two because a hex escape takes in the hex digits that follow it. Its two bytes count
// as two characters, which makes 16.
TEST(KeyBlock, RefusesHeadersItCannotMake) {
    struct Case {
        std::string_view header;
        std::string_view error;
    };
    // Field by field against the character sets of the key block standard.
    const Case cases[] = {
        {"D0000K0AB00E000", "a key block header is 16 characters, not 15"},
        {"D0000K0AB00E00000", "a key block header is 16 characters, not 17"},
        {"", "a key block header is 16 characters, not 0"},
        {"D0000K0AB00E\t000", "character 13 of the header is not printable ASCII"},
        {"D0000K0A\xC3\xA9"
         "00E000",
         "character 9 of the header is not printable ASCII"},
        {"A0000K0TB00E0000", "version A is deprecated; use B (TDES KBPK) or D (AES KBPK)"},
        {"C0000K0TB00E0000", "version C is deprecated; use B (TDES KBPK) or D (AES KBPK)"},
        {"E0000K0TB00E0000", "version E is not supported; use B (TDES KBPK) or D (AES KBPK)"},
        {"d0000K0AB00E0000", "version d is not supported; use B (TDES KBPK) or D (AES KBPK)"},
        {"D00x0K0AB00E0000", "characters 2-5 (the block's length) are not 4 decimal digits"},
        {"D0000~~T!~~!00ZZ", "key usage ~~ (characters 6-7) is not two letters or digits"},
        {"D0000K AB00E0000", "key usage K  (characters 6-7) is not two letters or digits"},
        {"D0000K0RB00E0000", "algorithm R (character 8) is not supported; use T (TDES), D (DES) or A (AES)"},
        {"D0000K0A!00E0000", "mode of use ! (character 9) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit"},
        {"D0000K0AA00E0000", "mode of use A (character 9) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit"},
        {"D0000K0AB~0E0000", "key version ~0 (characters 10-11) is not two letters or digits"},
        {"D0000K0AB00X0000", "exportability X (character 12) is not E, N or S"},
        {"D0000K0AB00e0000", "exportability e (character 12) is not E, N or S"},
        {"D0000K0AB00E  00", "optional-block count    (characters 13-14) is not 2 decimal digits"},
        {"D0000K0AB00E0A00", "optional-block count 0A (characters 13-14) is not 2 decimal digits"},
        {"B0000K0TB00E0001", "characters 15-16 (reserved) of a version B header must be 00, not 01"},
        {"D0000K0AB00E0030", "key context 3 (character 15) is not 0, 1 or 2"},
        {"D0000K0AB00E0001", "character 16 (reserved) of a version D header must be 0, not 1"},
        {"B0000K0AB00E0000", "a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"},
    };
    // The KBPK is 32 bytes with halves that differ in the last byte. That length does not fit the
    // version B rows, yet they still expect the header's own error, so wrapKeyBlock must look at
    // the header before the KBPK.
    const auto kbpk = fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEF0");
    const auto key = fromHex(repeat("11", 16));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_FALSE(header.has_value());
        EXPECT_EQ(header.error(), c.error);
        // Wrapping refuses it with the same words.
        const auto block = wrapKeyBlock(c.header, kbpk, key, fromHex(repeat("00", 30)));
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error(), c.error);
    }
}

// The input's length digits (1234) and count (77) are deliberately wrong for a bare header. The
// check requires them to be digits but does not hold them against anything.
TEST(KeyBlock, ReadsEveryFieldOfAHeaderAndFillsInLengthAndCount) {
    // Lower-case letters are alphanumerics too: key version "c1" marks a component.
    const auto header = checkKeyBlockHeader("D1234M3TCc1S7710");
    ASSERT_TRUE(header.has_value()) << header.error();
    EXPECT_EQ(header->version, 'D');
    EXPECT_EQ(header->usage, "M3");
    EXPECT_EQ(header->algorithm, 'T');
    EXPECT_EQ(header->modeOfUse, 'C');
    EXPECT_EQ(header->keyVersion, "c1");
    EXPECT_EQ(header->exportability, 'S');
    // Characters 15 and 16 are kept together: key context 1, then the reserved 0 of a version D
    // header.
    EXPECT_EQ(header->reserved, "10");
    EXPECT_TRUE(header->optionalBlocks.empty());
    // Both numbers are written anew: 1234 becomes the length passed in, 0080, and 77 becomes 00
    // because optionalBlocks is empty. The other fields come back as they were read, with the
    // lower-case c kept.
    EXPECT_EQ(encodeKeyBlockHeader(*header, 80), "D0080M3TCc1S0010");
}

// Each row should have one fault, so that the error can't depend on which check runs first. In the
// strength rows the padding fits: 2 + 24 + 6 = 32 and 2 + 32 + 14 = 48 are whole blocks.
TEST(KeyBlock, RefusesKeysTheKbpkOrHeaderDoesNotFit) {
    struct Case {
        std::string_view name;
        std::string_view header;
        std::size_t kbpkLength;
        std::size_t keyLength;
        std::size_t paddingLength;
        std::string_view error;
    };
    // The two padding rows differ in the cipher. For version B, 2 + 16 + 7 = 25 is not a multiple
    // of 8. For version D, 2 + 16 + 6 = 24 is a multiple of 8 but not of 16, so the 6 bytes that
    // suit the published version B blocks are refused here.
    const Case cases[] = {
        {"single DES KBPK", "B0000P0TE00E0000", 8, 16, 14, "version B needs a 16- or 24-byte TDES KBPK, not 8 bytes"},
        {"AES-256 KBPK for version B", "B0000P0TE00E0000", 32, 16, 14,
         "version B needs a 16- or 24-byte TDES KBPK, not 32 bytes"},
        {"20-byte KBPK", "D0000P0TE00E0000", 20, 16, 14,
         "version D needs a 16-, 24- or 32-byte AES KBPK, not 20 bytes"},
        {"8-byte key as T", "D0000P0TE00E0000", 32, 8, 6,
         "algorithm T (character 8 of the header) is for a 16- or 24-byte key, not 8 bytes"},
        {"16-byte key as D", "D0000P0DE00E0000", 32, 16, 14,
         "algorithm D (character 8 of the header) is for an 8-byte key, not 16 bytes"},
        {"8-byte key as A", "D0000D0AB00E0000", 32, 8, 6,
         "algorithm A (character 8 of the header) is for a 16-, 24- or 32-byte key, not 8 bytes"},
        // Strength in bits, NIST SP 800-57 Part 1 Table 2.
        {"3-key TDES key under a 2-key TDES KBPK", "B0000P0TE00E0000", 16, 24, 6,
         "a 2-key TDES KBPK (80 bits) can't protect a 3-key TDES key (112 bits): the KBPK must be at least as strong"},
        {"AES-256 key under AES-128", "D0000D0AB00E0000", 16, 32, 14,
         "an AES-128 KBPK (128 bits) can't protect an AES-256 key (256 bits): the KBPK must be at least as strong"},
        {"AES-256 key under AES-192", "D0000D0AB00E0000", 24, 32, 14,
         "an AES-192 KBPK (192 bits) can't protect an AES-256 key (256 bits): the KBPK must be at least as strong"},
        {"AES-192 key under AES-128", "D0000D0AB00E0000", 16, 24, 6,
         "an AES-128 KBPK (128 bits) can't protect an AES-192 key (192 bits): the KBPK must be at least as strong"},
        {"padding off a TDES block", "B0000P0TE00E0000", 16, 16, 7,
         "padding of 7 bytes leaves the key field short of a whole cipher block (8 bytes)"},
        {"padding off an AES block", "D0000P0TE00E0000", 16, 16, 6,
         "padding of 6 bytes leaves the key field short of a whole cipher block (16 bytes)"},
        {"too long for 4 digits", "D0000P0TE00E0000", 16, 16,
         14 + 16 * 309,  // key field 4976 bytes: 16 + 2 * 4976 + 2 * 16
         "the key block would be 10000 characters; at most 9999 fit its header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The KBPK comes from distinctBytes so that the refusal of weak KBPKs does not answer in
        // place of the expected error. The key may repeat one byte, as long as it is not the KBPK
        // itself. The padding is zeros.
        const std::vector<std::uint8_t> kbpk = distinctBytes(c.kbpkLength), key(c.keyLength, 0x3C),
                                        padding(c.paddingLength);
        const auto block = wrapKeyBlock(c.header, kbpk, key, padding);
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error(), c.error);
    }
}

TEST(KeyBlock, TakesTheLongestBlockItsHeaderCanName) {
    // One cipher block of padding less than the 10000-character block refused above.
    const std::vector<std::uint8_t> kbpk = distinctBytes(16), key(16, 0x3C), padding(14 + 16 * 308);
    const auto block = wrapKeyBlock("D0000P0TE00E0000", kbpk, key, padding);
    ASSERT_TRUE(block.has_value()) << block.error();
    // The key field is 2 + 16 + 14 + 16 * 308 = 4960 bytes, so the block is 16 + 2 * 4960 + 2 * 16
    // = 9968 characters. One more cipher block adds 32 characters and reaches 10000, so no length
    // between the two can occur with this header.
    EXPECT_EQ(block->size(), 9968U);
    EXPECT_EQ(block->substr(0, 5), "D9968");
}

// The accepting side of the strength rule tested above. Several rows pair equals, such as 24 with
// 24 and 32 with 32: a KBPK as strong as the key is enough.
TEST(KeyBlock, TakesEveryKeyAStrongEnoughKbpkCanProtect) {
    struct Case {
        std::string_view header;
        std::size_t kbpkLength;
        std::size_t keyLength;
    };
    // An AES-128 KBPK (128 bits) protects a 3-key TDES key (112 bits): strength, not length.
    const Case cases[] = {
        {"B0000D0DB00N0000", 16, 8},  {"B0000P0TE00E0000", 24, 24}, {"D0000P0TE00E0000", 24, 24},
        {"D0000P0TE00E0000", 16, 24}, {"B0000P0TE00E0000", 16, 16}, {"D0000D0AB00N0000", 16, 16},
        {"D0000D0AB00N0000", 24, 24}, {"D0000D0AB00N0000", 32, 32}, {"D0000D0AB00N0000", 32, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " " + std::to_string(c.kbpkLength) + "/" + std::to_string(c.keyLength));
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value());
        const std::vector<std::uint8_t> kbpk = distinctBytes(c.kbpkLength), key(c.keyLength, 0x3C);
        // The padding length comes from the header and the key length, so the key field is made of
        // whole cipher blocks for each row without listing the padding there.
        const std::vector<std::uint8_t> padding(keyBlockPaddingLength(*header, c.keyLength));
        const auto block = wrapKeyBlock(c.header, kbpk, key, padding);
        // The check below pads the size to four digits with zeros. For a 16-byte TDES key under
        // version B the key field is 32 bytes, so the block has 16 + 64 + 16 = 96 characters and
        // its digits must read 0096.
        ASSERT_TRUE(block.has_value()) << block.error();
        // Its length digits name its own length, and the rest of the header is as given.
        EXPECT_EQ(block->substr(1, 4),
                  std::string(4 - std::to_string(block->size()).size(), '0') + std::to_string(block->size()));
        EXPECT_EQ(block->substr(5, 11), c.header.substr(5));
    }
}

}  // namespace

namespace {

using keysplit::KeyBlockHeader;
using keysplit::KeyType;
using keysplit::unwrapKeyBlock;
using keysplit_test::toHex;

// A random source that gives the same bytes every time: 0, 1, 2, ...
std::expected<void, std::string> counting(std::span<std::uint8_t> out) {
    // The cast makes the sequence start again at 0 after 255. Both tests that pass this source end
    // up with a PB block of no data, so their blocks do not depend on these bytes.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return {};
}

// The blocks with optional blocks of the field notes (an independent TR-31 implementation
// and pycryptodome), and X9.143:2021 examples 8.4.2 and 8.1.
const std::string_view kO1Kbpk = "AB2E09DB3EF0BA71E0CE6CD755C23A3B";
// The later tests edit this block by index. Counting from 0, KS starts at 16 (0x18 = 24
// characters), KC at 40 and KP at 52 (0x0C = 12 each), and the key field at 64. The last 16 of the
// 128 characters are the MAC. The adjacent literals join into one string.
const std::string_view kO1 =
    "B0128B1TX00N0300KS18FFFF00A0200001E00000KC0C000169E3KP0C00ECAD626F9F1A826814AA066D86C8C18BD0E14033E1EBEC75BEDF586E"
    "6"
    "E325F3AA8C0E5";
const std::string_view kO2Kbpk = "1D22BF32387C600AD97F9B97A51311AC";
// One KS block of 24 characters takes the header to 40. The remaining 80 characters are a 32-byte
// key field (2 + 16 + 14, padded to the longest TDES key) and an 8-byte MAC.
const std::string_view kO2 =
    "B0120B0TX12S0100KS1800604B120F929280000015CEB14B76D551F21EC43A75390FA118A98C6CB049E3B9E864A5F4A8B9A5108A6DB5635C95"
    "B"
    "042D7";
const std::string_view kO3Kbpk = "88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6";
// The same KBPK and key as vector D1, but padded to the longest AES key: 2 + 16 + 30 = 48 bytes
// instead of 32, hence 144 characters instead of 112. Both must open to the same 16 bytes, so the
// padding has to be cut off by the length stored in the key field.
const std::string_view kO3 =
    "D0144P0AE00E00002C77FA3F4A553BED6E88AE5C172A4166E3D4ACA8E2AC71C158A476FAC12C13C3829DE55D3AB54C48F4C4FEF7AC75E90FC"
    "47F1B77E7B19A73ED46E64410082557";

// The reverse of WrapsEveryPublishedVectorToItsBlock over the same vectors, followed by blocks
// that are only opened here. A key compared as hex shows both its bytes and that no padding was
// left on it.
TEST(KeyBlockUnwrap, OpensEveryPublishedBlockToItsKey) {
    for (const auto& v : publishedVectors()) {
        SCOPED_TRACE(v.id);
        const auto opened = unwrapKeyBlock(v.block, fromHex(v.kbpk));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(toHex(opened->key), v.key);
        EXPECT_EQ(opened->header.version, v.block[0]);
        EXPECT_TRUE(opened->header.optionalBlocks.empty());
    }
    // O1 and O2 carry optional blocks. O3 has a count of 00 and is in this list for its longer
    // padding.
    struct WithBlocks {
        std::string_view id, kbpk, block, key;
    };
    const WithBlocks cases[] = {
        {"O1", kO1Kbpk, kO1, "BF82DAC6A33DF92CE66E15B70E5DCEB6"},
        {"O2", kO2Kbpk, kO2, "E8BC63E5479455E26577F715D587FE68"},
        {"O3", kO3Kbpk, kO3, "3F419E1CB7079442AA37474C2EFBF8B8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto opened = unwrapKeyBlock(c.block, fromHex(c.kbpk));
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(toHex(opened->key), c.key);
    }
}

TEST(KeyBlockUnwrap, ReadsTheHeaderAndItsOptionalBlocksBack) {
    // O1: KS, then KC (the key's legacy KCV 0169E3) and KP (the KBPK's, ECAD62), both checked.
    const auto o1 = unwrapKeyBlock(kO1, fromHex(kO1Kbpk));
    ASSERT_TRUE(o1.has_value()) << o1.error();
    EXPECT_EQ(o1->header.usage, "B1");
    EXPECT_EQ(o1->header.algorithm, 'T');
    EXPECT_EQ(o1->header.modeOfUse, 'X');
    EXPECT_EQ(o1->header.keyVersion, "00");
    EXPECT_EQ(o1->header.exportability, 'N');
    // The header's count says 03, and the blocks keep the order in which they stand in the text.
    // Later checks go by index, so the size is asserted first.
    ASSERT_EQ(o1->header.optionalBlocks.size(), 3U);
    EXPECT_EQ(o1->header.optionalBlocks[0].id, "KS");
    // The data leaves out the ID and the two length digits: KS18 means 0x18 = 24 characters in
    // all, of which 20 are data.
    EXPECT_EQ(o1->header.optionalBlocks[0].data, "FFFF00A0200001E00000");
    EXPECT_EQ(o1->header.optionalBlocks[1].id, "KC");
    // The leading 00 marks the legacy form and is part of the data. The 6 hex digits after it are
    // the check value.
    EXPECT_EQ(o1->header.optionalBlocks[1].data, "000169E3");
    EXPECT_EQ(o1->header.optionalBlocks[2].id, "KP");
    EXPECT_EQ(o1->header.optionalBlocks[2].data, "00ECAD62");
    ASSERT_NE(o1->header.find("KS"), nullptr);
    // find gives a null pointer for an ID the header does not have, so a caller must test the
    // result before using it.
    EXPECT_EQ(o1->header.find("KV"), nullptr);
    // O2: key version 12, exportability S, a KS block.
    const auto o2 = unwrapKeyBlock(kO2, fromHex(kO2Kbpk));
    ASSERT_TRUE(o2.has_value()) << o2.error();
    EXPECT_EQ(o2->header.usage, "B0");
    EXPECT_EQ(o2->header.keyVersion, "12");
    EXPECT_EQ(o2->header.exportability, 'S');
    ASSERT_EQ(o2->header.optionalBlocks.size(), 1U);
    EXPECT_EQ(o2->header.optionalBlocks[0].data, "00604B120F9292800000");
    // Its KCV, 9A4212 in the standard's example, is the key's.
    const auto kcv = keysplit::computeKcv(o2->key, KeyType::des, keysplit::KcvMethod::ecb);
    ASSERT_TRUE(kcv.has_value());
    EXPECT_EQ(toHex(*kcv), "9A4212");
}

// Shows the order an export needs: compute the check values, put them in the header, pad the
// optional blocks, then ask for the key padding and wrap. The wrapping covers the header as it
// then stands, so a block added later would not be in it.
TEST(KeyBlockWrap, MakesThePublishedOptionalBlocksOfAnExport) {
    // The TDES key 3F41...F8B8 under the AES-256 KBPK of O3, with KC then KP: the field notes
    // give the header and optional blocks D0144P0TE00E0300KC0C0057C409KP10012331550BC9PB04.
    const auto kbpk = fromHex(kO3Kbpk);
    const auto key = fromHex("3F419E1CB7079442AA37474C2EFBF8B8");
    auto header = checkKeyBlockHeader("D0000P0TE00E0000");
    ASSERT_TRUE(header.has_value());
    const auto kc = keysplit::keyBlockCheckValue(key, KeyType::des);
    const auto kp = keysplit::keyBlockCheckValue(kbpk, KeyType::aes);
    ASSERT_TRUE(kc.has_value() && kp.has_value());
    header->optionalBlocks = {{"KC", *kc}, {"KP", *kp}};
    // KC takes 12 characters and KP 16, which makes 28. A PB block of 4 characters, just its ID
    // and length, brings that to 32, two AES blocks. This is also why the count in the expected
    // header is 03 and not 02.
    ASSERT_TRUE(keysplit::padOptionalBlocks(*header, counting).has_value());
    const auto block = wrapKeyBlock(*header, kbpk, key, std::vector<std::uint8_t>(keyBlockPaddingLength(*header, 16)));
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->substr(0, 48), "D0144P0TE00E0300KC0C0057C409KP10012331550BC9PB04");
    // A 16-character header, 32 of optional blocks, a 32-byte key field as 64 digits and a 16-byte
    // MAC as 32 digits make 144. keyBlockLength below must give the same number from the header
    // and the key length, without wrapping.
    EXPECT_EQ(block->size(), 144U);
    EXPECT_EQ(keysplit::keyBlockLength(*header, 16), 144U);
    // And it opens again, its KC and KP checked.
    const auto opened = unwrapKeyBlock(*block, kbpk);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(toHex(opened->key), "3F419E1CB7079442AA37474C2EFBF8B8");
    ASSERT_EQ(opened->header.optionalBlocks.size(), 3U);
    EXPECT_EQ(opened->header.optionalBlocks[2].id, "PB");
    // The AES key of O3 has the CMAC KCV 08793E25AB, in the form "01" and 10 hex digits.
    const auto aesKc = keysplit::keyBlockCheckValue(key, KeyType::aes);
    ASSERT_TRUE(aesKc.has_value());
    EXPECT_EQ(*aesKc, "0108793E25AB");
    // The lengths include the two-digit form prefix: 2 + 10 for AES and 2 + 6 for DES.
    EXPECT_EQ(keysplit::keyBlockCheckValueLength(KeyType::aes), 12U);
    EXPECT_EQ(keysplit::keyBlockCheckValueLength(KeyType::des), 8U);
    // The number is seconds since the Unix epoch, and the result is in UTC. After taking off whole
    // days, 79938 seconds remain, which is 22:12:18.
    EXPECT_EQ(keysplit::keyBlockTimeStamp(1597788738), "20200818221218Z");  // the field notes' TS example
}

// A PB block has at least 4 characters, its ID and length. With 1 character of data the KV block
// is 5 long and 3 short of 8, too few for a PB, so the padding goes on to 16 and PB is 11. In the
// same way 13 under version D needs 19, to reach 32.
TEST(KeyBlockWrap, PadsTheOptionalBlocksAsShortAsTheFormatAllows) {
    struct Case {
        std::string_view header;
        std::size_t dataLength;  // one block of 4 + dataLength characters
        std::size_t pbLength;    // 0: none
    };
    const Case cases[] = {
        {"B0000P0TE00E0000", 4, 0},  {"B0000P0TE00E0000", 0, 4},   {"B0000P0TE00E0000", 6, 6},
        {"B0000P0TE00E0000", 1, 11}, {"D0000P0TE00E0000", 12, 0},  {"D0000P0TE00E0000", 8, 4},
        {"D0000P0TE00E0000", 9, 19}, {"D0000P0TE00E0000", 15, 13},
    };
    // Bytes 248 and above are drawn again, so every character is as likely as another.
    int draws = 0;
    // Fills the first request with 0xFF, which must be rejected, and later ones with 61, 62 and so
    // on. The longest PB here has 15 characters of data, so these values stay well under 248.
    // `draws` is captured by reference, so the loop can restart the sequence for each case.
    const keysplit::RandomSource skewed = [&](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(draws == 0 ? 0xFF : 61 + i);
        ++draws;
        return {};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " data " + std::to_string(c.dataLength));
        auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value());
        header->optionalBlocks = {{"KV", std::string(c.dataLength, 'x')}};
        // Without this reset, later cases would start at the accepted bytes and no longer exercise
        // the second draw.
        draws = 0;
        ASSERT_TRUE(keysplit::padOptionalBlocks(*header, skewed).has_value());
        // Blocks that already fill whole cipher blocks must be left as they are, with no empty PB
        // added.
        if (c.pbLength == 0) {
            EXPECT_EQ(header->optionalBlocks.size(), 1U);
            continue;
        }
        ASSERT_EQ(header->optionalBlocks.size(), 2U);
        const auto& pb = header->optionalBlocks[1];
        EXPECT_EQ(pb.id, "PB");
        EXPECT_EQ(pb.data.size() + 4, c.pbLength);
        // A PB of 4 characters has no data, so there is no first character to look at.
        if (!pb.data.empty()) {
            // This is what shows that 0xFF was thrown away: 255 = 4 * 62 + 7, so reducing it by
            // remainder would have given the character 7 here.
            EXPECT_EQ(pb.data[0], 'z');  // 61: the last of 0-9A-Za-z
        }
        EXPECT_EQ(pb.data.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
    }
}

// Two length digits can name at most 255 characters. A longer block writes 00 there, then the
// number of length digits, then the length itself. The length counts these extra characters too: 2
// + 2 + 2 + 4 + 300 = 310 = 0x0136.
TEST(KeyBlockWrap, WritesAndReadsTheExtendedLengthForm) {
    const auto kbpk = fromHex(kO3Kbpk);
    const auto key = fromHex("3F419E1CB7079442AA37474C2EFBF8B8");
    auto header = checkKeyBlockHeader("D0000P0TE00E0000");
    ASSERT_TRUE(header.has_value());
    const std::string data(300, 'Q');  // 4 + 300 > 255: "KS", "00", "04" and 4 hex digits of 310
    header->optionalBlocks = {{"KS", data}, {"KV", "01"}};
    // KS has 310 characters and KV has 6, so 316 in all. A PB of 4 brings them to 320, a multiple
    // of 16, and is the third block counted after opening.
    ASSERT_TRUE(keysplit::padOptionalBlocks(*header, counting).has_value());
    const auto block = wrapKeyBlock(*header, kbpk, key, std::vector<std::uint8_t>(14));
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->substr(16, 10), "KS00040136");
    // KV begins at 16 + 310 = 326, right after the long block. Reading KV back further down shows
    // that the reader steps over the extended form by the same count.
    EXPECT_EQ(block->substr(326, 6), "KV0601");
    const auto opened = unwrapKeyBlock(*block, kbpk);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ASSERT_EQ(opened->header.optionalBlocks.size(), 3U);
    EXPECT_EQ(opened->header.optionalBlocks[0].data, data);
    EXPECT_EQ(opened->header.optionalBlocks[1].data, "01");
}

// DES does not use the lowest bit of a key byte, so the TDES comparisons must disregard it. 0x01
// counts as zero, 0123... equals 0022..., and a key ending in B8 equals a KBPK ending in B9. The
// rows with differing parity fail if the bytes are compared as they stand.
TEST(KeyBlockWrap, RefusesAWeakKbpkOrOneThatIsTheKey) {
    struct Case {
        std::string_view name;
        std::string_view header;
        std::string_view kbpk;
        std::string_view key;
        std::string_view error;
    };
    const Case cases[] = {
        {"AES KBPK all zero", "D0000P0TE00E0000", "00000000000000000000000000000000",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK is all zero"},
        {"TDES KBPK zero but for parity", "B0000P0TE00E0000", "01010101010101010101010101010101",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK is all zero"},
        {"2-key TDES KBPK, K1 = K2", "B0000P0TE00E0000", "0123456789ABCDEF0123456789ABCDEF",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK's two halves are equal: it is single DES"},
        {"K1 = K2 but for parity", "B0000P0TE00E0000", "0123456789ABCDEF0022446688AACCEE",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK's two halves are equal: it is single DES"},
        {"3-key TDES KBPK, K1 = K2", "B0000P0TE00E0000", "0123456789ABCDEF0123456789ABCDEFFEDCBA9876543210",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK's first and second thirds are equal: it is single DES"},
        {"3-key TDES KBPK, K2 = K3", "B0000P0TE00E0000", "FEDCBA98765432100123456789ABCDEF0123456789ABCDEF",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the KBPK's second and third thirds are equal: it is single DES"},
        {"the key is the KBPK", "B0000P0TE00E0000", "3F419E1CB7079442AA37474C2EFBF8B8",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the key is the KBPK itself: a key can't protect itself"},
        {"the key is the KBPK but for parity", "B0000P0TE00E0000", "3F419E1CB7079442AA37474C2EFBF8B9",
         "3F419E1CB7079442AA37474C2EFBF8B8", "the key is the KBPK itself: a key can't protect itself"},
        {"an AES key is its AES KBPK", "D0000K0AB00E0000", "00112233445566778899AABBCCDDEEFF",
         "00112233445566778899AABBCCDDEEFF", "the key is the KBPK itself: a key can't protect itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value());
        const auto key = fromHex(c.key);
        // The padding length is taken from the header and key, so the key field fits and the
        // refusal can come only from the KBPK.
        const auto block = wrapKeyBlock(*header, fromHex(c.kbpk), key,
                                        std::vector<std::uint8_t>(keyBlockPaddingLength(*header, key.size())));
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error(), c.error);
    }
    // K1 = K3 is a 2-key TDES KBPK in 3-key form: taken.
    const auto header = checkKeyBlockHeader("B0000P0TE00E0000");
    // K1 and K3 are equal but neither equals its neighbour K2, so the two checks on adjacent
    // thirds pass. The 16-byte key needs no more strength than a 2-key KBPK has.
    const auto block = wrapKeyBlock(*header, fromHex("0123456789ABCDEFFEDCBA98765432100123456789ABCDEF"),
                                    fromHex("3F419E1CB7079442AA37474C2EFBF8B8"), std::vector<std::uint8_t>(14));
    EXPECT_TRUE(block.has_value()) << block.error();
}

TEST(KeyBlockWrap, RefusesOptionalBlocksItCannotWrite) {
    struct Case {
        std::string_view name;
        std::vector<keysplit::KeyBlockOptionalBlock> blocks;
        std::string_view error;
    };
    // The rows with a bad ID or bad data are not aligned to 16 either, yet expect the error about
    // their contents, so contents are checked before alignment. The 100 blocks have 8 characters
    // each, 800 in all and a multiple of 16, which leaves their number as the one fault.
    const std::vector<Case> cases = {
        {"an ID of one character", {{"K", "0123"}}, "optional block 1: ID \"K\" is not two letters or digits"},
        {"an ID with a blank", {{"K ", "012"}}, "optional block 1: ID \"K \" is not two letters or digits"},
        {"a control character", {{"KS", "01\t3"}}, "optional block KS: character 3 of its data is not printable ASCII"},
        {"not aligned",
         {{"KS", "0123"}},
         "the optional blocks are 8 characters, not a whole number of cipher blocks "
         "(16): pad them with PB"},
        {"100 blocks", std::vector<keysplit::KeyBlockOptionalBlock>(100, {"KV", "0123"}),
         "more than 99 optional blocks"},
    };
    const auto kbpk = fromHex(kO3Kbpk);
    const auto key = fromHex("3F419E1CB7079442AA37474C2EFBF8B8");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto header = checkKeyBlockHeader("D0000P0TE00E0000");
        ASSERT_TRUE(header.has_value());
        // The blocks go straight into the header without padOptionalBlocks, so that wrapKeyBlock
        // itself has to find the fault.
        header->optionalBlocks = c.blocks;
        const auto block = wrapKeyBlock(*header, kbpk, key, std::vector<std::uint8_t>(14));
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error(), c.error);
    }
}

// `block` with `to` in place of its characters from `at` (counting from 0).
std::string edited(std::string_view block, std::size_t at, std::string_view to) {
    // Works on a copy and replaces as many characters as `to` has, so the size stays the same when
    // the edit lies inside the block. The length digits then still match, and a case is not
    // refused for its size instead of the fault it is about.
    std::string out(block);
    out.replace(at, to.size(), to);
    return out;
}

TEST(KeyBlockUnwrap, RefusesWhatDoesNotOpen) {
    // publishedVectors returns a temporary that is gone after this line. The view copied out of it
    // stays valid because B1's texts are string literals.
    const std::string_view b1 = publishedVectors()[0].block;
    const std::string_view b1Kbpk = publishedVectors()[0].kbpk;
    // A block whose KC and KP blocks say other values than the key's and the KBPK's, under a
    // MAC that verifies: wrapped here with those values.
    const auto madeWith = [&](std::vector<keysplit::KeyBlockOptionalBlock> blocks) {
        auto header = checkKeyBlockHeader("B0000P0TE00E0000");
        header->optionalBlocks = std::move(blocks);
        // wrapKeyBlock writes KC and KP as given, without comparing them with the keys. This lets
        // the test build a block with false check values and a good MAC, which editing the text
        // could not do. The callers add an empty PB so that 12 + 4 = 16 characters are aligned.
        const auto block = wrapKeyBlock(*header, fromHex(b1Kbpk), fromHex("3F419E1CB7079442AA37474C2EFBF8B8"),
                                        std::vector<std::uint8_t>(14));
        // value() throws if the wrapping was refused, so a broken setup fails the test and does
        // not pass on an empty block.
        return block.value();
    };
    struct Case {
        // The texts are built at run time by edited and madeWith, so the name and block are owned
        // strings here, unlike the views in the other tables.
        std::string name;
        std::string block;
        std::string_view kbpk;
        std::string_view error;
    };
    // The rows that use this hold a view of it as their expected error, so it must live as long as
    // `cases`.
    const std::string mac = "MAC does not verify (wrong KBPK or damaged block)";
    // The conditional edits choose a digit other than the one present, so the block does change.
    // Changing index 6 turns usage P0 into P1, still well formed, so the MAC alone can refuse it.
    // With the count raised to 04, the fourth block is read from the key field's 6F9F...: its
    // length 0x9F = 159 exceeds the 64 characters left.
    const std::vector<Case> cases = {
        {"wrong KBPK", std::string(b1), kO1Kbpk, mac},
        {"a character of the key field flipped", edited(b1, 20, b1[20] == '0' ? "1" : "0"), b1Kbpk, mac},
        {"a character of the MAC flipped", edited(b1, 79, b1[79] == '0' ? "1" : "0"), b1Kbpk, mac},
        {"a character of the header changed", edited(b1, 6, "1"), b1Kbpk, mac},
        {"an optional block changed", edited(kO1, 20, "E"), kO1Kbpk, mac},
        {"version A", edited(b1, 0, "A"), b1Kbpk,
         "character 1 (the version) is not B or D: blocks of version A or C (variant binding) are deprecated and not "
         "read; ask for version B or D"},
        {"version C", edited(b1, 0, "C"), b1Kbpk,
         "character 1 (the version) is not B or D: blocks of version A or C (variant binding) are deprecated and not "
         "read; ask for version B or D"},
        {"a header field", edited(b1, 8, "!"), b1Kbpk,
         "character 9 (mode of use) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit"},
        {"shorter than a header", "B0080P0TE", b1Kbpk, "a key block is at least 16 characters, not 9"},
        {"truncated", std::string(b1.substr(0, 78)), b1Kbpk,
         "the block's length (characters 2-5) is not its size, 78 characters"},
        {"no room for a key field", "B0040P0TE00E0000" + std::string(24, '0'), b1Kbpk,
         "key field and MAC (characters 17-40): shorter than one 8-byte cipher block and a MAC of 8 bytes"},
        {"key field not whole blocks", edited(b1.substr(0, 78), 1, "0078"), b1Kbpk,
         "key field and MAC (characters 17-78): not a whole number of 8-byte cipher blocks and a MAC of 8 bytes"},
        {"key field not hex", edited(b1, 19, "G"), b1Kbpk, "key field: character 20 is not a hex digit"},
        {"optional-block length past the header", edited(kO1, 18, "F0"), kO1Kbpk,
         "optional block 1 (character 17): its length runs past the header"},
        {"a count of more blocks than there are", edited(kO1, 12, "04"), kO1Kbpk,
         "optional block 4 (character 65): its length runs past the header"},  // the key field's hex, read as a block
        {"an ID not letters or digits", edited(kO1, 16, "K~"), kO1Kbpk,
         "optional block 1 (character 17): its ID is not two letters or digits"},
        {"a length not hex", edited(kO1, 18, "1G"), kO1Kbpk,
         "optional block 1 (character 17): its length (characters 19-20) is not 2 hex digits"},
        {"a length shorter than ID and length", edited(kO1, 18, "03"), kO1Kbpk,
         "optional block 1 (character 17): its length is shorter than its ID and length"},
        {"an extended length past the header", edited(kO1, 18, "0004FFFF"), kO1Kbpk,
         "optional block 1 (character 17): its length runs past the header"},
        {"an extended count of no digits", edited(kO1, 18, "0000"), kO1Kbpk,
         "optional block 1 (character 17): its extended length runs past the header"},
        {"data not printable", edited(kO1, 21, "\x7F"), kO1Kbpk,
         "optional block 1 (character 17): character 22 is not printable ASCII"},
        {"KC of another key", madeWith({{"KC", "00000000"}, {"PB", ""}}), b1Kbpk,
         "optional block KC (character 17) does not match the key's check value"},
        {"KC in no known form", madeWith({{"KC", "0257C409"}, {"PB", ""}}), b1Kbpk,
         "optional block KC (character 17): not 00 and 6 hex digits, nor 01 and 10 hex digits"},
        {"KP of another KBPK", madeWith({{"PB", ""}, {"KP", "00000000"}}), b1Kbpk,
         "optional block KP (character 21) does not match the KBPK's check value"},
        {"a weak KBPK", std::string(b1), "0123456789ABCDEF0123456789ABCDEF",
         "the KBPK's two halves are equal: it is single DES"},
        {"a KBPK of another version", std::string(b1), kO3Kbpk,
         "version B needs a 16- or 24-byte TDES KBPK, not 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The edited rows no longer match their MAC either, yet those with a malformed field
        // expect that field's error: the structure is read before the MAC is checked. The weak
        // KBPK is likewise refused for itself and not through a failed MAC.
        const auto opened = unwrapKeyBlock(c.block, fromHex(c.kbpk));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), c.error);
    }
    // A block's faults are named by position, never by what stands there: a file given as
    // the block by mistake, a KBPK's in hex, shows none of its characters. Each text is a
    // KBPK's hex (with a header-like start) whose field at `at` is at fault; the message
    // holds the field's name, not the character that stands in it.
    const std::string kbpk = "8" + std::string(kO1Kbpk.substr(1));
    struct Misread {
        std::string text;
        std::size_t at;  // from 0
        std::string_view start;
    };
    // The second text keeps 32 characters though its digits say 0064, and still gets the algorithm
    // error, so the fields are looked at before the length. Its usage, 9D, is well formed, which
    // makes the B at index 7 the first fault.
    const std::vector<Misread> misread = {
        {kbpk, 0, "character 1 (the version) is not B or D"},
        {"D0064" + kbpk.substr(5), 7, "character 8 (algorithm) is not T (TDES), D (DES) or A (AES)"},
    };
    for (const auto& m : misread) {
        SCOPED_TRACE(m.text);
        const auto opened = unwrapKeyBlock(m.text, fromHex(kO1Kbpk));
        ASSERT_FALSE(opened.has_value());
        EXPECT_TRUE(opened.error().starts_with(m.start)) << opened.error();
        // The blanks around the character look for it as a word of its own, the way
        // checkKeyBlockHeader quotes it in "algorithm R (character 8)". Searched for alone, a
        // letter could match inside an ordinary word of the message.
        EXPECT_EQ(opened.error().find(std::string(" ") + m.text[m.at] + " "), std::string::npos) << opened.error();
    }
    // A KC in the CMAC form is read as well, in either case: O3's key as an AES key has the
    // CMAC KCV 08793E25AB.
    auto header = checkKeyBlockHeader("D0000K0AB00E0000");
    // KC has 4 + 12 = 16 characters and so has PB, which keeps the header at whole AES blocks. The
    // lower-case digits must match the check value that is computed in upper case.
    header->optionalBlocks = {{"KC", "0108793e25ab"}, {"PB", std::string(12, '0')}};
    // Algorithm A pads to a 32-byte key: 2 + 16 + 30 = 48 bytes, three AES blocks.
    const auto block = wrapKeyBlock(*header, fromHex(kO3Kbpk), fromHex("3F419E1CB7079442AA37474C2EFBF8B8"),
                                    std::vector<std::uint8_t>(30));
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_TRUE(unwrapKeyBlock(*block, fromHex(kO3Kbpk)).has_value());
}

}  // namespace
