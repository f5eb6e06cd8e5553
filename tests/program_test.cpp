// The whole program, run in-process through keysplit::split::run as a user meets it: an
// argument vector in; standard output, standard error and the exit status out, compared
// exactly. A report holds random parts, so a report row states its shape instead: the
// number of parts, the key, the MAC range and the key MAC, which comes from the `openssl enc`
// command recorded beside it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/cipher.hpp"
#include "programs/keysplit/run.hpp"
#include "support/expected_usage.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::tool::kExitFailure;
using keysplit::tool::kExitUsage;
using keysplit_test::StringInput;
using keysplit_test::StringOutput;
constexpr int kExitReport = keysplit::tool::kExitSuccess;
using Args = std::vector<const char*>;

using keysplit_test::expectedUsage;

constexpr const char* kProg = "./keysplit";

// Keys used across the rows, as hexadecimal text.
constexpr const char* kAes16 = "000102030405060708090A0B0C0D0E0F";
constexpr const char* kAes32 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr const char* kDes8 = "133457799BBCDFF1";
constexpr const char* kDes16 = "0123456789ABCDEFFEDCBA9876543210";
constexpr const char* kDes24 = "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567";

// How every MAC of a run is made, to check each printed part MAC against its own part.
struct Cipher {
    std::string_view keyType;  // upper case, as it reaches the cipher
    std::string_view blockMode;
    bool zeroSecret = false;
    std::string_view iv = {};  // upper-case hexadecimal of the IV bytes; empty for none
};

struct Report {
    std::size_t parts;
    std::string_view key;  // upper-case hexadecimal of the key bytes
    Cipher cipher;
    std::size_t macFrom;      // index of the first byte of the encrypted output kept in a MAC
    std::string_view keyMac;  // upper-case hexadecimal; its length is every MAC's length
};

struct Row {
    std::string name;
    Args argv;        // the program path first, as main receives it
    std::string out;  // all of standard output or, with a report, the lines before the report
    std::string err;
    int status;
    std::optional<Report> report = std::nullopt;
};

// Known key MACs. Every value is cut from the output of the `openssl enc` command beside it.
//
// printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p |
//   openssl enc -aes-128-ecb -nopad -K 000102030405060708090A0B0C0D0E0F | xxd -p
//   -> 0a940bb5416ef045f1c39458c653ea5a
Report aes16Ecb(std::size_t parts, std::size_t from, std::string_view mac) {
    return {parts, kAes16, {"AES", "ECB"}, from, mac};
}
// printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p |
//   openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p
//   -> 7aca0fd9bcd6ec7c9f97466616e6a282
Report aes16EcbZeroSecret(std::size_t parts) {
    return {parts, kAes16, {"AES", "ECB", true}, 0, "7ACA0FD9"};
}
// K=000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F
// printf '%s' $K | xxd -r -p | openssl enc -aes-256-cbc -nopad -K $K -iv 00000000000000000000000000000000 | xxd -p -c
// 64
//   -> 5a6e045708fb7196f02e553d02c3a692c77147ebd5121de8d0fae7762423b6bf
// printf '%s' $K | xxd -r -p | openssl enc -aes-256-ecb -nopad -K $K | xxd -p -c 64
//   -> 5a6e045708fb7196f02e553d02c3a692e9c3ef8ab23453e6f0749cd636e7a88e
// The last four bytes tell CBC from ECB.
const Report kAes32CbcLast4{2, kAes32, {"AES", "CBC"}, 28, "2423B6BF"};
const Report kAes32EcbLast4{2, kAes32, {"AES", "ECB"}, 28, "36E7A88E"};

// The report: an empty line, "  X Part: <hex>" and "  X MAC : <hex>" for X in A, B(, C),
// then "Key MAC : <hex>". The parts XOR to the key, each part is as long as the key, each
// MAC printed beside a part is that part's own, and the key MAC is the known one.
void expectReport(std::string_view text, const Report& r) {
    const auto lines = keysplit_test::linesOf(text);
    ASSERT_TRUE(lines) << "standard output does not end with a line feed: " << text;
    ASSERT_EQ(lines->size(), 2 + 2 * r.parts) << text;
    EXPECT_EQ(lines->back(), "Key MAC : " + std::string(r.keyMac));
    const auto parsed = keysplit_test::parseReport(*lines);
    ASSERT_TRUE(parsed) << parsed.error() << "\n" << text;
    const auto key = keysplit_test::fromUpperHex(r.key);
    const auto iv = keysplit_test::fromUpperHex(r.cipher.iv);
    ASSERT_TRUE(key && iv);
    const keysplit_test::MacCipher cipher{std::string(r.cipher.keyType), std::string(r.cipher.blockMode),
                                          r.cipher.zeroSecret, *iv};
    EXPECT_EQ(keysplit_test::checkSplit(*parsed, *key, cipher, r.macFrom), "") << text;
}

std::string keyWarning(std::string_view reason) {
    return "invalud key value (-input): hex: " + std::string(reason) +
           "\n!! use byte array of input string as key value !!\n";
}

std::string ivWarning(std::string_view reason) {
    return "invalud IV (-iv): hex: " + std::string(reason) + "\n!! use byte array of input string as IV !!\n";
}

std::string failed(std::string_view error) {
    return "generate part code failed: " + std::string(error) + "\n";
}

Row helpRequest(std::string name, Args argv) {
    std::string err = expectedUsage(argv.front());
    return {std::move(name), std::move(argv), "", std::move(err), kExitUsage};
}

