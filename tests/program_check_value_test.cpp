// The program's key check values (-kcv, -kcv-method) and odd-parity DES parts (-parity), run
// in-process as users meet them: the report's KCV lines against published values and an
// independent computation, the parity and XOR of the printed parts, and the failure lines.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/parity.hpp"
#include "programs/keysplit/run.hpp"
#include "support/expected_usage.hpp"
#include "support/kcv.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::KcvMethod;
using keysplit::KeyType;
using keysplit_test::Bytes;
using Args = std::vector<const char*>;

// Passed as the first argument of each run and also to expectedUsage, so the usage text expected
// in OptionErrors carries the same program name as the one printed.
constexpr const char* kProg = "./keysplit";

// Both texts are the complete output of one run, so a test can require that a stream stayed empty
// as well as what the other one holds.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The streams are local to the call, so no text carries over from one run to the next. The texts
// are moved out only after run has returned and finished writing to them. The arguments must
// include the program name in first place, as in a real argv.
Outcome runProgram(const Args& argv) {
    keysplit_test::StringInput in;
    keysplit_test::StringOutput out, err;
    const int status = keysplit::split::run(argv, in, out, err);
    return {status, std::move(out.text), std::move(err.text)};
}

// Brackets make empty arguments and stray blanks visible in a trace: "ECB " shows as [ECB ], and
// {"./keysplit", "-kcv"} becomes "[./keysplit] [-kcv]".
std::string describe(const Args& argv) {
    std::string s;
    for (const char* a : argv) s += std::string(s.empty() ? "" : " ") + "[" + a + "]";
    return s;
}

// Runs a request that must print a report, and parses it.
keysplit_test::Report reportOf(const Args& argv) {
    const Outcome run = runProgram(argv);
    // These are EXPECT and ADD_FAILURE rather than ASSERT because a fatal assertion returns
    // without a value, which compiles only in a void function. After an unreadable report the
    // caller goes on with an empty one, with the failure already recorded.
    EXPECT_EQ(run.status, keysplit::tool::kExitSuccess) << run.out;
    EXPECT_EQ(run.err, "");
    const auto lines = keysplit_test::linesOf(run.out);
    if (!lines) {
        ADD_FAILURE() << "standard output does not end with a line feed: " << run.out;
        return {};
    }
    auto report = keysplit_test::parseReport(*lines);
    if (!report) {
        ADD_FAILURE() << report.error() << "\n" << run.out;
        return {};
    }
    return *report;
}

// Writes the high half of the byte first, so 0x3C gives "3C". The digits must be upper case
// because the results are compared as text with upper-case literals. The comma joins both appends
// into the one statement that the loop repeats.
std::string hexOf(const Bytes& bytes) {
    std::string s;
    for (const auto b : bytes) s += "0123456789ABCDEF"[b >> 4], s += "0123456789ABCDEF"[b & 15];
    return s;
}

// ---------------------------------------------------------------------------------------
// Published key check values through the whole program.

