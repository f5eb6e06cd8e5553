// keysplit with -input-tr31 and -kbpk-file, run in-process: a key that arrives as a TR-31
// key block is split without a clear copy, and every block that must not be split is refused
// with one line, nothing written.
//
// The blocks are the published ones of the field notes (TR-31:2018 annex A.7, X9.143:2021
// examples 8.1 and 8.4.2, and the test suites of two independent implementations); their
// keys' KCVs were computed with pycryptodome (DES3/AES ECB of a zero block, AES CMAC).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/key_block.hpp"
#include "programs/keysplit/run.hpp"
#include "support/form.hpp"
#include "support/hex.hpp"
#include "support/streams.hpp"
#include "support/temp_files.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::tool::kExitFailure;
using keysplit::tool::kExitSuccess;
using keysplit_test::fromHex;
using keysplit_test::toHex;

// What one run of the program left behind. Both streams are kept because refusals are split
// between them: a bad mix of options is reported on standard output, a fault in the block or its
// KBPK on standard error.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Puts the program name in front of `args`, which holds the options alone. The pointers in argv
// point into the strings of `args`, so these must stay unchanged until run returns. Without
// stdinText, standard input is empty.
Outcome runProgram(const std::vector<std::string>& args, std::string stdinText = {}) {
    std::vector<const char*> argv{"keysplit"};
    for (const auto& a : args) argv.push_back(a.c_str());
    keysplit_test::StringInput in(std::move(stdinText));
    keysplit_test::StringOutput out, err;
    const int status = keysplit::split::run(argv, in, out, err);
    return {status, std::move(out.text), std::move(err.text)};
}

// The value after `label` on its line of `text`, or "".
std::string valueAfter(std::string_view text, std::string_view label) {
    // Takes the first place where the label occurs, without checking that it begins a line, so
    // callers pass the label with its leading blanks and the blank after the colon.
    const auto at = text.find(label);
    if (at == std::string_view::npos) return {};
    const auto start = at + label.size();
    // On a last line without a line feed, find returns npos; the count is then larger than what is
    // left, and substr cuts it at the end of the text.
    return std::string(text.substr(start, text.find('\n', start) - start));
}

// The XOR of the parts on the forms the report names.
std::string xorOfParts(std::string_view report) {
    std::vector<std::uint8_t> sum;
    // A run with two parts names no C form; that label gives an empty path and is skipped. A
    // report that names no form at all gives an empty sum, which can't equal a key.
    for (const std::string_view label : {"  A Form: ", "  B Form: ", "  C Form: "}) {
        const std::string path = valueAfter(report, label);
        if (path.empty()) continue;
        const auto form = keysplit_test::parseForm(keysplit_test::contentOf(path));
        // The parse error is returned in place of the hex, so the caller's comparison with the key
        // fails and prints the reason.
        if (!form) return form.error();
        const auto& part = form->part;
        // The first part read sets the length of the sum. XOR with zeros leaves that part as it
        // is, so the loop below treats the first part like the others.
        if (sum.empty()) sum.assign(part.size(), 0);
        // Both bounds are needed: a part shorter than the first must not be read past its end.
        for (std::size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] ^= part[i];
    }
    return toHex(sum);
}

// A block with what is needed to open it and what must come out. The members are views, so the
// text behind them must outlive the object: string literals for the constants, a local string for
// the block built in the KV test.
struct Published {
    std::string_view id, kbpk, block, key, kcv;
};

// The header carries one optional block, KS, of length 18 in hexadecimal: 24 characters, of which
// 4 are its name and length and 20 its data.
const Published kO2{"O2", "1D22BF32387C600AD97F9B97A51311AC",
                    "B0120B0TX12S0100KS1800604B120F929280000015CEB14B76D551F21EC43A75390FA118A98C6CB049E3B9E864A5F4A8"
                    "B9A5108A6DB5635C95B042D7",
                    "E8BC63E5479455E26577F715D587FE68", "9A4212"};
// Here for its refusal: character 12, the exportability, is N. The tests use its KBPK and block,
// and expect no split of its key.
const Published kO1{"O1", "AB2E09DB3EF0BA71E0CE6CD755C23A3B",
                    "B0128B1TX00N0300KS18FFFF00A0200001E00000KC0C000169E3KP0C00ECAD626F9F1A826814AA066D86C8C18BD0E1"
                    "4033E1EBEC75BEDF586E6E325F3AA8C0E5",
                    "BF82DAC6A33DF92CE66E15B70E5DCEB6", "0169E3"};
