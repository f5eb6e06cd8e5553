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
using keysplit::keyBlockPaddingLength;
using keysplit::wrapKeyBlock;
using keysplit_test::fromHex;

struct Vector {
    std::string_view id;
    std::string_view kbpk;
    std::string_view key;
    std::string_view padding;
    std::string_view block;  // its first 16 characters are the header
};

std::string repeat(std::string_view pair, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += pair;
    return out;
}

std::vector<Vector> publishedVectors() {
    static const std::string zeros14 = repeat("00", 14);
    static const std::string kbpk41 = repeat("41", 32);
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

TEST(KeyBlock, WrapsEveryPublishedVectorToItsBlock) {
    for (const auto& v : publishedVectors()) {
        SCOPED_TRACE(v.id);
        // The header as a caller gives it: the length digits are the wrapping's to fill in.
        std::string header(v.block.substr(0, 16));
        header.replace(1, 4, "0000");
        const auto block = wrapKeyBlock(header, fromHex(v.kbpk), fromHex(v.key), fromHex(v.padding));
        ASSERT_TRUE(block.has_value()) << block.error();
        EXPECT_EQ(*block, v.block);
    }
}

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
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " key " + std::to_string(c.keyLength));
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(keyBlockPaddingLength(*header, c.keyLength), c.padding);
    }
}

TEST(KeyBlock, RefusesHeadersItCannotMake) {
    struct Case {
        std::string_view header;
        std::string_view error;
    };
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
        {"D0000K0RB00E0000", "algorithm R (character 8) is not supported; use T (TDES), D (DES) or A (AES)"},
        {"B0000K0AB00E0000", "a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"},
        {"D0000K0AB00E0100", "optional blocks (characters 13-14) are not supported yet; their count must be 00"},
        {"D0000K0AB00E  00", "optional blocks (characters 13-14) are not supported yet; their count must be 00"},
    };
    const auto kbpk = fromHex(repeat("41", 32));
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

TEST(KeyBlock, RefusesKeysTheKbpkOrHeaderDoesNotFit) {
    struct Case {
        std::string_view name;
        std::string_view header;
        std::size_t kbpkLength;
        std::size_t keyLength;
        std::size_t paddingLength;
        std::string_view error;
    };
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
        {"3-key TDES key under a 2-key TDES KBPK", "B0000P0TE00E0000", 16, 24, 6,
         "a 16-byte KBPK can't protect a 24-byte key: the KBPK must be at least as long"},
        {"AES-256 key under AES-128", "D0000D0AB00E0000", 16, 32, 14,
         "a 16-byte KBPK can't protect a 32-byte key: the KBPK must be at least as long"},
        {"AES-256 key under AES-192", "D0000D0AB00E0000", 24, 32, 14,
         "a 24-byte KBPK can't protect a 32-byte key: the KBPK must be at least as long"},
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
        const std::vector<std::uint8_t> kbpk(c.kbpkLength, 0x41), key(c.keyLength, 0x3C), padding(c.paddingLength);
        const auto block = wrapKeyBlock(c.header, kbpk, key, padding);
        ASSERT_FALSE(block.has_value());
        EXPECT_EQ(block.error(), c.error);
    }
}

TEST(KeyBlock, TakesTheLongestBlockItsHeaderCanName) {
    // One cipher block of padding less than the 10000-character block refused above.
    const std::vector<std::uint8_t> kbpk(16, 0x41), key(16, 0x3C), padding(14 + 16 * 308);
    const auto block = wrapKeyBlock("D0000P0TE00E0000", kbpk, key, padding);
    ASSERT_TRUE(block.has_value()) << block.error();
    EXPECT_EQ(block->size(), 9968U);
    EXPECT_EQ(block->substr(0, 5), "D9968");
}

TEST(KeyBlock, TakesEveryKeyAStrongEnoughKbpkCanProtect) {
    struct Case {
        std::string_view header;
        std::size_t kbpkLength;
        std::size_t keyLength;
    };
    const Case cases[] = {
        {"B0000D0DB00N0000", 16, 8},  {"B0000P0TE00E0000", 24, 24}, {"D0000P0TE00E0000", 24, 24},
        {"D0000D0AB00N0000", 16, 16}, {"D0000D0AB00N0000", 24, 24}, {"D0000D0AB00N0000", 32, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " " + std::to_string(c.kbpkLength) + "/" + std::to_string(c.keyLength));
        const auto header = checkKeyBlockHeader(c.header);
        ASSERT_TRUE(header.has_value());
        const std::vector<std::uint8_t> kbpk(c.kbpkLength, 0x41), key(c.keyLength, 0x3C);
        const std::vector<std::uint8_t> padding(keyBlockPaddingLength(*header, c.keyLength));
        const auto block = wrapKeyBlock(c.header, kbpk, key, padding);
        ASSERT_TRUE(block.has_value()) << block.error();
        // Its length digits name its own length, and the rest of the header is as given.
        EXPECT_EQ(block->substr(1, 4),
                  std::string(4 - std::to_string(block->size()).size(), '0') + std::to_string(block->size()));
        EXPECT_EQ(block->substr(5, 11), c.header.substr(5));
    }
}

}  // namespace