// What "-version" prints: the name and the version of project() in CMakeLists.txt, which the
// build passes to this test.
constexpr std::string_view kVersionText = "keysplit " KEYSPLIT_EXPECTED_VERSION "\n";

Row versionRequest(std::string name, Args argv) {
    return {std::move(name), std::move(argv), std::string(kVersionText), "", kExitReport};
}

Row optionError(std::string name, Args argv, std::string_view message) {
    std::string err = std::string(message) + "\n" + expectedUsage(argv.front());
    return {std::move(name), std::move(argv), "", std::move(err), kExitUsage};
}

Row failure(std::string name, Args argv, std::string out) {
    return {std::move(name), std::move(argv), std::move(out), "", kExitFailure};
}

Row report(std::string name, Args argv, std::string warnings, const Report& r) {
    return {std::move(name), std::move(argv), std::move(warnings), "", kExitReport, r};
}

// The row with the warning about ignored arguments on standard error; `what` is, e.g.,
// "3 arguments after word 6 were".
Row ignoring(std::string_view what, Row row) {
    row.err =
        "keysplit: warning: " + std::string(what) + " ignored; options end at the first word that is not an option\n";
    return row;
}

std::vector<Row> programRows() {
    std::vector<Row> rows;

    // Help requests: usage only, on standard error, status 2; nothing runs after them.
    rows.push_back(helpRequest("-h", {kProg, "-h"}));
    rows.push_back(helpRequest("--help", {kProg, "--help"}));
    rows.push_back(helpRequest("-help with a value", {kProg, "-help=yes"}));
    rows.push_back(helpRequest("--h with a value", {kProg, "--h=0"}));
    rows.push_back(
        helpRequest("help after a complete request, absolute path",
                    {"/usr/local/bin/keysplit", "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-h"}));
    rows.push_back(helpRequest("help stops reading", {"keysplit", "-help", "-nothing", "-parts=x"}));
    rows.push_back(helpRequest("empty program path shown as it is", {"", "-h"}));
    rows.push_back(optionError("-H is no help request", {kProg, "-H"}, "flag provided but not defined: -H"));

    // Version requests: the name (never the path it was run by) and version on standard
    // output, status 0; nothing runs after them.
    rows.push_back(versionRequest("-version", {kProg, "-version"}));
    rows.push_back(versionRequest("--version", {kProg, "--version"}));
    rows.push_back(versionRequest("-version with a value", {kProg, "-version=false"}));
    rows.push_back(versionRequest(
        "version after a complete request, absolute path",
        {"/usr/local/bin/keysplit", "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-version"}));
    rows.push_back(versionRequest("version stops reading", {kProg, "--version", "-h", "-parts=x"}));
    rows.push_back(helpRequest("help before version", {kProg, "-h", "-version"}));
    rows.push_back(optionError("an option error before version", {kProg, "-parts=x", "-version"},
                               "invalid value \"x\" for flag -parts: parse error"));
    for (const char* notVersion : {"-V", "-v", "-Version"})
        rows.push_back(optionError(std::string(notVersion) + " is no version request", {kProg, notVersion},
                                   "flag provided but not defined: " + std::string(notVersion)));
    rows.push_back(
        failure("version after the end of options", {kProg, "--", "-version"}, "key value (-input) not specified\n"));

    // Flag syntax and unknown names.
    rows.push_back(optionError("three dashes", {kProg, "---iv"}, "bad flag syntax: ---iv"));
    rows.push_back(optionError("equals after one dash", {kProg, "-=x"}, "bad flag syntax: -=x"));
    rows.push_back(optionError("equals after two dashes", {kProg, "--=x"}, "bad flag syntax: --=x"));
    rows.push_back(optionError("lone -=", {kProg, "-="}, "bad flag syntax: -="));
    rows.push_back(
        optionError("unknown name with a value", {kProg, "--nothing=1"}, "flag provided but not defined: -nothing"));
    rows.push_back(
        optionError("names are case-sensitive", {kProg, "-Input=00"}, "flag provided but not defined: -Input"));
    rows.push_back(
        optionError("first fault wins", {kProg, "-nothing", "-h", "---iv"}, "flag provided but not defined: -nothing"));
    // A name is shown as written, unless showing it could send the terminal a control
    // sequence: then it is quoted as option values are.
    rows.push_back(optionError("an unknown name that is not printable is quoted", {kProg, "-\xff\t"},
                               "flag provided but not defined: \"-\\xff\\t\""));
    rows.push_back(optionError("a terminal title sequence in a name is quoted", {kProg, "-\x1b]0;x\a"},
                               "flag provided but not defined: \"-\\x1b]0;x\\a\""));
    rows.push_back(optionError("a printable non-ASCII name is shown unchanged", {kProg, "--cl\xc3\xa9=1"},
                               "flag provided but not defined: -cl\xc3\xa9"));
    rows.push_back(optionError("bad flag syntax with an escape sequence", {kProg, "---\x1b[2J"},
                               "bad flag syntax: \"---\\x1b[2J\""));
    rows.push_back(optionError("bad flag syntax with a line feed", {kProg, "-=\n"}, "bad flag syntax: \"-=\\n\""));

    // A non-switch option as the last argument.
    rows.push_back(optionError("-iv last", {kProg, "-iv"}, "flag needs an argument: -iv"));
    rows.push_back(optionError("--output-range last", {kProg, "-input", kAes16, "--output-range"},
                               "flag needs an argument: -output-range"));
    rows.push_back(optionError("-parts last", {kProg, "-parts"}, "flag needs an argument: -parts"));

    // The switch.
    rows.push_back(optionError("switch with an empty value", {kProg, "-zero-secret="},
                               "invalid boolean value \"\" for -zero-secret: parse error"));
    rows.push_back(optionError("switch with yes", {kProg, "-zero-secret=yes"},
                               "invalid boolean value \"yes\" for -zero-secret: parse error"));
    rows.push_back(optionError("switch with a control character", {kProg, "--zero-secret=\x01", "-iv"},
                               "invalid boolean value \"\\x01\" for -zero-secret: parse error"));
    rows.push_back(report("bare switch",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-zero-secret", "-output-range", "4"}, "",
                          aes16EcbZeroSecret(2)));
    for (const char* on : {"-zero-secret=1", "-zero-secret=t", "-zero-secret=T", "-zero-secret=true",
                           "-zero-secret=TRUE", "--zero-secret=True"})
        rows.push_back(report(on, {kProg, "-input", kAes16, "-key-type", "AES", on, "-output-range", "4"}, "",
                              aes16EcbZeroSecret(2)));
    for (const char* off : {"-zero-secret=0", "-zero-secret=f", "-zero-secret=F", "-zero-secret=false",
                            "-zero-secret=FALSE", "--zero-secret=False"})
        rows.push_back(report(off, {kProg, "-input", kAes16, "-key-type", "AES", off, "-output-range", "4"}, "",
                              aes16Ecb(2, 0, "0A940BB5")));
    rows.push_back(report(
        "last switch value wins",
        {kProg, "-zero-secret", "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-zero-secret=false"}, "",
        aes16Ecb(2, 0, "0A940BB5")));
    rows.push_back(ignoring("7 arguments after word 1 were", failure("separate false after the switch ends reading",
                                                                     {kProg, "-zero-secret", "false", "-input", kAes16,
                                                                      "-key-type", "AES", "-output-range", "4"},
                                                                     "key value (-input) not specified\n")));

    // Where option reading ends; what follows is ignored. When an ignored argument begins
    // with a dash, an option the user meant has no effect: one warning line says how many
    // arguments were ignored, never what they hold. Not after "--": the user ended the
    // options on purpose.
    rows.push_back(failure("reading ends at \"--\"",
                           {kProg, "--", "-input", kAes16, "-key-type", "AES", "-output-range", "4"},
                           "key value (-input) not specified\n"));
    for (const char* end : {"-", "word", ""})
        rows.push_back(ignoring("7 arguments after the program name were",
                                failure("reading ends at \"" + std::string(end) + "\"",
                                        {kProg, end, "-input", kAes16, "-key-type", "AES", "-output-range", "4"},
                                        "key value (-input) not specified\n")));
    rows.push_back(report("-- consumed, a bad option after it ignored",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "--", "---iv", "-h"}, "",
                          aes16Ecb(2, 0, "0A940BB5")));
    rows.push_back(ignoring("3 arguments after word 6 were", report("an option after a plain word has no effect",
                                                                    {kProg, "-input", kAes16, "-key-type", "AES",
                                                                     "-output-range", "4", "rest", "-parts", "4"},
                                                                    "", aes16Ecb(2, 0, "0A940BB5"))));
    rows.push_back(ignoring("3 arguments after word 7 were",
                            report("a switch given a separate value: the options after it have no effect",
                                   {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-zero-secret",
                                    "false", "-parts", "3"},
                                   "", aes16EcbZeroSecret(2))));
    rows.push_back(
        ignoring("1 argument after word 6 was",
                 report("a lone - left over", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-"},
                        "", aes16Ecb(2, 0, "0A940BB5"))));
    rows.push_back(ignoring("3 arguments after word 6 were", report("a key among the ignored arguments is not shown",
                                                                    {kProg, "-input", kAes16, "-key-type", "AES",
                                                                     "-output-range", "4", "rest", "-input", kDes16},
                                                                    "", aes16Ecb(2, 0, "0A940BB5"))));
    rows.push_back(report("plain words left over: no warning",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "rest", "more"}, "",
                          aes16Ecb(2, 0, "0A940BB5")));

    // Values that begin with a dash are values.
    rows.push_back(report("-output-range -3", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "-3"}, "",
                          aes16Ecb(2, 13, "53EA5A")));
    rows.push_back(report("-output-range 14,15",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "14,15"}, "",
                          aes16Ecb(2, 14, "EA5A")));
    rows.push_back(failure(
        "-input -iv", {kProg, "-input", "-iv", "-key-type", "AES", "-output-range", "4"},
        keyWarning("invalid byte: U+002D '-'") + failed("invalud input length for AES key, should be 16/32/64")));
    rows.push_back(failure(
        "an attached value keeps its own =", {kProg, "-input", kAes16, "-key-type", "AES", "--output-range=14=15"},
        failed("integer: parsing \"14=15\": invalid syntax")));
    rows.push_back(failure("-output-range --", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "--"},
                           failed("integer: parsing \"--\": invalid syntax")));

    // The integer syntax of parts.
    for (const char* three : {"3", "+3", "03", "0o3", "0O3", "0b11", "0B11", "0x3", "0X3", "0x_3", "0_3"})
        rows.push_back(report(std::string("-parts ") + three,
                              {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-parts", three}, "",
                              aes16Ecb(3, 0, "0A940BB5")));
    rows.push_back(report("-parts=3", {kProg, "-parts=3", "-input", kAes16, "-key-type", "AES", "-output-range", "4"},
                          "", aes16Ecb(3, 0, "0A940BB5")));
    rows.push_back(report("--parts 3",
                          {kProg, "--parts", "3", "-input", kAes16, "-key-type", "AES", "-output-range", "4"}, "",
                          aes16Ecb(3, 0, "0A940BB5")));
    rows.push_back(
        report("-parts 3 -parts 2",
               {kProg, "-parts", "3", "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-parts", "2"}, "",
               aes16Ecb(2, 0, "0A940BB5")));
    for (const char* wrong : {"1_0", "9223372036854775807", "-9223372036854775808", "0", "-2", "4"})
        rows.push_back(failure(std::string("-parts ") + wrong,
                               {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-parts", wrong},
                               failed("incorrect number of parts (should be 2 or 3)")));
    for (const char* bad : {"08", "3.0", " 3", "3 ", "_3", "3_", "1__0", "0x", "0b", "0b2", "0x3g", "+", "-", "", "+-3",
                            "--3", "1e3", "three"})
        rows.push_back(optionError(std::string("-parts \"") + bad + "\"", {kProg, "-parts", bad, "-input", kAes16},
                                   "invalid value \"" + std::string(bad) + "\" for flag -parts: parse error"));
    for (const char* big :
         {"9223372036854775808", "-9223372036854775809", "0x8000000000000000", "99999999999999999999"})
        rows.push_back(optionError(std::string("-parts ") + big, {kProg, "-parts", big},
                                   "invalid value \"" + std::string(big) + "\" for flag -parts: value out of range"));

    // Values shown quoted in option errors.
    struct Quoted {
        const char* argument;
        const char* shown;
    };
    for (const Quoted q :
         {Quoted{"-parts=\t", "\"\\t\""}, Quoted{"-parts=\n", "\"\\n\""}, Quoted{"-parts=\xff", "\"\\xff\""},
          Quoted{"-parts=3\xc3", "\"3\\xc3\""}, Quoted{"-parts=\x7f", "\"\\u007f\""},
          Quoted{"-parts=\xc3\xa9", "\"\xc3\xa9\""}, Quoted{"-parts=\"\\", "\"\\\"\\\\\""},
          Quoted{"-parts=\xe2\x80\x8b", "\"\\u200b\""}, Quoted{"-parts=\xf3\xa0\x80\x81", "\"\\U000e0001\""}})
        rows.push_back(optionError(std::string("quoted ") + q.shown, {kProg, q.argument},
                                   "invalid value " + std::string(q.shown) + " for flag -parts: parse error"));

    // The program's own checks, in their order: key, key type, block mode, (IV), output range.
    rows.push_back(failure("no arguments", {kProg}, "key value (-input) not specified\n"));
    rows.push_back(failure("empty argument vector", {}, "key value (-input) not specified\n"));
    rows.push_back(failure("-input=", {kProg, "-input=", "-key-type", "AES", "-output-range", "4"},
                           "key value (-input) not specified\n"));
    rows.push_back(failure("-input \"\"", {kProg, "-input", "", "-key-type", "AES", "-output-range", "4"},
                           "key value (-input) not specified\n"));
    rows.push_back(failure("no key type, IV not looked at",
                           {kProg, "-input", kAes16, "-iv", "zz", "-output-range", "4"},
                           "key type (-key-type) not specified\n"));
    rows.push_back(failure("-key-type=", {kProg, "-input", kAes16, "-key-type=", "-output-range", "4"},
                           "key type (-key-type) not specified\n"));
    rows.push_back(
        failure("-block-mode=, IV not looked at",
                {kProg, "-input", kAes16, "-key-type", "AES", "-block-mode=", "-iv", "zz", "-output-range", "4"},
                "block mode (-block-mode) not specified\n"));
    rows.push_back(failure("no output range", {kProg, "-input", kAes16, "-key-type", "AES"},
                           "mac range (-output-range) not specified\n"));
    rows.push_back(failure("-output-range=", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range="},
                           "mac range (-output-range) not specified\n"));
    rows.push_back(failure("IV warnings, then no output range",
                           {kProg, "-input", kAes16, "-key-type", "AES", "-iv", "zz"},
                           ivWarning("invalid byte: U+007A 'z'") + "mac range (-output-range) not specified\n"));

    // The key text that is not hexadecimal: two warning lines, then its own bytes.
    rows.push_back(
        failure("odd key", {kProg, "-input", "0001020", "-key-type", "DES", "-output-range", "4"},
                keyWarning("odd length hex string") + failed("invalud input length for DES key, should be 8/16/24")));
    rows.push_back(failure("invalid byte before an odd count", {kProg, "-input", "abz"},
                           keyWarning("invalid byte: U+007A 'z'") + "key type (-key-type) not specified\n"));
    rows.push_back(failure("blank in the key", {kProg, "-input", "0001 0203"},
                           keyWarning("invalid byte: U+0020 ' '") + "key type (-key-type) not specified\n"));
    rows.push_back(failure("tab in the key", {kProg, "-input", "00\t01"},
                           keyWarning("invalid byte: U+0009") + "key type (-key-type) not specified\n"));
    rows.push_back(failure("non-ASCII key shown by its first byte", {kProg, "-input", "00\xc3\xa9"},
                           keyWarning("invalid byte: U+00C3 '\xc3\x83'") + "key type (-key-type) not specified\n"));
    rows.push_back(failure("soft hyphen byte has no character", {kProg, "-input", "\xad"},
                           keyWarning("invalid byte: U+00AD") + "key type (-key-type) not specified\n"));
    rows.push_back(failure("DEL byte has no character", {kProg, "-input", "\x7f"},
                           keyWarning("invalid byte: U+007F") + "key type (-key-type) not specified\n"));
    // printf '%s' 0123456789ABCDEG | openssl enc -aes-128-ecb -nopad -K 30313233343536373839414243444547 | xxd -p
    //   -> e33913f7d0863b7fa6c25f19cb517711
    rows.push_back(report("sixteen ASCII characters make an AES-128 key",
                          {kProg, "-input", "0123456789ABCDEG", "-key-type", "AES", "-output-range", "4"},
                          keyWarning("invalid byte: U+0047 'G'"),
                          {2, "30313233343536373839414243444547", {"AES", "ECB"}, 0, "E33913F7"}));
    // printf '%s' 0x000102030405060708090A0B0C0D0E | openssl enc -aes-256-ecb -nopad
    //   -K 3078303030313032303330343035303630373038303930413042304330443045 | xxd -p -c 64
    //   -> 1a8b389a3d88c5fbd836f2c6d42b8e0e21b04173cc85e16f1d5568060a2271e4
    rows.push_back(
        report("0x prefix: thirty-two characters make an AES-256 key",
               {kProg, "-input", "0x000102030405060708090A0B0C0D0E", "-key-type", "AES", "-output-range", "16"},
               keyWarning("invalid byte: U+0078 'x'"),
               {2,
                "3078303030313032303330343035303630373038303930413042304330443045",
                {"AES", "ECB"},
                0,
                "1A8B389A3D88C5FBD836F2C6D42B8E0E"}));
    rows.push_back(
        report("lower-case hexadecimal key",
               {kProg, "-input", "000102030405060708090a0b0c0d0e0f", "-key-type", "AES", "-output-range", "4"}, "",
               aes16Ecb(2, 0, "0A940BB5")));

    // The IV.
    rows.push_back(report("IV fallback in ECB: key MAC as without an IV",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-iv", "nothex", "-output-range", "4"},
                          ivWarning("invalid byte: U+006E 'n'"),
                          {2, kAes16, {"AES", "ECB", false, "6E6F74686578"}, 0, "0A940BB5"}));
    rows.push_back(report("short IV ignored in ECB",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-iv", "0001", "-output-range", "4"}, "",
                          {2, kAes16, {"AES", "ECB", false, "0001"}, 0, "0A940BB5"}));
    rows.push_back(
        report("-iv= in CBC starts from zeros",
               {kProg, "-input", kAes32, "-key-type", "AES", "-block-mode", "CBC", "-iv=", "-output-range", "-4"}, "",
               kAes32CbcLast4));
    // printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p | openssl enc -aes-128-cbc -nopad
    //   -K 000102030405060708090A0B0C0D0E0F -iv 0F0E0D0C0B0A09080706050403020100 | xxd -p
    //   -> 03a9c8fe778fb8a8668359542ad4d584
    rows.push_back(report("CBC with an IV",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-block-mode", "CBC", "-iv",
                           "0f0e0d0c0b0a09080706050403020100", "-output-range", "4"},
                          "", {2, kAes16, {"AES", "CBC", false, "0F0E0D0C0B0A09080706050403020100"}, 0, "03A9C8FE"}));
    // printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p | openssl enc -aes-128-cbc -nopad
    //   -K 000102030405060708090A0B0C0D0E0F -iv 69762D61732D706C61696E2D74657874 | xxd -p
    //   -> 4ff415949a38f829b02e7034d1e614fd
    rows.push_back(report("CBC with sixteen IV characters as the IV",
                          {kProg, "-input", kAes16, "-key-type", "AES", "-block-mode", "CBC", "-iv", "iv-as-plain-text",
                           "-output-range", "4"},
                          ivWarning("invalid byte: U+0069 'i'"),
                          {2, kAes16, {"AES", "CBC", false, "69762D61732D706C61696E2D74657874"}, 0, "4FF41594"}));
    rows.push_back(failure(
        "CBC with a short IV",
        {kProg, "-input", kAes16, "-key-type", "AES", "-block-mode", "CBC", "-iv", "0001020304", "-output-range", "4"},
        failed("cbc: invalid IV length 5, should be 16")));
    rows.push_back(
        failure("CBC with a fallback IV",
                {kProg, "-input", kAes16, "-key-type", "AES", "-block-mode", "CBC", "-iv", "zz", "-output-range", "4"},
                ivWarning("invalid byte: U+007A 'z'") + failed("cbc: invalid IV length 2, should be 16")));
    rows.push_back(failure(
        "DES CBC with an AES-sized IV",
        {kProg, "-input", kDes16, "-key-type", "DES", "-block-mode", "CBC", "-iv", kAes16, "-output-range", "4"},
        failed("cbc: invalid IV length 16, should be 8")));

    // Key type and block mode: every form of the option, any case.
    for (Args modeArgs : {Args{"-block-mode=CBC"}, Args{"--block-mode=CBC"}, Args{"-block-mode", "CBC"},
                          Args{"--block-mode", "CBC"}, Args{"-block-mode", "cbc"}}) {
        Args argv{kProg, "-input", kAes32, "-key-type", "aes", "-output-range", "-4"};
        argv.insert(argv.end(), modeArgs.begin(), modeArgs.end());
        std::string name = "AES-256";
        for (const char* a : modeArgs) name += std::string(" ") + a;
        rows.push_back(report(name, std::move(argv), "", kAes32CbcLast4));
    }
    rows.push_back(report("block mode defaults to ECB",
                          {kProg, "-input", kAes32, "-key-type", "Aes", "-output-range", "-4"}, "", kAes32EcbLast4));
    // K=0123456789ABCDEFFEDCBA9876543210
    // printf '%s' $K | xxd -r -p | openssl enc -des-ede-cbc -nopad -K $K -iv 0000000000000000 | xxd -p
    //   -> 1a4d672dca6cb3354dd0077a99eb35a7
    rows.push_back(report(
        "double-length DES, CBC, three parts, lower case",
        {kProg, "-input", kDes16, "-key-type", "des", "-block-mode", "cbc", "-parts", "3", "-output-range", "8,15"}, "",
        {3, kDes16, {"DES", "CBC"}, 8, "4DD0077A99EB35A7"}));
    // printf '%s' 0123456789ABCDEFFEDCBA987654321089ABCDEF01234567 | xxd -r -p | openssl enc -des-ede3-ecb
    //   -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p -c 64
    //   -> 617b3a0ce8f071009231f236ff9aa95c0568a5fecb2ada66
    rows.push_back(
        report("triple-length DES, zero secret, three parts",
               {kProg, "-input", kDes24, "-key-type", "DES", "-zero-secret", "-parts", "3", "-output-range", "-8"}, "",
               {3, kDes24, {"DES", "ECB", true}, 16, "0568A5FECB2ADA66"}));
    // printf '%s' 133457799BBCDFF1 | xxd -r -p | openssl enc -des-ecb -nopad -K 133457799BBCDFF1 -provider legacy | xxd
    // -p
    //   -> 787b787d86c3a0fc
    rows.push_back(report("single-length DES", {kProg, "-input", kDes8, "-key-type", "DES", "-output-range", "8"}, "",
                          {2, kDes8, {"DES", "ECB"}, 0, "787B787D86C3A0FC"}));

    // Failures of the split reach the user as one line, nothing before or after it.
    rows.push_back(failure("unknown key type", {kProg, "-input", kAes16, "-key-type", "3DES", "-output-range", "4"},
                           failed("key type not supported (should be AES or DES)")));
    rows.push_back(
        failure("AES key of 48 bytes",
                {kProg, "-input",
                 "000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D0E0F000102030405060708090A0B0C0D"
                 "0E0F",
                 "-key-type", "AES", "-output-range", "4"},
                failed("aes: invalid key size 48")));
    rows.push_back(failure("output range not a number",
                           {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "x"},
                           failed("integer: parsing \"x\": invalid syntax")));
    return rows;
}