// Its 80 characters are 16 of header, 48 of encrypted key field (2 length bytes, 16 key bytes, 6
// of padding) and 16 of MAC. The refusal test relies on this layout when it alters single
// characters.
const Published kB1{"B1", "DD7515F2BFC17F85CE48F3CA25CB21F6",
                    "B0080P0TE00E000094B420079CC80BA3461F86FE26EFC4A3B8E4FA4C5F5341176EED7B727B8A248E",
                    "3F419E1CB7079442AA37474C2EFBF8B8", "57C409"};
// The same key bytes as in kB1, but the header says algorithm A, not T. The check value therefore
// comes from AES and not from DES: 08793E here, 57C409 there. Its KBPK also wraps the blocks that
// the tests make themselves.
const Published kD1{"D1", "88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6",
                    "D0112P0AE00E0000B82679114F470F540165EDFBF7E250FCEA43F810D215F8D207E2E417C07156A27E8E31DA05F742"
                    "5509593D03A457DC34",
                    "3F419E1CB7079442AA37474C2EFBF8B8", "08793E"};

// GoogleTest builds a new fixture for each test, so each starts with its own `dir`. The file names
// come from the id, and asking twice for the same id just writes the same text again.
class ProgramKeyBlock : public ::testing::Test {
protected:
    keysplit_test::TempDir dir;
    std::string kbpkFile(const Published& p) {
        return dir.write(std::string(p.id) + ".kbpk", std::string(p.kbpk) + "\n");
    }
    // An empty `block` stands for the block of `p`, so an empty block file can't be made here; the
    // refusal test writes its own files for that reason.
    std::string blockFile(const Published& p, std::string_view block = {}) {
        return dir.write(std::string(p.id) + ".tr31", std::string(block.empty() ? p.block : block) + "\n", 0644);
    }
};

