// keysplit-combine with -tr31 and -kbpk-file, run in-process: when the key goes out as a key
// block, and every way the run refuses to make one. The blocks themselves are checked against
// the published vectors (key_block_test) and unwrapped by an implementation of their own
// (key_block_unwrap_test.py); here their padding is random, so a block is judged by its form.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <ctime>

#include "keysplit/key_block.hpp"
#include "programs/keysplit-combine/run.hpp"
#include "support/expected_combine_usage.hpp"
#include "support/streams.hpp"
#include "support/temp_files.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::tool::kExitFailure;
using keysplit::tool::kExitSuccess;
using keysplit::tool::kExitUsage;
using keysplit_test::StringInput;
using keysplit_test::StringOutput;
using keysplit_test::TempDir;

// run() puts this name in front of the arguments, and the expected usage text is built from it.
// fault() spells the same name out as a literal, so a change here has to be made there too.
constexpr const char* kProg = "keysplit-combine";

// The EFTlab tutorial's components (combine_program_test.cpp) and the key they form.
const std::string kTutorial =
    "3B577FB3FD756DDFE62F6B52751580E0\nD9CDE338A104A789859E76150B543251\n1032D0581A31D64FADD08991945E0D3E\n";
// The KCV lines as standard output holds them: components indented by two spaces, the key flush
// left, and no mark after a value when the input gave nothing to compare it with. The final
// newline is part of the text, so a case can append the next expected line directly.
const std::string kTutorialKcvs = "  A KCV : CAEBAA\n  B KCV : DF9B9A\n  C KCV : 83EBC1\nKey KCV : DDA8BA\n";
// The XOR of the three components, byte by byte; the first byte is 3B ^ D9 ^ 10 = F2. With
// -print-key it must appear in the output, and without it DrawsFreshPaddingForEveryBlock checks
// that it does not.
constexpr std::string_view kTutorialKey = "F2A84CD346401C19CE6194D6EA1FBF8F";
// Two AES-256 components; their CMAC KCVs, and the key's, by pycryptodome:
//   CMAC.new(k, bytes(16), ciphermod=AES).hexdigest()[:6] -> 16AF1E, D6BC26, key B1ABF2
const std::string kAes256 =
    "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n"
    "0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A090807060504030201000\n";

// The terminal's text is kept apart from the two output streams because a refusal has to write its
// message to standard error and yet must not have asked the user for anything; the tests check the
// two separately.
struct Result {
    int status;
    std::string out;
    std::string err;
    std::string terminal;
};

// Takes the arguments without the program name. The vector only borrows its strings, so whatever a
// c_str() came from (a fixture path, a local) must live until the call returns. With `terminal`
// set, the same input text plays the part of what a user types.
Result run(std::vector<const char*> argv, std::string in, bool terminal = false) {
    argv.insert(argv.begin(), kProg);
    StringInput input(std::move(in), 4096, terminal);
    StringOutput out, err;
    const int status = keysplit::combine::run(argv, input, out, err);
    return {status, out.text, err.text, input.terminalText};
}