// Runs the program with nothing on standard input.
int runProgram(const Args& argv, keysplit::tool::Output& out, keysplit::tool::Output& err) {
    StringInput in;
    return keysplit::split::run(argv, in, out, err);
}

std::string describe(const Args& argv) {
    std::string s;
    for (const char* a : argv) s += std::string(s.empty() ? "" : " ") + "[" + a + "]";
    return s;
}

TEST(Program, RunsEveryRow) {
    for (const Row& row : programRows()) {
        SCOPED_TRACE(row.name + ": " + describe(row.argv));
        StringOutput out;
        StringOutput err;
        const int status = runProgram(row.argv, out, err);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(err.text, row.err);
        if (!row.report) {
            EXPECT_EQ(out.text, row.out);
            continue;
        }
        const std::string_view text = out.text;
        ASSERT_TRUE(text.starts_with(row.out)) << text;
        expectReport(text.substr(row.out.size()), *row.report);
    }
}

// The parts come from the random source afresh in every run.
TEST(Program, DrawsNewPartsEveryRun) {
    const Args argv{kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-parts", "3"};
    StringOutput first, second, ignored;
    ASSERT_EQ(runProgram(argv, first, ignored), kExitReport);
    ASSERT_EQ(runProgram(argv, second, ignored), kExitReport);
    const auto a = keysplit_test::linesOf(first.text).value_or(std::vector<std::string_view>{});
    const auto b = keysplit_test::linesOf(second.text).value_or(std::vector<std::string_view>{});
    ASSERT_EQ(a.size(), 8u);
    ASSERT_EQ(b.size(), 8u);
    EXPECT_NE(a[1], b[1]);  // part A
    EXPECT_NE(a[5], b[5]);  // part C
    EXPECT_EQ(a[7], b[7]);  // the key MAC
}

// "-input -": the key's text is the first line of standard input, without its line feed or
// CR-LF. It must be hexadecimal, in either case, in groups with single spaces between them
// if the user likes; anything else ends the run with the column of the first fault, never
// the text. Piped, nothing is shown; on a terminal, a prompt on the terminal with the echo
// off around the reading.
TEST(Program, ReadsTheKeyFromStandardInput) {
    struct Case {
        std::string name;
        std::string stdinText;
        bool terminal;
        Args argv;
        std::string out;  // all of standard output or, with a report, the lines before it
        std::string err;
        int status;
        std::optional<Report> report = std::nullopt;
        std::string terminalText = "";
    };
    const Args aes{kProg, "-input", "-", "-key-type", "AES", "-output-range", "4"};
    const std::string prompted = "<echo off>key value (-input): \n<echo on>";
    const std::string aes16 = kAes16;
    const std::vector<Case> cases{
        {"line feed", aes16 + "\n", false, aes, "", "", kExitReport, aes16Ecb(2, 0, "0A940BB5")},
        {"CR-LF", aes16 + "\r\n", false, aes, "", "", kExitReport, aes16Ecb(2, 0, "0A940BB5")},
        {"no final line feed", aes16, false, aes, "", "", kExitReport, aes16Ecb(2, 0, "0A940BB5")},
        {"only the first line is read", aes16 + "\nFFFF\n", false, aes, "", "", kExitReport,
         aes16Ecb(2, 0, "0A940BB5")},
        {"lower case, three parts, --input=-", "000102030405060708090a0b0c0d0e0f\n", false,
         Args{kProg, "--input=-", "-key-type", "AES", "-output-range", "4", "-parts", "3"}, "", "", kExitReport,
         aes16Ecb(3, 0, "0A940BB5")},
        {"on a terminal", aes16 + "\n", true, aes, "", "", kExitReport, aes16Ecb(2, 0, "0A940BB5"), prompted},
        {"empty input", "", false, aes, "key value (-input) not specified\n", "", kExitFailure},
        {"empty line", "\n" + aes16 + "\n", false, aes, "key value (-input) not specified\n", "", kExitFailure},
        {"empty line on a terminal", "\r\n", true, aes, "key value (-input) not specified\n", "", kExitFailure,
         std::nullopt, prompted},
        {"groups of digits with single spaces", "00010203 04050607 0809 0a0b 0c0d0e0f\n", false, aes, "", "",
         kExitReport, aes16Ecb(2, 0, "0A940BB5")},
        {"groups typed on a terminal", "0001 0203 0405 0607 0809 0A0B 0C0D 0E0F\r\n", true, aes, "", "", kExitReport,
         aes16Ecb(2, 0, "0A940BB5"), prompted},
        {"not hexadecimal: refused, its column named", "0123456789ABCDEG\n", false, aes, "",
         "keysplit: key value (-input): column 16 is not a hex digit\n", kExitFailure},
        {"not hexadecimal on a terminal", "0123456789ABCDEG\n", true, aes, "",
         "keysplit: key value (-input): column 16 is not a hex digit\n", kExitFailure, std::nullopt, prompted},
        {"a 0x prefix is no digit", "0x000102030405060708090A0B0C0D0E0F\n", false, aes, "",
         "keysplit: key value (-input): column 2 is not a hex digit\n", kExitFailure},
        {"a tab between groups", "00010203\t0405\n", false, aes, "",
         "keysplit: key value (-input): column 9 is not a hex digit\n", kExitFailure},
        {"a non-ASCII character", "00\xc3\xa9\n", false, aes, "",
         "keysplit: key value (-input): column 3 is not a hex digit\n", kExitFailure},
        {"a trailing blank", aes16 + " \n", false, aes, "",
         "keysplit: key value (-input): column 33: a space only goes singly between groups of digits\n", kExitFailure},
        {"two spaces between groups", "0001  0203\n", false, aes, "",
         "keysplit: key value (-input): column 6: a space only goes singly between groups of digits\n", kExitFailure},
        {"a blank line is a fault, not an empty key", " \n", false, aes, "",
         "keysplit: key value (-input): column 1: a space only goes singly between groups of digits\n", kExitFailure},
        {"an odd number of digits", "000 1020\n", false, aes, "",
         "keysplit: key value (-input): an odd number of hex digits\n", kExitFailure},
        {"a fault in the key comes before the key type", "zz\n", false, Args{kProg, "-input", "-"}, "",
         "keysplit: key value (-input): column 1 is not a hex digit\n", kExitFailure},
        {"hexadecimal of a wrong length: the split's own failure", "000102\n", false, aes,
         failed("invalud input length for AES key, should be 16/32/64"), "", kExitFailure},
        {"a line too long", std::string(2000, '0') + "\n", false, aes, "",
         "keysplit: key value (-input): line 1 is too long\n", kExitFailure},
        {"checked first: the key, then the key type", aes16 + "\n", false, Args{kProg, "-input", "-"},
         "key type (-key-type) not specified\n", "", kExitFailure},
        {"-iv - is an IV of one byte, standard input unread", "00112233445566778899AABBCCDDEEFF\n", false,
         Args{kProg, "-input", kAes16, "-key-type", "AES", "-block-mode", "CBC", "-iv", "-", "-output-range", "4"},
         ivWarning("invalid byte: U+002D '-'") + failed("cbc: invalid IV length 1, should be 16"), "", kExitFailure},
        {"an option error reads nothing", aes16 + "\n", true, Args{kProg, "-input", "-", "-nothing"}, "",
         "flag provided but not defined: -nothing\n" + expectedUsage(kProg), kExitUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringInput in(c.stdinText, 7, c.terminal);
        StringOutput out;
        StringOutput err;
        EXPECT_EQ(keysplit::split::run(c.argv, in, out, err), c.status);
        EXPECT_EQ(err.text, c.err);
        EXPECT_EQ(in.terminalText, c.terminalText);
        if (!c.report) {
            EXPECT_EQ(out.text, c.out);
            continue;
        }
        const std::string_view text = out.text;
        ASSERT_TRUE(text.starts_with(c.out)) << text;
        expectReport(text.substr(c.out.size()), *c.report);
    }
}

// A read error of standard input ends the run with status 1 and the reason on standard error.
TEST(Program, SaysWhyStandardInputCouldNotBeRead) {
    class BrokenInput final : public keysplit::tool::Input {
    public:
        std::expected<std::size_t, std::string> read(std::span<char>) override {
            return std::unexpected(std::string("Input/output error"));
        }
        bool isTerminal() const override { return false; }
        std::expected<void, std::string> showOnTerminal(std::string_view) override { return {}; }
        std::expected<void, std::string> setEcho(bool) override { return {}; }
    } in;
    StringOutput out;
    StringOutput err;
    EXPECT_EQ(keysplit::split::run(Args{kProg, "-input", "-", "-key-type", "AES", "-output-range", "4"}, in, out, err),
              kExitFailure);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(err.text, "keysplit: key value (-input): Input/output error\n");
}

// Standard input that notes what `watched` holds when the program first turns to it (to
// prompt or to read): the moment a run may start waiting for its user.
class WatchedInput final : public keysplit::tool::Input {
public:
    WatchedInput(std::string text, bool terminal, const std::vector<std::string>& watched)
        : in_(std::move(text), 4096, terminal), watched_(watched) {}
    std::expected<std::size_t, std::string> read(std::span<char> buffer) override {
        note();
        return in_.read(buffer);
    }
    bool isTerminal() const override { return in_.isTerminal(); }
    std::expected<void, std::string> showOnTerminal(std::string_view text) override {
        note();
        return in_.showOnTerminal(text);
    }
    std::expected<void, std::string> setEcho(bool on) override {
        note();
        return in_.setEcho(on);
    }
    std::optional<std::vector<std::string>> seen;  // nothing when standard input was never used

private:
    void note() {
        if (!seen) seen = watched_;
    }
    StringInput in_;
    const std::vector<std::string>& watched_;
};

// Arguments in writable memory, as main has them: every -input value is overwritten with NUL
// bytes once the options are read, before standard input is read, and the run still uses the
// key. Nothing else changes.
TEST(Program, OverwritesTheKeyInWritableArguments) {
    const std::string aes16 = kAes16;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> after;  // the arguments when the run has ended
        std::string stdinText = "";
        bool terminal = false;
    };
    const std::string zeros(aes16.size(), '\0');
    const std::vector<Case> cases{
        {"separate value",
         {kProg, "-input", aes16, "-key-type", "AES", "-output-range", "4"},
         {kProg, "-input", zeros, "-key-type", "AES", "-output-range", "4"}},
        {"attached value, key type next to it",
         {kProg, "--input=" + aes16, "-key-type=AES", "-output-range", "4"},
         {kProg, "--input=" + zeros, "-key-type=AES", "-output-range", "4"}},
        {"every occurrence, the last one from standard input",
         {kProg, "-input", "FFEEDDCC", "-input=" + aes16, "-key-type", "AES", "-output-range", "4", "-input", "-"},
         {kProg, "-input", std::string(8, '\0'), "-input=" + zeros, "-key-type", "AES", "-output-range", "4", "-input",
          std::string(1, '\0')},
         aes16 + "\n"},
        {"an earlier key, then a prompt on the terminal",
         {kProg, "-input", aes16, "-key-type", "AES", "-output-range", "4", "-input=-"},
         {kProg, "-input", zeros, "-key-type", "AES", "-output-range", "4", std::string("-input=") + '\0'},
         aes16 + "\n",
         true},
        {"a key after the options is no option value and stays",
         {kProg, "-input", aes16, "-key-type", "AES", "-output-range", "4", "--", "-input", "AABB"},
         {kProg, "-input", zeros, "-key-type", "AES", "-output-range", "4", "--", "-input", "AABB"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& a : storage) argv.push_back(a.data());
        WatchedInput in(c.stdinText, c.terminal, storage);
        StringOutput out;
        StringOutput err;
        const int status = keysplit::split::run(std::span<char* const>(argv), in, out, err);
        EXPECT_EQ(status, kExitReport);
        EXPECT_EQ(err.text, "");
        expectReport(out.text, aes16Ecb(2, 0, "0A940BB5"));
        EXPECT_EQ(storage, c.after);
        // Overwritten before the run waits on standard input, not only once it has read it.
        if (c.stdinText.empty())
            EXPECT_FALSE(in.seen.has_value());
        else
            EXPECT_EQ(in.seen, c.after);
    }
}

// An Output that accepts `budget` bytes and then fails every write, as a full disk does.
class FullOutput final : public keysplit::tool::Output {
public:
    explicit FullOutput(std::size_t budget) : budget_(budget) {}
    std::expected<void, std::string> write(std::string_view s) override {
        if (s.size() > budget_) {
            budget_ = 0;
            return std::unexpected(std::string("No space left on device"));
        }
        budget_ -= s.size();
        text += s;
        return {};
    }
    std::string text;

private:
    std::size_t budget_;
};

TEST(Program, ReportsAWriteErrorOnStandardError) {
    struct Case {
        std::string name;
        Args argv;
        std::size_t budget;
        std::string written;  // what reached standard output before the failure
    };
    const std::string warnings = ivWarning("invalid byte: U+006E 'n'");
    const std::vector<Case> cases{
        {"report", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4"}, 0, ""},
        {"report after warning lines that were written",
         {kProg, "-input", kAes16, "-key-type", "AES", "-iv", "nothex", "-output-range", "4"},
         warnings.size(),
         warnings},
        {"warning lines", {kProg, "-input", kAes16, "-key-type", "AES", "-iv", "nothex", "-output-range", "4"}, 0, ""},
        {"not specified line", {kProg}, 0, ""},
        {"version", {kProg, "-version"}, 0, ""},
        {"failure line", {kProg, "-input", kAes16, "-key-type", "AES", "-output-range", "4", "-parts", "4"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FullOutput out(c.budget);
        StringOutput err;
        EXPECT_EQ(runProgram(c.argv, out, err), kExitFailure);
        EXPECT_EQ(err.text, "keysplit: write error: No space left on device\n");
        EXPECT_EQ(out.text, c.written);
    }
}

// Usage on a standard error that cannot be written still ends the run as an option error.
TEST(Program, KeepsTheUsageStatusWhenStandardErrorFails) {
    for (const Args& argv : {Args{kProg, "-h"}, Args{kProg, "-nothing"}}) {
        SCOPED_TRACE(describe(argv));
        StringOutput out;
        FullOutput err(0);
        EXPECT_EQ(runProgram(argv, out, err), kExitUsage);
        EXPECT_EQ(out.text, "");
    }
}

}  // namespace