TEST(ProgramKcv, PublishedValues) {
    struct Case {
        Args argv;
        // Six hex digits, that is a KCV of 3 bytes. The AES key appears with no method, with CMAC
        // and with ecb: the first two must agree on B32CFD and the third must give 46D88C, which
        // pins CMAC as the AES default.
        std::string_view keyKcv;
    };
    const Case cases[] = {
        // psec, des.generate_kcv docstring: the field's KCV of this double-length key.
        {{kProg, "-input", "0123456789ABCDEFFEDCBA9876543210", "-key-type", "DES", "-output-range", "3", "-kcv"},
         "08D7B4"},
        // aws-samples/samples-for-payment-cryptography-service, key-import-export/tr34 README.
        {{kProg, "-input", "79ADAEF3212AADCE312ACE422ACCFEFB", "-key-type", "des", "-output-range", "3", "-kcv"},
         "3C0A31"},
        {{kProg, "-input", "8A8349794C9EE9A4C2927098F249FED6", "-key-type", "AES", "-output-range", "3", "-kcv"},
         "B32CFD"},
        {{kProg, "-input", "8A8349794C9EE9A4C2927098F249FED6", "-key-type", "AES", "-output-range", "3", "-kcv",
          "-kcv-method", "CMAC"},
         "B32CFD"},
        // The same key by the legacy method: openssl enc -aes-128-ecb -nopad of 16 zero bytes.
        {{kProg, "-input", "8A8349794C9EE9A4C2927098F249FED6", "-key-type", "AES", "-output-range", "3", "-kcv",
          "-kcv-method", "ecb"},
         "46D88C"},
        // EFTlab BP-CCALC tutorial "Key exchange session preparation": the formed key.
        {{kProg, "-input", "F2A84CD346401C19CE6194D6EA1FBF8F", "-key-type", "DES", "-parts", "3", "-output-range", "3",
          "--kcv=true"},
         "DDA8BA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.argv));
        const auto report = reportOf(c.argv);
        // Fatal, since the next line dereferences the optional. It ends the whole test, so later
        // cases do not run after such a failure.
        ASSERT_TRUE(report.keyKcv.has_value());
        EXPECT_EQ(hexOf(*report.keyKcv), c.keyKcv);
    }
}

// ---------------------------------------------------------------------------------------
// Every printed KCV against the independent computation, with the MACs and the XOR checked
// as always: key types and lengths x methods x block modes x 2 or 3 parts.

TEST(ProgramKcv, EveryPrintedKcvIsThatOfItsPart) {
    // The name is the spelling given on the command line, which varies in case; the type is what
    // the independent computation works from, so it does not depend on how the program reads the
    // name.
    struct Key {
        KeyType type;
        const char* name;
        const char* hex;
    };
    const Key keys[] = {
        {KeyType::des, "DES", "133457799BBCDFF1"},
        {KeyType::des, "DES", "0123456789ABCDEFFEDCBA9876543210"},
        {KeyType::des, "Des", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567"},
        {KeyType::aes, "AES", "000102030405060708090A0B0C0D0E0F"},
        {KeyType::aes, "aes", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
    };
    struct Method {
        Args args;
        std::optional<KcvMethod> method;  // nothing: the key type's default
    };
    // An empty value, as in "-kcv-method=", must behave as if the option had not been given, so it
    // shares the expectation of the first entry.
    const Method methods[] = {
        {{}, std::nullopt},
        {{"-kcv-method="}, std::nullopt},
        {{"-kcv-method", "ECB"}, KcvMethod::ecb},
        {{"--kcv-method=cmac"}, KcvMethod::cmac},
    };
    // 5 keys, 4 method spellings, 2 block modes and 2 part counts make 80 runs of the program.
    for (const auto& k : keys) {
        for (const auto& m : methods) {
            for (const char* mode : {"ECB", "CBC"}) {
                for (const char* parts : {"2", "3"}) {
                    Args argv{kProg, "-input", k.hex, "-key-type",     k.name, "-block-mode",
                              mode,  "-parts", parts, "-output-range", "-4",   "-kcv"};
                    argv.insert(argv.end(), m.args.begin(), m.args.end());
                    SCOPED_TRACE(describe(argv));
                    const auto report = reportOf(argv);
                    const auto key = keysplit_test::fromUpperHex(k.hex).value();
                    // Takes the upper-case type name whatever spelling the key entry uses, so a
                    // run with "Des" is checked as "DES".
                    const keysplit_test::MacCipher cipher{k.type == KeyType::des ? "DES" : "AES", mode};
                    // The encrypted output is as long as the key; the MAC is its last 4 bytes.
                    EXPECT_EQ(keysplit_test::checkSplit(report, key, cipher, key.size() - 4), "");
                    // Mirrors the program's default: ECB for DES keys and CMAC for AES keys. The
                    // block mode plays no role in this choice; it affects the MACs only.
                    const KcvMethod method =
                        m.method.value_or(k.type == KeyType::des ? KcvMethod::ecb : KcvMethod::cmac);
                    // The checkers return a description of what is wrong, or an empty string.
                    // Comparing with "" therefore puts the reason into the failure message.
                    EXPECT_EQ(keysplit_test::checkKcvs(report, key, k.type, method), "");
                    // Compared through string_view because parts is a char pointer, and == on two
                    // of those would compare addresses instead of text.
                    EXPECT_EQ(report.parts.size(), std::string_view(parts) == "3" ? 3u : 2u);
                }
            }
        }
    }
}

// The KCV lines come where users expect them, and only with -kcv: a report without it has
// exactly its old shape, whatever -kcv-method and -parity say.
TEST(ProgramKcv, ReportShape) {
    const char* key = "0123456789ABCDEFFEDCBA9876543210";
    {
        const Outcome run =
            runProgram({kProg, "-input", key, "-key-type", "DES", "-parts", "3", "-output-range", "3", "-kcv"});
        // value() throws when the output cannot be split into lines, which googletest reports as a
        // failure of this test.
        const auto lines = keysplit_test::linesOf(run.out).value();
        // One leading line, three lines for each of the three parts and two for the key: 1 + 9 + 2
        // = 12. It is fatal because fixed indexes up to 11 are used below.
        ASSERT_EQ(lines.size(), 12u) << run.out;
        // The entry at index 0 only keeps the labels aligned with the lines; the loop starts at 1
        // and leaves the first line unchecked.
        const char* labels[] = {"",           "  A Part: ", "  A MAC : ", "  A KCV : ", "  B Part: ", "  B MAC : ",
                                "  B KCV : ", "  C Part: ", "  C MAC : ", "  C KCV : ", "Key MAC : ", "Key KCV : "};
        for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(labels[i])) << lines[i];
        // A label of 10 characters followed by 6 hex digits for the 3 bytes of a KCV.
        for (const std::size_t i : {3u, 6u, 9u, 11u}) EXPECT_EQ(lines[i].size(), 16u) << lines[i];
        EXPECT_EQ(lines[10], "Key MAC : 1A4D67");  // as without -kcv
        EXPECT_EQ(lines[11], "Key KCV : 08D7B4");
    }
    // None of these may switch the KCV lines on: choosing a method is not enough without -kcv, an
    // empty parity counts as none, and of "-kcv" followed by "-kcv=0" the later one wins.
    for (const Args& extra :
         {Args{}, Args{"-kcv-method", "cmac"}, Args{"-parity="}, Args{"-kcv=false"}, Args{"-kcv", "-kcv=0"}}) {
        Args argv{kProg, "-input", key, "-key-type", "DES", "-output-range", "3"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        SCOPED_TRACE(describe(argv));
        const Outcome run = runProgram(argv);
        const auto lines = keysplit_test::linesOf(run.out).value();
        // Without -parts there are two parts, so 1 + 2 * 2 + 1 = 6 lines. The key MAC in the last
        // one equals that of the three-part run above, since it depends on the key and not on the
        // split.
        ASSERT_EQ(lines.size(), 6u) << run.out;
        EXPECT_EQ(lines[5], "Key MAC : 1A4D67");
        for (const auto line : lines) EXPECT_EQ(line.find("KCV"), std::string_view::npos) << line;
    }
}

// ---------------------------------------------------------------------------------------
// -parity odd: every byte of every printed part has odd parity, the parts XOR to the key in
// the key bits, and MACs and KCVs are those of the parts as printed.

TEST(ProgramParity, OddPartsAsPrinted) {
    struct Key {
        const char* hex;
        // Whether every byte of the key itself has odd parity. This decides whether three odd
        // parts can XOR to the key exactly; in the last key the byte 00 already rules it out.
        bool oddParity;
    };
    const Key keys[] = {
        {"133457799BBCDFF1", true},
        {"0123456789ABCDEFFEDCBA9876543210", true},
        {"0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", true},
        {"000102030405060708090A0B0C0D0E0F", false},
    };
    for (const auto& k : keys) {
        for (const char* parts : {"2", "3"}) {
            for (const char* parity : {"odd", "ODD", "Odd"}) {
                const Args argv{kProg,           "-input", k.hex,     "-key-type", "DES",  "-parts",      parts,
                                "-output-range", "2,5",    "-parity", parity,      "-kcv", "-block-mode", "cbc"};
                SCOPED_TRACE(describe(argv));
                const auto report = reportOf(argv);
                const auto key = keysplit_test::fromUpperHex(k.hex).value();
                ASSERT_EQ(report.parts.size(), std::string_view(parts) == "3" ? 3u : 2u);
                for (const auto& part : report.parts) EXPECT_TRUE(keysplit::hasOddParity(part)) << hexOf(part);
                // The MAC starts at byte 2, as the range "2,5" asks. The mask 0xFE leaves the
                // lowest bit of each byte out of the XOR comparison, because that is the parity
                // bit, which setting odd parity on the parts may change.
                EXPECT_EQ(keysplit_test::checkSplit(report, key, {"DES", "CBC"}, 2, 0xFE), "");
                EXPECT_EQ(keysplit_test::checkKcvs(report, key, KeyType::des, KcvMethod::ecb), "");
                Bytes sum(key.size());
                for (const auto& part : report.parts)
                    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] ^= part[j];
                // XOR adds parities, so three odd bytes give an odd byte and two give an even one.
                // For the key byte 13, which has three bits set, three parts yield 13 again while
                // two parts yield 12. With three parts and a key that is not odd, neither branch
                // applies and the masked comparison above covers the key bits.
                if (report.parts.size() == 3 && k.oddParity) {
                    EXPECT_EQ(hexOf(sum), k.hex);
                } else if (report.parts.size() == 2) {
                    for (const auto b : sum) EXPECT_EQ(std::popcount(b) % 2, 0) << hexOf(sum);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Failures: one line and status 1, after every failure the request has without the options;
// option errors: the usage, status 2.

std::string failed(std::string_view error) {
    // Wraps errors raised while generating the codes. The missing -input and -output-range
    // messages are printed without this prefix, so those cases spell out their whole line.
    return "generate part code failed: " + std::string(error) + "\n";
}

TEST(ProgramKcv, FailureLines) {
    const std::string method = failed("KCV method not supported (should be ECB or CMAC)");
    const std::string parity = failed("parity not supported (should be odd or empty)");
    const std::string parityKeyType = failed("odd parity is for DES keys only");
    const char* des = "0123456789ABCDEFFEDCBA9876543210";
    const char* aes = "000102030405060708090A0B0C0D0E0F";
    struct Case {
        Args argv;
        std::string out;
    };
    // The order among the new checks is KCV method, then parity value, then parity against the key
    // type. A bad method fails even when -kcv is absent, and values are not trimmed: "ECB " is
    // refused.
    const Case cases[] = {
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-kcv-method", "CBC"}, method},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-kcv", "-kcv-method", "ECB "}, method},
        {{kProg, "-input", aes, "-key-type", "AES", "-output-range", "3", "-kcv-method", "CMAC-AES"}, method},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-parity", "even"}, parity},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-parity", "1"}, parity},
        {{kProg, "-input", aes, "-key-type", "AES", "-output-range", "3", "-parity", "odd"}, parityKeyType},
        {{kProg, "-input", aes, "-key-type", "AES", "-output-range", "3", "-parity", "x", "-kcv-method", "x"}, method},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-parity", "x", "-kcv-method", "cmac"},
         parity},
        // The request's own failures come first.
        {{kProg, "-kcv-method", "x", "-parity", "x"}, "key value (-input) not specified\n"},
        {{kProg, "-input", des, "-key-type", "DES", "-kcv-method", "x"}, "mac range (-output-range) not specified\n"},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "3", "-parts", "4", "-kcv-method", "x"},
         failed("incorrect number of parts (should be 2 or 3)")},
        {{kProg, "-input", des, "-key-type", "AES", "-output-range", "17", "-parity", "odd"},
         failed("size exceed length of encrypted output(16)")},
        {{kProg, "-input", des, "-key-type", "DES", "-output-range", "x", "-parity", "x"},
         failed("integer: parsing \"x\": invalid syntax")},
        {{kProg, "-input", "00", "-key-type", "DES", "-output-range", "3", "-parity", "odd"},
         failed("invalud input length for DES key, should be 8/16/24")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.argv));
        const Outcome run = runProgram(c.argv);
        EXPECT_EQ(run.status, keysplit::tool::kExitFailure);
        // Request failures go to standard output, and the text is compared whole, so no part of a
        // report may come before the failure line.
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(ProgramKcv, OptionErrors) {
    struct Case {
        Args argv;
        std::string message;
    };
    // Option names are case-sensitive, unlike the method and parity values. An empty value is an
    // error for the boolean -kcv, although -kcv-method= and -parity= accept one. Messages show a
    // single dash even when the user typed two.
    const Case cases[] = {
        {{kProg, "-kcv=yes"}, "invalid boolean value \"yes\" for -kcv: parse error"},
        {{kProg, "-kcv="}, "invalid boolean value \"\" for -kcv: parse error"},
        {{kProg, "-kcv-method"}, "flag needs an argument: -kcv-method"},
        {{kProg, "-input", "00", "--parity"}, "flag needs an argument: -parity"},
        {{kProg, "-KCV"}, "flag provided but not defined: -KCV"},
        {{kProg, "-kcvmethod=ECB"}, "flag provided but not defined: -kcvmethod"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.argv));
        const Outcome run = runProgram(c.argv);
        EXPECT_EQ(run.status, keysplit::tool::kExitUsage);
        EXPECT_EQ(run.out, "");
        // Here the streams swap roles compared with request failures: message and usage go to
        // standard error, and standard output stays empty.
        EXPECT_EQ(run.err, c.message + "\n" + keysplit_test::expectedUsage(kProg));
    }
}

}  // namespace