// The form of a failure that is not a usage error: program name, message, newline. Usage errors
// look different, with a bare message followed by the usage text, so a case has to pick the helper
// that goes with its exit status.
std::string fault(std::string_view message) {
    return "keysplit-combine: " + std::string(message) + "\n";
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory and
// KBPK files. `dir` has to stay the first member: the others call dir.write() in their
// initializers, and members are initialized in the order of their declaration.
class CombineKeyBlock : public ::testing::Test {
protected:
    TempDir dir;
    const std::string kbpk16 = dir.write("kbpk16", "DD7515F2BFC17F85CE48F3CA25CB21F6\n");
    const std::string kbpk24 = dir.write("kbpk24", "260892192061C8760BDF235E1619B057B334FED0EFA74F32\n");
    // The two halves of this KBPK are equal, yet the AES-256 case expects a block made with it.
    // The refusal of equal halves therefore has to stay limited to KBPKs used for TDES, where
    // equal halves reduce the key to single DES.
    const std::string kbpk32 = dir.write("kbpk32",
                                         "41414141414141414141414141414141"
                                         "41414141414141414141414141414141\n");
};

// The last line of `out` as a key block line: its header and length digits checked.
void expectBlockLine(std::string_view out, std::string_view header, std::size_t length) {
    // An ASSERT in a helper leaves only the helper, not the test that called it. Here that is
    // enough: it keeps the position arithmetic below from running on output that has no last line.
    ASSERT_TRUE(out.ends_with("\n"));
    // The search starts one character before the final newline, so it finds the newline that ends
    // the line above. If the block's line is the only one, rfind returns npos, and npos + 1 wraps
    // to 0, the start of the output.
    const std::size_t start = out.rfind('\n', out.size() - 2) + 1;
    const std::string_view line = out.substr(start, out.size() - 1 - start);
    ASSERT_TRUE(line.starts_with("Key TR31: ")) << line;
    // Ten is the length of "Key TR31: ", which the line above has just required.
    const std::string_view block = line.substr(10);
    EXPECT_EQ(block.size(), length);
    // Room for four digits and the terminating null, which is enough because a block's length
    // field stops at 9999. A block of 96 characters gives "0096".
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04zu", length);
    // The header given on the command line has 0000 as its length, and the program must fill in
    // the real one: B0000P0TE00E0000 comes out as B0096P0TE00E0000 when the block has 96
    // characters.
    EXPECT_EQ(block.substr(0, 5), std::string(1, header[0]) + digits);
    // The other eleven header characters must come through as given, the count of optional blocks
    // among them. That makes this helper fit only blocks without optional ones, since those change
    // the count.
    EXPECT_EQ(block.substr(5, 11), header.substr(5));
    // After the 16 header characters come the encrypted key field and the MAC, both in upper-case
    // hex. Random padding changes them from run to run, so their characters can be checked but not
    // their value.
    EXPECT_EQ(block.substr(16).find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
}

// The block's line must come last and be the only one after the KCVs and, if asked for, the key.
// The cases differ in KBPK type and size, because the version letter decides the cipher's block
// size and the MAC's length, and so the length of the whole block.
TEST_F(CombineKeyBlock, PrintsTheKeyAsABlockAfterEveryCheckPassed) {
    struct Case {
        std::string name;
        std::vector<const char*> argv;
        std::string in;
        std::string linesBefore;  // every line before the block's
        std::string_view header;
        // A TDES key field is 2 length bytes + 24 = 26 bytes, padded to 32, or 64 hex digits, for
        // both versions. An AES one is 2 + 32 = 34, padded to 48 bytes, or 96 digits. The MAC adds
        // 16 digits for version B and 32 for D, which gives totals of 96, 112 and 144.
        std::size_t length;  // 16 + hex of the key field padded as for the longest key + hex of the MAC
    };
    const std::vector<Case> cases = {
        {"TDES key under a 2-key TDES KBPK",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
         kTutorial,
         kTutorialKcvs,
         "B0000P0TE00E0000",
         16 + 64 + 16},
        {"and with the key printed",
         {"-key-type", "DES", "-print-key", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
         kTutorial,
         kTutorialKcvs + "Key     : " + std::string(kTutorialKey) + "\n",
         "B0000P0TE00E0000",
         16 + 64 + 16},
        {"TDES key under a 3-key TDES KBPK, expected KCVs matched",
         {"-key-type", "DES", "-tr31", "B0000K0TB00N0000", "-kbpk-file", kbpk24.c_str()},
         kTutorial + "Key KCV : DDA8BA\n",
         "  A KCV : CAEBAA\n  B KCV : DF9B9A\n  C KCV : 83EBC1\nKey KCV : DDA8BA  ok\n",
         "B0000K0TB00N0000",
         16 + 64 + 16},
        {"TDES key under an AES KBPK",
         {"-key-type", "DES", "-tr31", "D0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
         kTutorial,
         kTutorialKcvs,
         "D0000P0TE00E0000",
         16 + 64 + 32},
        {"3-key TDES key under an AES-128 KBPK: 112 bits under 128",
         {"-key-type", "DES", "-tr31", "D0000K0TB00E0000", "-kbpk-file", kbpk16.c_str()},
         "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\nFEDCBA9876543210FEDCBA9876543210FEDCBA9876543210\n",
         // Each third repeats, so pycryptodome's single DES gives the KCVs: DES.new(k).encrypt(bytes(8))
         "  A KCV : D5D44F\n  B KCV : A68CDC\nKey KCV : CAAAAF\n",
         "D0000K0TB00E0000",
         16 + 64 + 32},
        {"AES-256 key under an AES-256 KBPK",
         {"-key-type", "AES", "-tr31", "D0000K0AB00E0000", "-kbpk-file", kbpk32.c_str()},
         kAes256,
         "  A KCV : 16AF1E\n  B KCV : D6BC26\nKey KCV : B1ABF2\n",
         "D0000K0AB00E0000",
         16 + 96 + 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.argv, c.in);
        EXPECT_EQ(r.status, kExitSuccess);
        EXPECT_EQ(r.err, "");
        ASSERT_TRUE(r.out.starts_with(c.linesBefore)) << r.out;
        // The first newline found after the expected lines has to be the output's last character,
        // so exactly one more line follows them. Without this check an extra line between the KCVs
        // and the block would go unnoticed.
        EXPECT_EQ(r.out.find('\n', c.linesBefore.size()), r.out.size() - 1) << "one line after the others";
        expectBlockLine(r.out, c.header, c.length);
    }
}

// Only the key field and the MAC depend on random padding, so the header and the optional blocks
// can be compared character by character. The first half covers computed blocks for version D, the
// second a time stamp and a block with given data for version B.
TEST_F(CombineKeyBlock, WritesTheOptionalBlocksAskedFor) {
    // The export of the field notes: the TDES key 3F419E1CB7079442AA37474C2EFBF8B8 (the XOR of
    // these components) under the AES-256 KBPK of X9.143:2021 example 8.1, KC then KP.
    const std::string kbpk = dir.write("o3", "88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6\n");
    const std::string components = "0123456789ABCDEFFEDCBA9876543210\n3E62DB7B3EAC59AD54EBFDD458AFCAA8\n";
    const Result r = run({"-key-type", "DES", "-tr31", "D0000P0TE00E0000", "-tr31-block", "KC", "-tr31-block", "KP",
                          "-kbpk-file", kbpk.c_str()},
                         components);
    ASSERT_EQ(r.status, kExitSuccess) << r.err;
    const std::size_t at = r.out.find("Key TR31: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts off the ten characters of the label and the final newline, hence 11, so that the size
    // compared below is that of the block alone.
    const std::string block = r.out.substr(at + 10, r.out.size() - at - 11);
    // The lengths count ID and length digits too: KC is 0C = 12 characters, KP 10 hex = 16. Their
    // 28 characters need 4 more to reach a multiple of 16, so an empty PB04 follows and the header
    // counts 03 blocks. In all 16 + 32 + 64 + 32 = 144.
    EXPECT_EQ(block.substr(0, 48), "D0144P0TE00E0300KC0C0057C409KP10012331550BC9PB04");
    EXPECT_EQ(block.size(), 144U);

    // TS and another block as given, in the order given; a PB block pads them to 8 characters.
    const std::string before = keysplit::keyBlockTimeStamp(std::time(nullptr));
    // TS is 13 hex = 19 characters and KS is 18 hex = 24, together 43. The next multiple of 8 is
    // 48, so PB takes 5 characters, one of them filling. The total is 16 + 48 + 64 + 16 = 144.
    const Result t = run({"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-tr31-block", "TS", "-tr31-block",
                          "KSFFFF00A0200001E00000", "-kbpk-file", kbpk16.c_str()},
                         kTutorial);
    const std::string after = keysplit::keyBlockTimeStamp(std::time(nullptr));
    ASSERT_EQ(t.status, kExitSuccess) << t.err;
    const std::string line = t.out.substr(t.out.find("Key TR31: ") + 10);
    EXPECT_EQ(line.substr(0, 20), "B0144P0TE00E0300TS13");
    const std::string stamp = line.substr(20, 15);
    // The clock moves during the run, so the stamp is bracketed by one taken before and one taken
    // after. They are compared as text, which relies on stamps sorting in the order of time.
    EXPECT_TRUE(stamp >= before && stamp <= after) << stamp;
    EXPECT_EQ(line.substr(35, 28), "KS18FFFF00A0200001E00000PB05");
    // Position 63 is the single filling character of PB05: 16 of header + 19 + 24 + 4. Its value
    // is left open, and only its being a letter or digit is checked.
    EXPECT_NE(std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz").find(line[63]),
              std::string_view::npos);
}

// Both runs have the same components, header and KBPK, so their KCV lines are equal and a
// difference in the output can come only from the block. With fixed padding the two outputs would
// be identical.
TEST_F(CombineKeyBlock, DrawsFreshPaddingForEveryBlock) {
    const std::vector<const char*> argv{"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()};
    const Result first = run(argv, kTutorial);
    const Result second = run(argv, kTutorial);
    ASSERT_EQ(first.status, kExitSuccess);
    ASSERT_EQ(second.status, kExitSuccess);
    EXPECT_NE(first.out, second.out);
    EXPECT_EQ(first.out.find(kTutorialKey), std::string::npos) << "the key in clear";
}

// Header, optional blocks and KBPK are checked before a component is read, so that nobody types or
// pipes in secrets for a run that cannot succeed. Faults in the form of the options exit with the
// usage text; those found in a file, or by comparing header, key type and KBPK, exit as plain
// failures.
TEST_F(CombineKeyBlock, RefusesBeforeReadingAnyComponent) {
    // The fourth argument sets the file's mode. Group read permission alone is enough for the
    // refusal, although the contents are the same valid KBPK as in kbpk16.
    const std::string shared = dir.write("shared", "DD7515F2BFC17F85CE48F3CA25CB21F6\n", 0640);
    const std::string zero = dir.write("zero", std::string(32, '0') + "\n");
    const std::string halves = dir.write("halves", "0123456789ABCDEF0123456789ABCDEF\n");
    // The first third differs from the other two, so a comparison of only the first and second
    // thirds would miss this one.
    const std::string thirds = dir.write("thirds", "FEDCBA98765432100123456789ABCDEF0123456789ABCDEF\n");
    // 9950 characters of data need the extended length form, 10 characters with the ID, which
    // makes 9960; padding brings that to 9968. With 16 of header, 64 of key field and 32 of MAC
    // the block would be 10080 characters, the number in the expected message.
    const std::string longData = "KS" + std::string(9950, 'x');
    const std::string missing = dir.path("missing");
    struct Case {
        std::string name;
        std::vector<const char*> argv;
        int status;
        std::string err;
    };
    const auto usage = [](std::string_view message) {
        return std::string(message) + "\n" + keysplit_test::expectedCombineUsage(kProg);
    };
    const std::vector<Case> cases = {
        {"header without a KBPK",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000"},
         kExitUsage,
         usage("key block options (-tr31, -kbpk-file) must be given together")},
        {"KBPK without a header",
         {"-key-type", "DES", "-kbpk-file", kbpk16.c_str()},
         kExitUsage,
         usage("key block options (-tr31, -kbpk-file) must be given together")},
        {"deprecated version",
         {"-key-type", "DES", "-tr31", "A0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
         kExitUsage,
         usage("TR-31 header (-tr31): version A is deprecated; use B (TDES KBPK) or D (AES KBPK)")},
        {"a header field outside its character set",
         {"-key-type", "DES", "-tr31", "D0000~~T!~~!00ZZ", "-kbpk-file", kbpk16.c_str()},
         kExitUsage,
         usage("TR-31 header (-tr31): key usage ~~ (characters 6-7) is not two letters or digits")},
        {"exportability outside E, N, S",
         {"-key-type", "DES", "-tr31", "B0000P0TE00X0000", "-kbpk-file", kbpk16.c_str()},
         kExitUsage,
         usage("TR-31 header (-tr31): exportability X (character 12) is not E, N or S")},
        {"an optional block without -tr31",
         {"-key-type", "DES", "-tr31-block", "KC"},
         kExitUsage,
         usage("optional block (-tr31-block) needs -tr31 and -kbpk-file")},
        {"KC with data",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "KC00ABCDEF"},
         kExitUsage,
         usage("optional block (-tr31-block) KC is computed: give it without data")},
        {"TS with data",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "TS2020"},
         kExitUsage,
         usage("optional block (-tr31-block) TS is computed: give it without data")},
        {"PB",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "PB"},
         kExitUsage,
         usage("optional block (-tr31-block) PB is added when the blocks need padding: don't give it")},
        {"a repeated ID",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "KSFFFF",
          "-tr31-block", "KC", "-tr31-block", "KS0000"},
         kExitUsage,
         usage("optional block (-tr31-block) KS is given twice")},
        {"an ID of one character",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "K"},
         kExitUsage,
         usage("optional block (-tr31-block) \"K\": its ID is not two letters or digits")},
        {"an ID with a blank",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "K 12"},
         kExitUsage,
         usage("optional block (-tr31-block) \"K \": its ID is not two letters or digits")},
        {"another ID without data",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "KV"},
         kExitUsage,
         usage("optional block (-tr31-block) KV has no data (only KC, KP and TS are computed)")},
        {"data with a control character",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "KV0\t1"},
         kExitUsage,
         usage("optional block (-tr31-block) KV: character 4 is not printable ASCII")},
        {"data with a blank at its end",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block", "KV01 "},
         kExitUsage,
         usage("optional block (-tr31-block) KV: its data begins or ends with a blank")},
        // A block as TR-31 writes it, its length after the ID: KS, 0x18 = 24 characters in all,
        // 20 of data (ANSI X9.143's layout); and the extended form, "00", two digits of length,
        // then 0x001A = 26 characters.
        {"a block with its length",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block",
          "KS18FFFF00A0200001E00000"},
         kExitUsage,
         usage("optional block (-tr31-block) KS18FFFF00A0200001E00000 holds its length (18), which is filled in: "
               "give it as -tr31-block KSFFFF00A0200001E00000")},
        {"a block with its extended length",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block",
          "KS0004001AFFFF00A0200001E0"},
         kExitUsage,
         usage("optional block (-tr31-block) KS0004001AFFFF00A0200001E0 holds its length (0004001A), which is filled "
               "in: give it as -tr31-block KSFFFF00A0200001E0")},
        {"short header",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E000", "-kbpk-file", kbpk16.c_str()},
         kExitUsage,
         usage("TR-31 header (-tr31): a key block header is 16 characters, not 15")},
        {"AES header for a DES key",
         {"-key-type", "DES", "-tr31", "D0000P0AE00E0000", "-kbpk-file", kbpk16.c_str()},
         kExitFailure,
         fault("TR-31 header (-tr31): algorithm A is for AES keys, not DES")},
        {"TDES header for an AES key",
         {"-key-type", "AES", "-tr31", "D0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
         kExitFailure,
         fault("TR-31 header (-tr31): algorithm T is for DES keys, not AES")},
        {"KBPK file others can read",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", shared.c_str()},
         kExitFailure,
         fault("KBPK file (-kbpk-file): \"" + shared +
               "\" can be used by its group or others (mode 0640); make it "
               "private: chmod 600 \"" +
               shared + "\"")},
        {"no KBPK file",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", missing.c_str()},
         kExitFailure,
         fault("KBPK file (-kbpk-file): \"" + missing + "\": No such file or directory")},
        {"AES-256 KBPK for version B",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk32.c_str()},
         kExitFailure,
         fault("KBPK (-kbpk-file): version B needs a 16- or 24-byte TDES KBPK, not 32 bytes")},
        {"a KBPK all zero",
         {"-key-type", "DES", "-tr31", "D0000P0TE00E0000", "-kbpk-file", zero.c_str()},
         kExitFailure,
         fault("KBPK (-kbpk-file): the KBPK is all zero")},
        {"a TDES KBPK whose halves are equal",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", halves.c_str()},
         kExitFailure,
         fault("KBPK (-kbpk-file): the KBPK's two halves are equal: it is single DES")},
        {"a TDES KBPK whose last thirds are equal",
         {"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", thirds.c_str()},
         kExitFailure,
         fault("KBPK (-kbpk-file): the KBPK's second and third thirds are equal: it is single DES")},
        {"optional blocks too long for the header's length field",
         {"-key-type", "DES", "-tr31", "D0000P0TE00E0000", "-kbpk-file", kbpk16.c_str(), "-tr31-block",
          longData.c_str()},
         kExitFailure,
         fault("key block: the key block would be 10080 characters; at most 9999 fit its header")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Input that would fail at once if it were read.
        const Result r = run(c.argv, "not a component\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // At a terminal, nothing is asked.
    const Result r = run({"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", shared.c_str()}, "", true);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.terminal, "");
}