TEST_F(ProgramKeyBlock, SplitsThePublishedBlocksToTheirKeys) {
    // Versions B and D, each with DES and AES keys among them where the published blocks have
    // them. B1 and D3 hold the same DES key and so share one check value, although version and
    // KBPK differ; D1 and O3 do the same for AES.
    const Published cases[] = {
        kB1,
        {"B3", "260892192061C8760BDF235E1619B057B334FED0EFA74F32",
         "B0080P0TE00E00009AFD3EC2FB89B35F6CAE8889D7777611DFE04DA850A298BFD07667601FC01825",
         "F039121BEC83D26B169BDCD5B22AAF8F", "CB9DEA"},
        kD1,
        {"D3", "F45185EADC5B799819DC8F4C3B58EC73",
         "D0112P0TE00E000013B674A99811C18AB8BCFB26D347F8449E68FC074858D85DC452E43910CDC2A5E9BFE75DC94415EC0A820722"
         "17D04E35",
         "3F419E1CB7079442AA37474C2EFBF8B8", "57C409"},
        kO2,
        {"O3", "88E1AB2A2E3DD38C1FA039A536500CC8A87AB9D62DC92C01058FA79F44657DE6",
         "D0144P0AE00E00002C77FA3F4A553BED6E88AE5C172A4166E3D4ACA8E2AC71C158A476FAC12C13C3829DE55D3AB54C48F4C4FEF7"
         "AC75E90FC47F1B77E7B19A73ED46E64410082557",
         "3F419E1CB7079442AA37474C2EFBF8B8", "08793E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The key type comes from the block; three parts, so that every part is random.
        const std::string forms = dir.path(std::string("forms-") + std::string(c.id));
        // A directory for each case, because the form files have the same names (A.txt, B.txt and
        // so on) in every run.
        std::filesystem::create_directory(forms);
        const Outcome r =
            runProgram({"-input-tr31", blockFile(c), "-kbpk-file", kbpkFile(c), "-forms", forms, "-parts", "3"});
        // Stops the whole test on a failure, since without a report there are no forms to read
        // back.
        ASSERT_EQ(r.status, kExitSuccess) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(xorOfParts(r.out), c.key);
        EXPECT_EQ(valueAfter(r.out, "Key KCV : "), c.kcv);
    }
    // From standard input, the first line, with the key type given and agreeing.
    const std::string forms = dir.path("forms-piped");
    std::filesystem::create_directory(forms);
    // The block's algorithm T agrees with the key type, which may be in lower case. The text piped
    // in ends its first line with CR-LF and has a second line, so the run succeeds only if the
    // line ending is dropped and the rest left alone.
    const Outcome r = runProgram({"-input-tr31", "-", "-kbpk-file", kbpkFile(kO2), "-key-type", "des", "-forms", forms},
                                 std::string(kO2.block) + "\r\nnot read\n");
    ASSERT_EQ(r.status, kExitSuccess) << r.err;
    EXPECT_EQ(xorOfParts(r.out), kO2.key);
    EXPECT_EQ(valueAfter(r.out, "Key KCV : "), kO2.kcv);
}

TEST_F(ProgramKeyBlock, WritesTheBlocksRecordOnTheFormsAndNeverTheKey) {
    const std::string forms = dir.path("forms");
    std::filesystem::create_directory(forms);
    const Outcome r = runProgram({"-input-tr31", blockFile(kO2), "-kbpk-file", kbpkFile(kO2), "-forms", forms});
    ASSERT_EQ(r.status, kExitSuccess) << r.err;
    for (const std::string_view name : {"A.txt", "B.txt"}) {
        SCOPED_TRACE(name);
        const std::string form = keysplit_test::contentOf(forms + "/" + std::string(name));
        // One search for four joined lines, so their order and spacing count too. The values come
        // from the header B0120B0TX12S...: characters 6-7 are the usage, 9 the mode of use, 10-11
        // the key version. KS is shown without its length field.
        EXPECT_NE(form.find("# Key type:    DES, 16 bytes\n"
                            "# Key block:   usage B0, mode of use X, key version 12\n"
                            "# Key block:   KS 00604B120F9292800000\n"
                            "# KCV method:  ECB\n"),
                  std::string::npos)
            << form;
        EXPECT_EQ(form.find(kO2.key), std::string::npos);
    }
    EXPECT_EQ(r.out.find(kO2.key), std::string::npos);
    EXPECT_EQ(r.err, "");

    // A long KV goes on in lines of its own within 80 columns.
    auto header = keysplit::checkKeyBlockHeader("D0000K0TB00E0000");
    // KV takes 4 + 70 = 74 characters and KS 4 + 4 = 8, so 82 in all. The data of KV is long
    // enough to need a second line on the form.
    header->optionalBlocks = {{"KV", std::string(70, 'v')}, {"KS", "0102"}};
    // The optional blocks must fill whole cipher blocks, 16 characters each for version D. 82 does
    // not, so padding has to bring them to 96 before the block is wrapped.
    ASSERT_TRUE(keysplit::padOptionalBlocks(*header).has_value());
    // 2 length bytes, 16 key bytes and 14 bytes of padding make 32, two whole AES blocks. Another
    // key length would need another padding length.
    const auto block =
        keysplit::wrapKeyBlock(*header, fromHex(kD1.kbpk), fromHex(kD1.key), std::vector<std::uint8_t>(14));
    ASSERT_TRUE(block.has_value()) << block.error();
    const std::string more = dir.path("more");
    std::filesystem::create_directory(more);
    // A Published made on the spot: blockFile reads just the id and the block, so the other
    // members stay empty. The KBPK is that of kD1, under which the block was wrapped.
    const Outcome m =
        runProgram({"-input-tr31", blockFile({"KV", "", *block, "", ""}), "-kbpk-file", kbpkFile(kD1), "-forms", more});
    ASSERT_EQ(m.status, kExitSuccess) << m.err;
    const std::string form = keysplit_test::contentOf(more + "/A.txt");
    // The text before the data is 18 characters long, so 62 of the 70 fit within 80 columns and
    // the other 8 go to the next line. KS then starts a line of its own.
    EXPECT_NE(form.find("# Key block:   usage K0, mode of use B, key version 00\n"
                        "# Key block:   KV " +
                        std::string(62, 'v') + "\n#                 vvvvvvvv\n# Key block:   KS 0102\n"),
              std::string::npos)
        << form;
}

// One table of requests, each of which must fail with its exact text on the right stream and leave
// the forms directory empty.
TEST_F(ProgramKeyBlock, RefusesWhatMustNotBeSplit) {
    // Blocks whose MAC verifies but that carry what must not be split, made here.
    const auto made = [&](std::string_view headerText, std::vector<keysplit::KeyBlockOptionalBlock> blocks,
                          std::string_view key) {
        auto header = keysplit::checkKeyBlockHeader(headerText);
        // The blocks are used as given, without padOptionalBlocks, so a row must fill whole cipher
        // blocks itself: KC with 8 characters of data takes 12 and an empty PB 4, together 16.
        header->optionalBlocks = std::move(blocks);
        const auto keyBytes = fromHex(key);
        // The MAC is made under the KBPK of kD1, so rows that use `made` must pass that KBPK; with
        // another one the run would stop at the MAC and not reach the fault under test. If
        // wrapping fails, value() throws and the test fails.
        return keysplit::wrapKeyBlock(
                   *header, fromHex(kD1.kbpk), keyBytes,
                   std::vector<std::uint8_t>(keysplit::keyBlockPaddingLength(*header, keyBytes.size())))
            .value();
    };
    const std::string b1 = std::string(kB1.block);
    // Swaps one character for a different hex digit, so the text stays well formed and just the
    // MAC can tell. `at` counts from 0: 30 lies in the key field of kB1 (16 to 63), and the last
    // index, 79, in its MAC (64 to 79).
    const auto flipped = [&](std::size_t at) {
        std::string out = b1;
        out[at] = out[at] == '0' ? '1' : '0';
        return out;
    };
    const std::string b1Kbpk = kbpkFile(kB1);
    const std::string zero = dir.write("zero.kbpk", std::string(32, '0') + "\n");
    const std::string forms = dir.path("forms");
    // Shared by all the cases: a form written by one would also make the emptiness check fail in
    // those after it.
    std::filesystem::create_directory(forms);
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after -input-tr31 FILE, where FILE holds `block`
        std::string block;
        std::string out;
        // FILE in this text stands for the path of the block file, which is not known until the
        // test runs.
        std::string err;
        bool withForms = true;  // -forms given too; false shows a refusal for the block alone
    };
    // A wrong KBPK, a changed key field and a changed MAC all give this one message, which doesn't
    // say which of them it was.
    const std::string mac = "keysplit: key block (-input-tr31): MAC does not verify (wrong KBPK or damaged block)\n";
    std::string o2Long(kO2.block);
    // Indexes 18 and 19 hold the length of the KS block. F8 is 248 characters, more than the whole
    // block of 120, so the length runs past the header.
    o2Long.replace(18, 2, "F8");
    // Rows are built so that one fault decides. The wrong KBPK is as long as the right one, so its
    // size can't be the reason. Version A and C rows change the first character alone, which also
    // spoils the MAC, and still expect the version message: the version is checked first. The
    // truncated row keeps the length 0080 in a text of 72 characters.
    const std::vector<Case> cases = {
        {"wrong KBPK", {"-kbpk-file", kbpkFile(kO2)}, b1, "", mac},
        {"a character of the key field flipped", {"-kbpk-file", b1Kbpk}, flipped(30), "", mac},
        {"a character of the MAC flipped", {"-kbpk-file", b1Kbpk}, flipped(b1.size() - 1), "", mac},
        {"exportability N",
         {"-kbpk-file", kbpkFile(kO1)},
         std::string(kO1.block),
         "",
         "keysplit: key block (-input-tr31): exportability N (character 12): the key may not leave its protection, "
         "and components would take it out\n"},
        {"KC of another key",
         {"-kbpk-file", kbpkFile(kD1)},
         made("D0000P0TE00E0000", {{"KC", "00ABCDEF"}, {"PB", ""}}, kD1.key),
         "",
         "keysplit: key block (-input-tr31): optional block KC (character 17) does not match the key's check value\n"},
        {"version A",
         {"-kbpk-file", b1Kbpk},
         "A" + b1.substr(1),
         "",
         "keysplit: key block (-input-tr31): character 1 (the version) is not B or D: blocks of version A or C "
         "(variant binding) are deprecated and not read; ask for version B or D\n"},
        {"version C",
         {"-kbpk-file", b1Kbpk},
         "C" + b1.substr(1),
         "",
         "keysplit: key block (-input-tr31): character 1 (the version) is not B or D: blocks of version A or C "
         "(variant binding) are deprecated and not read; ask for version B or D\n"},
        // The KBPK's file given as the block by mistake: the message names the position at
        // fault, never the KBPK's first digit.
        {"the KBPK as the block",
         {"-kbpk-file", kbpkFile(kD1)},
         std::string(kD1.kbpk),
         "",
         "keysplit: key block (-input-tr31): character 1 (the version) is not B or D: blocks of version A or C "
         "(variant binding) are deprecated and not read; ask for version B or D\n"},
        // One component of a key in a block of its own (key version c1) is no key to split.
        {"a component's block",
         {"-kbpk-file", kbpkFile(kD1)},
         made("D0000K0ABc1E0000", {}, "00112233445566778899AABBCCDDEEFF"),
         "",
         "keysplit: key block (-input-tr31): key version c1 (characters 10-11): the block holds component 1 of a "
         "key, not a whole key\n"},
        {"a TDES block for -key-type AES",
         {"-kbpk-file", b1Kbpk, "-key-type", "AES"},
         b1,
         "",
         "keysplit: key block (-input-tr31): algorithm T (a DES key) does not fit key type (-key-type) AES\n"},
        {"an AES block for -key-type DES",
         {"-kbpk-file", kbpkFile(kD1), "-key-type", "DES"},
         std::string(kD1.block),
         "",
         "keysplit: key block (-input-tr31): algorithm A (an AES key) does not fit key type (-key-type) DES\n"},
        {"truncated",
         {"-kbpk-file", b1Kbpk},
         b1.substr(0, 72),
         "",
         "keysplit: key block (-input-tr31): the block's length (characters 2-5) is not its size, 72 characters\n"},
        {"an optional-block length past the header",
         {"-kbpk-file", kbpkFile(kO2)},
         o2Long,
         "",
         "keysplit: key block (-input-tr31): optional block 1 (character 17): its length runs past the header\n"},
        {"an AES-192 key",
         {"-kbpk-file", kbpkFile(kD1)},
         made("D0000K0AB00E0000", {}, "00112233445566778899AABBCCDDEEFF0011223344556677"),
         "",
         "keysplit: key block (-input-tr31): a 24-byte AES key; keysplit splits AES keys of 16 or 32 bytes\n"},
        {"a KBPK all zero",
         {"-kbpk-file", zero},
         std::string(kD1.block),
         "",
         "keysplit: KBPK (-kbpk-file): the KBPK is all zero\n"},
        {"an empty block", {"-kbpk-file", b1Kbpk}, "", "", "keysplit: key block (-input-tr31): \"FILE\" is empty\n"},
        {"-input-tr31 with -input",
         {"-kbpk-file", b1Kbpk, "-input", "3F419E1CB7079442AA37474C2EFBF8B8"},
         b1,
         "key block (-input-tr31) and key value (-input) given together (give one)\n",
         ""},
        {"-input-tr31 with -generate",
         {"-kbpk-file", b1Kbpk, "-generate", "16"},
         b1,
         "key block (-input-tr31) and -generate given together (give one)\n",
         ""},
        {"-input-tr31 without -kbpk-file", {}, b1, "key block (-input-tr31) needs its KBPK (-kbpk-file)\n", ""},
        // On standard output the parts would be the block's key.
        {"-input-tr31 without -forms",
         {"-kbpk-file", b1Kbpk, "-kcv"},
         b1,
         "key block (-input-tr31) needs forms (-forms): its key's parts on standard output would show it\n",
         "",
         false},
        // Its MACs under a zero key would show the block's key in clear, forms or not.
        {"-input-tr31 with -zero-secret",
         {"-kbpk-file", b1Kbpk, "-zero-secret"},
         b1,
         "zero secret (-zero-secret) can't be used with -generate, -input-tr31 or -forms: its MACs would show the "
         "key and the parts\n",
         "",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is written anew for each case. For the empty block it holds a line feed
        // and nothing else.
        const std::string file = dir.write("in.tr31", c.block + "\n", 0644);
        std::vector<std::string> args{"-input-tr31", file};
        if (c.withForms) args.insert(args.end(), {"-forms", forms});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = runProgram(args);
        EXPECT_EQ(r.status, kExitFailure);
        EXPECT_EQ(r.out, c.out);
        std::string err = c.err;
        // Has an effect just for the empty block, whose message quotes the path.
        if (const auto at = err.find("FILE"); at != std::string::npos) err.replace(at, 4, file);
        EXPECT_EQ(r.err, err);
        // Checked after every case, so that a refusal coming after some form was already written
        // would be noticed.
        EXPECT_TRUE(std::filesystem::is_empty(forms)) << "forms written";
    }
    // A KBPK file without a block to open.
    const Outcome r =
        runProgram({"-input", "3F419E1CB7079442AA37474C2EFBF8B8", "-key-type", "DES", "-kcv", "-kbpk-file", b1Kbpk});
    // The key, its type and the KBPK file are all usable here, so the refusal rests on the option
    // that has no block to go with.
    EXPECT_EQ(r.status, kExitFailure);
    EXPECT_EQ(r.out, "KBPK file (-kbpk-file) is for a key block (-input-tr31)\n");
}

}  // namespace