// Here the options are in order and the components readable, but the key they form does not suit
// the header or the KBPK. Empty output means that the KCV lines are held back too, so a refused
// run leaves nothing that looks like a partial result.
TEST_F(CombineKeyBlock, RefusesAKeyTheBlockCannotCarryBeforePrintingAnything) {
    struct Case {
        std::string name;
        std::vector<const char*> argv;
        std::string in;
        std::string err;
    };
    // Most of these follow from the components' length alone. The case where the key equals the
    // KBPK does not: it shows up only after the XOR, 01 ^ DC = DD for the first byte, so the check
    // has to come after the key is formed and before the first line is written.
    const std::vector<Case> cases = {
        {"AES-256 key under an AES-128 KBPK",
         {"-key-type", "AES", "-tr31", "D0000K0AB00E0000", "-kbpk-file", kbpk16.c_str()},
         kAes256,
         fault("key block: an AES-128 KBPK (128 bits) can't protect an AES-256 key (256 bits): the KBPK must be at "
               "least as strong")},
        {"3-key TDES key under a 2-key TDES KBPK",
         {"-key-type", "DES", "-tr31", "B0000K0TB00E0000", "-kbpk-file", kbpk16.c_str()},
         "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF\nFEDCBA9876543210FEDCBA9876543210FEDCBA9876543210\n",
         fault("key block: a 2-key TDES KBPK (80 bits) can't protect a 3-key TDES key (112 bits): the KBPK must be "
               "at least as strong")},
        {"the formed key is the KBPK",
         {"-key-type", "DES", "-tr31", "B0000K0TB00E0000", "-kbpk-file", kbpk16.c_str()},
         // DD7515F2BFC17F85CE48F3CA25CB21F6 = the first XOR the second
         "0123456789ABCDEFFEDCBA9876543210\nDC565095366AB26A30944952539F13E6\n",
         fault("key block: the key is the KBPK itself: a key can't protect itself")},
        {"single DES key as TDES",
         {"-key-type", "DES", "-tr31", "B0000K0TB00E0000", "-kbpk-file", kbpk16.c_str()},
         "0123456789ABCDEF\nFEDCBA9876543210\n",
         fault("key block: algorithm T (character 8 of the header) is for a 16- or 24-byte key, not 8 bytes")},
        {"TDES key as single DES",
         {"-key-type", "DES", "-tr31", "B0000K0DB00E0000", "-kbpk-file", kbpk16.c_str()},
         kTutorial,
         fault("key block: algorithm D (character 8 of the header) is for an 8-byte key, not 16 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.argv, c.in);
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// The first component's length already settles that the key would be too strong for the KBPK, so
// the second must not be asked for. Both are in the typed text, which shows that the program
// stopped by itself and did not just run out of input.
TEST_F(CombineKeyBlock, AtATerminalRefusesAKeyTheBlockCannotCarryAfterTheFirstComponent) {
    const std::string typed =
        "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF\n"
        "0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A090807060504030201000\n";
    const Result r = run({"-key-type", "AES", "-parts", "2", "-tr31", "D0000K0AB00E0000", "-kbpk-file", kbpk16.c_str()},
                         typed, true);
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, fault("key block: an AES-128 KBPK (128 bits) can't protect an AES-256 key (256 bits): the KBPK "
                           "must be at least as strong"));
    EXPECT_NE(r.terminal.find("Enter component A: "), std::string::npos);
    EXPECT_EQ(r.terminal.find("component B"), std::string::npos) << r.terminal;
}

// Unlike a key that the block cannot carry, a mismatch still prints the KCV lines, because they
// tell the user which component is wrong. The output is compared as a whole, so a block line after
// them would fail the test. One digit differs: DF9B9B is expected, DF9B9A computed.
TEST_F(CombineKeyBlock, PrintsNoBlockWhenACheckValueDoesNotMatch) {
    const Result r = run({"-key-type", "DES", "-tr31", "B0000P0TE00E0000", "-kbpk-file", kbpk16.c_str()},
                         kTutorial + "  B KCV : DF9B9B\n");
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out,
              "  A KCV : CAEBAA\n  B KCV : DF9B9A  MISMATCH (expected DF9B9B)\n  C KCV : 83EBC1\nKey KCV : DDA8BA\n");
    EXPECT_EQ(r.err, fault("check values do not match: B"));
}

}  // namespace
