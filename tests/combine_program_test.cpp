// keysplit-combine run in-process through keysplit::combine::run as a user meets it: an
// argument vector and standard input in; standard output, standard error and the exit
// status out, compared exactly. Known check values come from a published ceremony (the
// EFTlab BP-CCALC tutorial "Key exchange session preparation") or from the `openssl`
// command recorded beside them; round trips take keysplit's own report as input.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "programs/keysplit-combine/run.hpp"
#include "programs/keysplit/run.hpp"
#include "support/expected_combine_usage.hpp"
#include "support/hex.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "support/temp_files.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::tool::kExitFailure;
using keysplit::tool::kExitSuccess;
using keysplit::tool::kExitUsage;
using keysplit_test::StringInput;
using keysplit_test::StringOutput;
using Args = std::vector<const char*>;

// Each argument vector in this file starts with this name itself; combine() passes vectors on
// unchanged. It also goes into the expected usage text, while fault() holds the name as a literal
// of its own.
constexpr const char* kProg = "keysplit-combine";

// The tutorial's double-length DES components, their ECB KCVs, and the key they form.
// Every byte of them has odd parity.
constexpr std::string_view kA = "3B577FB3FD756DDFE62F6B52751580E0";
constexpr std::string_view kB = "D9CDE338A104A789859E76150B543251";
constexpr std::string_view kC = "1032D0581A31D64FADD08991945E0D3E";
// B with its last digit changed, and the key it forms with A and C:
//   printf %016d 0 | xxd -r -p | openssl enc -des-ede -nopad -K D9CDE338A104A789859E76150B543252 | xxd -p
//   -> 455482...
//   printf %016d 0 | xxd -r -p | openssl enc -des-ede -nopad -K F2A84CD346401C19CE6194D6EA1FBF8C | xxd -p
//   -> ce9bd7...
constexpr std::string_view kBTypo = "D9CDE338A104A789859E76150B543252";

// The trailing newline is part of the string. Tests that expect the key's KCV to be confirmed cut
// it off and append "  ok" and a new one, which works because the key's line is the last.
const std::string kTutorialKcvs =
    "  A KCV : CAEBAA\n"
    "  B KCV : DF9B9A\n"
    "  C KCV : 83EBC1\n"
    "Key KCV : DDA8BA\n";
const std::string kTutorialKey = "Key     : F2A84CD346401C19CE6194D6EA1FBF8F\n";

// Ends each entry with a newline, the last one too; an empty entry makes a blank line, which
// counts in the line numbers of messages. The views may point into temporary strings, since those
// live until the call's full expression ends.
std::string lines(std::initializer_list<std::string_view> list) {
    std::string out;
    for (auto l : list) out += std::string(l) + "\n";
    return out;
}

std::string usageError(std::string_view message) {
    return std::string(message) + "\n" + keysplit_test::expectedCombineUsage(kProg);
}

std::string fault(std::string_view message) {
    return "keysplit-combine: " + std::string(message) + "\n";
}

// One run with everything it must produce, compared exactly. The helpers below fill in the usual
// combinations; a row that both prints KCVs and fails, or succeeds with a warning, is written out
// in full.
struct Row {
    std::string name;
    Args argv;
    std::string in;
    std::string out;
    std::string err;
    int status;
};

// A success must also leave standard error empty, so an unexpected warning fails the row.
Row ok(std::string name, Args argv, std::string in, std::string out) {
    return {std::move(name), std::move(argv), std::move(in), std::move(out), "", kExitSuccess};
}
// For faults found before the first line of output: standard output must be empty, and the message
// carries the program's name but no usage text.
Row bad(std::string name, Args argv, std::string in, std::string_view message) {
    return {std::move(name), std::move(argv), std::move(in), "", fault(message), kExitFailure};
}
// The input holds two usable components, so a row of this kind cannot fail for want of input: the
// option alone must stop the run, with the usage text and its own exit status.
Row optionError(std::string name, Args argv, std::string_view message) {
    return {std::move(name), std::move(argv), lines({kA, kB}), "", usageError(message), kExitUsage};
}

const std::string kTutorial = lines({kA, kB, kC});

// Builds the table anew for each caller. The rows are returned by value but their argument vectors
// hold bare pointers, which works because these all point to string literals. A c_str() of a
// string local to this function would dangle after the return.
std::vector<Row> rows() {
    std::vector<Row> r;
    const Args des{kProg, "-key-type", "DES"};
    // Copies the DES arguments and appends the extra ones, so `des` stays as it is for the rows
    // that follow. It refers to `des` by reference and is usable only inside this function.
    const auto with = [&](std::initializer_list<const char*> more) {
        Args a = des;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };

    // The tutorial, piped in every accepted form.
    r.push_back(ok("bare components", des, kTutorial, kTutorialKcvs));
    // The key is printed after the last KCV line, and only because of -print-key; the row above,
    // with the same input, must not show it.
    r.push_back(ok("key printed", with({"-print-key"}), kTutorial, kTutorialKcvs + kTutorialKey));
    // The XOR of three bytes of odd parity has odd parity again, so the formed key can keep it;
    // with two it would be even. The row also covers an upper-case option value and a value
    // attached with an equals sign.
    r.push_back(ok("odd parity checked and kept", with({"-parity", "ODD", "-print-key", "-parts=3"}), kTutorial,
                   kTutorialKcvs + kTutorialKey));
    // Puts the tolerated variations into one input: groups of four and eight digits, lower case,
    // CR-LF, a line of just a space and a tab, and a last line without a newline. The KCVs must be
    // those of the plain form.
    r.push_back(ok("groups of four, lower case, CR-LF, blank lines", with({"-kcv-method", "ecb"}),
                   "\n3b57 7fb3 fd75 6ddf e62f 6b52 7515 80e0\r\n \t\nD9CDE338 A104A789 859E7615 0B543251\r\n"
                   "1032D0581A31D64FADD08991945E0D3E",
                   kTutorialKcvs));
    r.push_back(
        ok("a report with every value expected", des,
           lines({"", std::string("  A Part: ") + std::string(kA), "  A KCV : CAEBAA",
                  std::string("  B Part: ") + std::string(kB), "  B KCV : DF9B9A",
                  std::string("  C Part: ") + std::string(kC), "  C KCV : 83EBC1", "Key KCV : DDA8BA"}),
           lines({"  A KCV : CAEBAA  ok", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1  ok", "Key KCV : DDA8BA  ok"})));
    // The key's KCV may even stand before the first component, while a component's own must come
    // after it; a later row refuses the opposite. Values without an expected one are printed
    // without a mark.
    r.push_back(ok("expected values in any order after their component", des,
                   lines({"Key KCV : DDA8BA", kA, kB, kC, "  B KCV : DF9B9A"}),
                   lines({"  A KCV : CAEBAA", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1", "Key KCV : DDA8BA  ok"})));

    // The tutorial as keysplit reports it with -kcv -output-range 4: each MAC is the first 4
    // bytes of the component (or key) encrypted under itself,
    //   printf '%s' K | xxd -r -p | openssl enc -des-ede -nopad -K K | xxd -p
    //   A -> 8786cfd1...  B -> a917921f...  C -> 00b91196...  key F2A8...BF8F -> ec954ad9...
    r.push_back(
        ok("a keysplit report with MACs and KCVs", with({"-output-range", "4", "-parity", "odd", "-print-key"}),
           lines({"", std::string("  A Part: ") + std::string(kA), "  A MAC : 8786CFD1", "  A KCV : CAEBAA",
                  std::string("  B Part: ") + std::string(kB), "  B MAC : A917921F", "  B KCV : DF9B9A",
                  std::string("  C Part: ") + std::string(kC), "  C MAC : 00B91196", "  C KCV : 83EBC1",
                  "Key MAC : EC954AD9", "Key KCV : DDA8BA"}),
           lines({"  A MAC : 8786CFD1  ok", "  A KCV : CAEBAA  ok", "  B MAC : A917921F  ok", "  B KCV : DF9B9A  ok",
                  "  C MAC : 00B91196  ok", "  C KCV : 83EBC1  ok", "Key MAC : EC954AD9  ok", "Key KCV : DDA8BA  ok"}) +
               kTutorialKey));

    // One digit wrong in B: found by its KCV, and the key's.
    r.push_back({"a typing error in B", des, lines({kA, kBTypo, "  B KCV : DF9B9A", kC}),
                 lines({"  A KCV : CAEBAA", "  B KCV : 455482  MISMATCH (expected DF9B9A)", "  C KCV : 83EBC1",
                        "Key KCV : CE9BD7"}),
                 fault("check values do not match: B"), kExitFailure});
    // B ends in 52 instead of 51, a difference of 03, which turns the key's last byte from 8F into
    // 8C. Both KCVs therefore mismatch, and the key is withheld although -print-key asks for it,
    // since it is known to be wrong.
    r.push_back({"a typing error in a report, the key not printed", with({"-print-key"}),
                 lines({std::string("  A Part: ") + std::string(kA), "  A KCV : CAEBAA",
                        std::string("  B Part: ") + std::string(kBTypo), "  B KCV : DF9B9A",
                        std::string("  C Part: ") + std::string(kC), "  C KCV : 83EBC1", "Key KCV : DDA8BA"}),
                 lines({"  A KCV : CAEBAA  ok", "  B KCV : 455482  MISMATCH (expected DF9B9A)", "  C KCV : 83EBC1  ok",
                        "Key KCV : CE9BD7  MISMATCH (expected DDA8BA)"}),
                 fault("check values do not match: B, key; the key is not printed"), kExitFailure});

    // AES: 8A8349794C9EE9A4C2927098F249FED6 (KCV B32CFD by CMAC, published in the AWS sample
    // "key-import-export/tr34"; 46D88C by ECB) from two components:
    //   printf %032d 0 | xxd -r -p | openssl mac -cipher AES-128-CBC -macopt hexkey:K -in /dev/stdin CMAC
    //   K=00112233445566778899AABBCCDDEEFF -> 53E107...   K=8A926B4A08CB8FD34A0BDA233E941029 -> 5FCA4E...
    //   printf %032d 0 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K K | xxd -p
    //   K=00112233445566778899AABBCCDDEEFF -> fde4fb...   K=8A926B4A08CB8FD34A0BDA233E941029 -> 3475dc...
    const std::string aes = lines({"00112233445566778899AABBCCDDEEFF", "8A926B4A08CB8FD34A0BDA233E941029"});
    // Without -kcv-method an AES key gets the CMAC KCV, while the DES rows above get the ECB one.
    // The next row forms the same key with ECB and expects 46D88C instead of B32CFD.
    r.push_back(ok("AES, CMAC by default", {kProg, "-key-type", "aes", "-print-key"}, aes,
                   lines({"  A KCV : 53E107", "  B KCV : 5FCA4E", "Key KCV : B32CFD",
                          "Key     : 8A8349794C9EE9A4C2927098F249FED6"})));
    r.push_back(ok("AES, ECB", {kProg, "-key-type", "AES", "-kcv-method", "ECB", "-parts", "2"}, aes,
                   lines({"  A KCV : FDE4FB", "  B KCV : 3475DC", "Key KCV : 46D88C"})));
    // The report's MAC of 000102030405060708090A0B0C0D0E0F, first 4 bytes, ECB, keyed by itself:
    //   printf '%s' 000102030405060708090A0B0C0D0E0F | xxd -r -p |
    //     openssl enc -aes-128-ecb -nopad -K 000102030405060708090A0B0C0D0E0F | xxd -p -> 0a940bb5...
    // Its components 00..00 and itself (which all-zero data keyed by itself and the KCV both
    // encrypt zeros under zeros):
    //   printf %032d 0 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p
    //   -> 66e94bd4...
    //   printf %032d 0 | xxd -r -p | openssl enc -aes-128-ecb -nopad -K 000102030405060708090A0B0C0D0E0F | xxd -p
    //   -> c6a13b37...
    const std::string aesMac = lines({"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F",
                                      "  B MAC : 0A940BB5", "Key MAC : 0A940BB6"});
    // A single component of zeros is accepted; only a formed key of zeros is refused. Here it
    // makes the key equal to B, so both have the MAC 0A940BB5, and the expected key MAC, one off
    // in its last digit, has to be reported as a mismatch.
    r.push_back({"AES with MACs",
                 {kProg, "-key-type", "AES", "-kcv-method", "ECB", "-output-range", "4"},
                 aesMac,
                 lines({"  A MAC : 66E94BD4", "  A KCV : 66E94B", "  B MAC : 0A940BB5  ok", "  B KCV : C6A13B",
                        "Key MAC : 0A940BB5  MISMATCH (expected 0A940BB6)", "Key KCV : C6A13B"}),
                 fault("check values do not match: key"),
                 kExitFailure});
    // A warning does not change the exit status. The MACs equal those of the row above, since ECB
    // has no use for an IV.
    r.push_back({"IV fallback warnings as keysplit's, on standard error",
                 {kProg, "-key-type", "AES", "-kcv-method", "ECB", "-output-range", "4", "-iv", "nothex"},
                 lines({"00000000000000000000000000000000", "000102030405060708090A0B0C0D0E0F"}),
                 lines({"  A MAC : 66E94BD4", "  A KCV : 66E94B", "  B MAC : 0A940BB5", "  B KCV : C6A13B",
                        "Key MAC : 0A940BB5", "Key KCV : C6A13B"}),
                 "invalud IV (-iv): hex: invalid byte: U+006E 'n'\n!! use byte array of input string as IV !!\n",
                 kExitSuccess});

    // Bad input: one line on standard error, naming the line or component, quoting nothing.
    r.push_back(bad("nothing", des, "", "no component read; a key needs 2 to 9"));
    // Blank lines are skipped when components are counted, so this input is as empty as the one
    // before it.
    r.push_back(bad("blank lines only", des, "\n\n \n", "no component read; a key needs 2 to 9"));
    r.push_back(bad("one component", des, lines({kA}), "1 component read; a key needs 2 to 9"));
    r.push_back(bad("fewer than -parts", with({"-parts", "3"}), lines({kA, kB}), "2 components read, but -parts is 3"));
    // The message gives the total that was read, so the third component is counted and not just
    // refused at its line.
    r.push_back(bad("more than -parts", with({"-parts", "2"}), kTutorial, "3 components read, but -parts is 2"));
    r.push_back(
        bad("ten components", des, lines({kA, kA, kA, kA, kA, kA, kA, kA, kA, kA}), "line 10: more than 9 components"));
    r.push_back(bad("a word", des, lines({kA, "hello"}), "line 2: neither a report line nor a component"));
    // Only spaces indent a line. A tab before the digits is refused, though a line of nothing but
    // blanks may contain one.
    r.push_back(bad("a tab-indented part", des, lines({"\t3B577FB3FD756DDFE62F6B52751580E0"}),
                    "line 1: neither a report line nor a component"));
    r.push_back(
        bad("an unknown label", des, lines({kA, kB, "Key Part: 00"}), "line 3: neither a report line nor a component"));
    // Nine components at most means the letters A to I, so a J is not taken for a component's
    // label at all.
    r.push_back(bad("a letter beyond I", des, lines({"  J Part: 0123456789ABCDEF"}),
                    "line 1: neither a report line nor a component"));
    // Columns count from 1. The letter O stands after the ten characters D9CDE338A1, in column 11.
    // The message gives the place and leaves out the character, which could be a piece of a
    // secret.
    r.push_back(bad("a typing error", des, lines({kA, "D9CDE338A1O4A789859E76150B543251"}),
                    "line 2: component B: column 11 is not a hex digit"));
    r.push_back(bad("two spaces", des, lines({"3B57  7FB3FD756DDFE62F6B52751580E0"}),
                    "line 1: component A: column 6: a space only goes singly between groups of digits"));
    r.push_back(bad("a trailing space", des, lines({kA, std::string(kB) + " "}),
                    "line 2: component B: column 33: a space only goes singly between groups of digits"));
    r.push_back(bad("odd digits", des, lines({kA, "D9CDE338A104A789859E76150B54325"}),
                    "line 2: component B: an odd number of hex digits"));
    r.push_back(bad("a typing error in a Part line", des, lines({"", "  A Part: 3B577FB3FD756DDFE62F6B52751580EZ"}),
                    "line 2: component A: column 42 is not a hex digit"));
    r.push_back(bad("an empty Part line", des, lines({"  A Part: "}), "line 1: component A: no hex digits"));
    r.push_back(bad("a DES length", des, lines({"3B577FB3FD756DDFE62F6B52751580"}),
                    "line 1: component A is 15 bytes; a DES key is 8, 16 or 24 bytes"));
    r.push_back(bad("an AES length", {kProg, "-key-type", "AES"}, lines({"3B577FB3FD756DDF"}),
                    "line 1: component A is 8 bytes; an AES key is 16, 24 or 32 bytes"));
    // The length is compared with the first component's. Eight bytes would be a valid DES key by
    // itself, so the general length check lets this one through.
    r.push_back(bad("lengths differ", des, lines({kA, "", "3B577FB3FD756DDF"}),
                    "line 3: component B is 8 bytes, but component A is 16"));
    // The last byte is 50 hex, which has two bits set, where the right one, 51, has three. Bytes
    // count from 1 in the message.
    r.push_back(bad("even parity", with({"-parity", "odd"}), lines({kA, "D9CDE338A104A789859E76150B543250"}),
                    "line 2: component B: byte 16 does not have odd parity"));
    r.push_back(bad("Part lines out of order", des,
                    lines({std::string("  A Part: ") + std::string(kA), std::string("  C Part: ") + std::string(kC)}),
                    "line 2: Part line of C, but the next component is B"));
    r.push_back(bad("a second Part line for A", des,
                    lines({std::string("  A Part: ") + std::string(kA), std::string("  A Part: ") + std::string(kC)}),
                    "line 2: component A given twice (first on line 1)"));
    r.push_back(bad("a KCV before its part", des, lines({"  A KCV : CAEBAA", kA, kB}),
                    "line 1: KCV line of A before its Part line"));
    // A component's KCV may be given only once, even if the value is the same. The key's KCV may
    // be repeated, because every custodian's form carries it, and is refused only if it differs,
    // as the next row shows.
    r.push_back(bad("a second KCV", des, lines({kA, "  A KCV : CAEBAA", "  A KCV : CAEBAA", kB}),
                    "line 3: a second KCV line for component A"));
    r.push_back(bad("a second key KCV of another value", des, lines({kA, kB, "Key KCV : 000000", "Key KCV : 000001"}),
                    "line 4: Key KCV differs from the one on line 3"));
    // Check values may be written in groups too: "12 35" is read as 1235 and compared with 1234.
    // The difference is reported while reading, before any MAC is computed, so it does not matter
    // that two bytes are fewer than the range asks for.
    r.push_back(bad("a second key MAC of another value", with({"-output-range", "4"}),
                    lines({"Key MAC : 1234", kA, "", "Key MAC : 12 35"}),
                    "line 4: Key MAC differs from the one on line 1"));
    r.push_back(
        bad("a short KCV", des, lines({kA, "  A KCV : CAEBA"}), "line 2: KCV of A: an odd number of hex digits"));
    r.push_back(bad("a long KCV", des, lines({kA, "  A KCV : CAEBAA00"}), "line 2: KCV of A is not 6 hex digits"));
    r.push_back(bad("a bad key KCV", des, lines({kA, kB, "Key KCV : DDA8BX"}),
                    "line 3: KCV of the key: column 16 is not a hex digit"));
    r.push_back(bad("a MAC line without a range", des,
                    lines({"", std::string("  A Part: ") + std::string(kA), "  A MAC : 1234"}),
                    "line 3: a MAC line, but no -output-range to check it with"));
    r.push_back(bad("a key MAC line without a range", des, lines({kA, kB, "Key MAC : 1234"}),
                    "line 3: a MAC line, but no -output-range to check it with"));
    r.push_back(bad("a bad MAC", with({"-output-range", "4"}), lines({kA, "  A MAC : 12 34 5"}),
                    "line 2: MAC of A: an odd number of hex digits"));
    // Twenty bytes would fit the ciphertext of a 32-byte AES key, so the option alone cannot be
    // refused. Only a 16-byte component shows that the range is too large, and the message names
    // that component. A range of 33 is refused up front further down.
    r.push_back(bad("a range beyond the component", {kProg, "-key-type", "AES", "-output-range", "20"},
                    lines({"000102030405060708090A0B0C0D0E0F", "101112131415161718191A1B1C1D1E1F"}),
                    "component A: size exceed length of encrypted output(16)"));
    r.push_back(bad("a line too long", des, std::string(1025, '0') + "\n", "standard input: line 1 is too long"));

    // Forms: "#" lines, components in groups of four, every custodian's form with the key's
    // KCV, read one after the other as `cat A.txt B.txt C.txt` gives them.
    const auto form = [](char letter, std::string_view grouped, std::string_view kcv) {
        // Each form is eight lines long, with its Part on the fourth and the key's KCV on the
        // sixth. The rows below rely on this for their line numbers, so adding a line here changes
        // the messages they expect.
        return lines({std::string("# Component ") + letter + " of 3 - DES double length, KCV by ECB", "# keysplit", "",
                      std::string("  ") + letter + " Part: " + std::string(grouped),
                      std::string("  ") + letter + " KCV : " + std::string(kcv), "Key KCV : DDA8BA", "",
                      "# Name:              Signature:              Date:"});
    };
    // The key's KCV occurs three times in this input with the same value. That has to be accepted,
    // and the output must still show it just once.
    const std::string forms = form('A', "3B57 7FB3 FD75 6DDF E62F 6B52 7515 80E0", "CAEBAA") +
                              form('B', "D9CD E338 A104 A789 859E 7615 0B54 3251", "DF9B9A") +
                              form('C', "1032 D058 1A31 D64F ADD0 8991 945E 0D3E", "83EBC1");
    r.push_back(
        ok("forms one after the other", with({"-print-key", "-parts", "3"}), forms,
           lines({"  A KCV : CAEBAA  ok", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1  ok", "Key KCV : DDA8BA  ok"}) +
               kTutorialKey));
    r.push_back({"forms whose key KCVs differ", des,
                 form('A', "3B57 7FB3 FD75 6DDF E62F 6B52 7515 80E0", "CAEBAA") +
                     lines({"  B Part: D9CD E338 A104 A789 859E 7615 0B54 3251", "Key KCV : DDA8BB"}),
                 "", fault("line 10: Key KCV differs from the one on line 6"), kExitFailure});
    // Three forms of eight lines come first, so the Part line of the repeated one is 24 + 4 = 28.
    r.push_back(bad("a form given twice", des, forms + form('A', "3B57 7FB3 FD75 6DDF E62F 6B52 7515 80E0", "CAEBAA"),
                    "line 28: component A given twice (first on line 4)"));
    // A part too long for a form's 80 columns goes on in a line indented to its digits. The
    // KCVs of the components A and B below and of their XOR:
    //   printf %032d 0 | xxd -r -p | openssl enc -aes-256-ecb -nopad -K <32 bytes> | xxd -p
    const Args aesEcb{kProg, "-key-type", "AES", "-kcv-method", "ECB"};
    const std::string aesA =
        "  A Part: 0011 2233 4455 6677 8899 AABB CCDD EEFF\n"
        "          1021 3243 5465 7687 98A9 BACB DCED FE0F\n";
    // The first lines of A and B hold the same digits and the components differ only in their
    // second lines. If continued lines were dropped, the row would end in a refusal of equal
    // components instead of three KCVs.
    const std::string aesB =
        "  B Part: 0011 2233 4455 6677 8899 AABB CCDD EEFF\n"
        "          1F1D 1B19 1715 1311 0F0D 0B09 0705 0301\n";
    r.push_back(ok("a part that goes on in the next line", aesEcb, aesA + aesB,
                   lines({"  A KCV : 9A8D65", "  B KCV : 7F6950", "Key KCV : 295414"})));
    // The key's KCV line stands between the component and the indented digits, so these cannot
    // continue anything. Taking them as a component of their own would hide a line that was lost
    // or moved.
    r.push_back(bad("a continued line with no Part line before it", des,
                    lines({kA, "Key KCV : DDA8BA", "          D9CD E338"}),
                    "line 3: a continued line, but no Part line before it"));
    // The first line alone has 8 bytes, a valid DES length, so the length can be judged only when
    // the next line shows that the part has ended: 8 + 7 = 15 bytes. The message names the line on
    // which the part began.
    r.push_back(bad("a component too short even with its continued line", des,
                    lines({"  A Part: 3B57 7FB3 FD75 6DDF", "          E62F 6B52 7515 80", "  B KCV : DF9B9A"}),
                    "line 1: component A is 15 bytes; a DES key is 8, 16 or 24 bytes"));
    r.push_back(bad("a comment not in the first column", des, lines({kA, " # note"}),
                    "line 2: neither a report line nor a component"));
    // Ten characters of label and four digits put the first space in column 15, which is allowed,
    // and the second in column 16, which is not.
    r.push_back(bad("a group with two spaces in a Part line", des, lines({"  A Part: 3B57  7FB3"}),
                    "line 1: component A: column 16: a space only goes singly between groups of digits"));

    // What an HSM refuses: equal components, a key of zeros. The key is never printed.
    r.push_back(bad("two equal components", with({"-print-key"}), lines({kA, kA}), "components A and B are equal"));
    r.push_back(
        bad("one component twice in three", with({"-print-key"}), lines({kA, kB, kA}), "components A and C are equal"));
    // E0 and E1 differ only in the lowest bit, the parity bit that DES ignores. Compared as DES
    // keys the two components are equal, though their digits are not.
    r.push_back(bad("equal but for a parity bit", des, lines({kA, kB, "3B577FB3FD756DDFE62F6B52751580E1"}),
                    "components A and C are equal"));
    // No two of these are equal, so comparing pairs finds nothing: 00 ^ 0F ^ 0F = 00, 01 ^ 0E ^ 0F
    // = 00 and so on. The formed key needs a check of its own.
    r.push_back(bad("three that XOR to zero", {kProg, "-key-type", "AES", "-print-key"},
                    lines({"000102030405060708090A0B0C0D0E0F", "0F0E0D0C0B0A09080706050403020100",
                           "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F"}),
                    "the formed key is all zero; an HSM refuses it"));

    // Options.
    r.push_back({"help", {kProg, "-h"}, "", "", keysplit_test::expectedCombineUsage(kProg), kExitUsage});
    // The version, before anything is read and whatever else the line holds.
    r.push_back({"version",
                 {kProg, "-version"},
                 lines({kA, kB}),
                 "keysplit-combine " KEYSPLIT_EXPECTED_VERSION "\n",
                 "",
                 kExitSuccess});
    // The undefined -nothing after --version would be a usage error by itself; the version is
    // printed before the parser can object to it. The expected version is a macro holding a string
    // literal, which the compiler joins to the text on either side.
    r.push_back({"version after options",
                 {kProg, "-key-type", "DES", "--version", "-nothing"},
                 "",
                 "keysplit-combine " KEYSPLIT_EXPECTED_VERSION "\n",
                 "",
                 kExitSuccess});
    r.push_back(optionError("unknown option", {kProg, "-input", "00"}, "flag provided but not defined: -input"));
    // Forms may say the key type: without them it is missing when the first component comes.
    r.push_back(bad("no key type", {kProg}, lines({kA, kB}),
                    "line 1: key type (-key-type) not specified, nor by a form before this component"));
    // An empty value counts as a missing one, not as an unsupported key type, so the message is
    // that of the row above.
    r.push_back(bad("empty key type", {kProg, "-key-type="}, lines({kA, kB}),
                    "line 1: key type (-key-type) not specified, nor by a form before this component"));
    r.push_back(optionError("unknown key type", {kProg, "-key-type", "3DES"},
                            "key type (-key-type) not supported (should be AES or DES)"));
    r.push_back(optionError("one part", with({"-parts", "1"}), "number of components (-parts) must be 2 to 9"));
    // A zero given on purpose has to be refused. It must not be mistaken for an option left out,
    // which would mean that the number is open.
    r.push_back(optionError("no parts", with({"-parts", "0"}), "number of components (-parts) must be 2 to 9"));
    r.push_back(
        optionError("no parts, attached", with({"-parts=0x0"}), "number of components (-parts) must be 2 to 9"));
    r.push_back(optionError("ten parts", with({"-parts", "10"}), "number of components (-parts) must be 2 to 9"));
    r.push_back(optionError("negative parts", with({"-parts", "-2"}), "number of components (-parts) must be 2 to 9"));
    r.push_back(optionError("parts not a number", with({"-parts", "two"}),
                            "invalid value \"two\" for flag -parts: parse error"));
    r.push_back(optionError("KCV method", with({"-kcv-method", "MAC"}),
                            "KCV method (-kcv-method) not supported (should be ECB or CMAC)"));
    r.push_back(
        optionError("parity even", with({"-parity", "even"}), "parity (-parity) not supported (should be odd)"));
    r.push_back(optionError("parity for AES", {kProg, "-key-type", "AES", "-parity", "odd"},
                            "parity (-parity) odd is for DES keys only"));
    r.push_back(optionError("block mode", with({"-block-mode", "XTS", "-output-range", "4"}),
                            "block mode (-block-mode) not supported (should be ECB or CBC)"));
    // These options only say how a MAC is computed, and without a range none is. Ignoring them
    // would leave a user believing that MACs had been checked. They end as plain failures, without
    // the usage text.
    for (const Args& macOnly : {Args{"-block-mode", "cbc"}, Args{"-iv", "0001020304050607"}, Args{"-zero-secret"}}) {
        Args argv = des;
        argv.insert(argv.end(), macOnly.begin(), macOnly.end());
        r.push_back(bad(std::string("without a range: ") + macOnly[0], argv, lines({kA, kB}),
                        "MAC options (-block-mode, -iv, -zero-secret) need -output-range"));
    }
    // 32 bytes is the longest AES key, so a range of 33 fits no component at all and can be
    // refused before the input is read.
    r.push_back(optionError("a range beyond every key", {kProg, "-key-type", "AES", "-output-range", "33"},
                            "MAC options: size exceed length of encrypted output(32)"));
    r.push_back(optionError("a range that is no range", with({"-output-range", "x"}),
                            "MAC options: integer: parsing \"x\": invalid syntax"));
    // In CBC mode the IV must be one cipher block, 8 bytes for DES, and this one is valid hex of
    // 16 bytes. The key type is known from the options, so the fault is found before a component
    // is read.
    r.push_back(
        optionError("a CBC IV of the wrong length",
                    with({"-output-range", "4", "-block-mode", "CBC", "-iv", "000102030405060708090A0B0C0D0E0F"}),
                    "MAC options: cbc: invalid IV length 16, should be 8"));
    return r;
}

// Puts each argument in brackets, so that an empty one, or one with a blank in it, can be
// recognized in the trace of a failed run.
std::string describe(const Args& argv) {
    std::string s;
    for (const char* a : argv) s += std::string(s.empty() ? "" : " ") + "[" + a + "]";
    return s;
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs the program with input that is not a terminal. `chunk` is the size of the pieces in which
// the input is handed over; the default is larger than most inputs here, and ReadsInputInAnyPieces
// uses small ones to cut lines apart.
Result combine(const Args& argv, std::string in, std::size_t chunk = 4096) {
    StringInput input(std::move(in), chunk);
    StringOutput out, err;
    const int status = keysplit::combine::run(argv, input, out, err);
    return {status, std::move(out.text), std::move(err.text)};
}

// Uses EXPECT throughout, so one failing row does not keep the others from running; the trace
// gives its name and arguments.
TEST(CombineProgram, RunsEveryRow) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name + ": " + describe(row.argv));
        const Result r = combine(row.argv, row.in);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// A pipe delivers its bytes in pieces of any size; the lines read are the same.
TEST(CombineProgram, ReadsInputInAnyPieces) {
    const Args argv{kProg, "-key-type", "DES", "-print-key"};
    // Starts with an empty CR-LF line and ends without a newline, so both a pair that can be cut
    // in two and a last line that only the end of input completes are covered.
    const std::string in =
        "\r\n" + lines({kA, "  B Part: D9CDE338A104A789859E76150B543251", "  B KCV : DF9B9A"}) + std::string(kC);
    // The empty line takes 2 bytes and the first component 32. Pieces of 34 bytes therefore end
    // just before its newline, 35 just after it, and 33 one digit early, while pieces of 1
    // separate the CR from its LF.
    for (const std::size_t chunk : {1u, 2u, 3u, 7u, 33u, 34u, 35u}) {
        SCOPED_TRACE(chunk);
        const Result r = combine(argv, in, chunk);
        EXPECT_EQ(r.status, kExitSuccess);
        EXPECT_EQ(r.out, lines({"  A KCV : CAEBAA", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1", "Key KCV : DDA8BA"}) +
                             kTutorialKey);
        EXPECT_EQ(r.err, "");
    }
}

// No message ever shows what was read: only the key, asked for, is printed.
TEST(CombineProgram, NeverShowsAComponent) {
    // Goes through the whole table again, failures included, because a message about bad input is
    // where a component could most easily slip out.
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const Result r = combine(row.argv, row.in);
        for (const std::string_view secret : {kA, kB, kC, kBTypo}) {
            // Looks for three pieces of eight digits from the start, middle and end, not for the
            // whole component, so that a message quoting just a part of a line is caught too.
            // Eight digits are long enough not to match a six-digit KCV.
            for (const std::string_view piece : {secret.substr(0, 8), secret.substr(12, 8), secret.substr(24)}) {
                EXPECT_EQ(r.out.find(piece), std::string::npos) << piece;
                EXPECT_EQ(r.err.find(piece), std::string::npos) << piece;
            }
        }
    }
}

// A MAC under a zero key is the value encrypted under a key everybody knows: a range that
// covers a whole cipher block gives that block of the component or key away, and one a byte
// short leaves 256 guesses that the KCV settles. So whatever its range it is checked but its
// value is not shown, unless -print-key shows the key anyway. The values
// under a zero key are from openssl, e.g. for component A of the AES pair and the tutorial:
//   printf 00112233445566778899AABBCCDDEEFF | xxd -r -p |
//     openssl enc -aes-128-ecb -nopad -K 00000000000000000000000000000000 | xxd -p -> c8a331ff...
//   printf 3B577FB3FD756DDFE62F6B52751580E0 | xxd -r -p |
//     openssl enc -des-ede3 -nopad -K 000000000000000000000000000000000000000000000000 | xxd -p
//   -> 63ec4009f81cbf5f082ea860b579d981 (and 4b730a65... for B, 82092010... for C, 4156b69d... for the key)
TEST(CombineProgram, ZeroKeyMacsAreCheckedNotShown) {
    const std::string aesA = "00112233445566778899AABBCCDDEEFF", aesB = "8A926B4A08CB8FD34A0BDA233E941029";
    const std::string macA = "C8A331FF8EDD3DB175E1545DBEFB760B", macB = "C7E9BBAB4B76A691EAC4EC634C973AD8";
    const std::string macKey = "8C7CCE8C5099A76054555478B8700818";
    // The key's line gives A's MAC on purpose, while the right value is macKey. A's own is
    // correct, and B has none. One input thus covers a match, a mismatch and a value that is
    // merely withheld.
    const std::string aes = lines({"  A Part: " + aesA, "  A MAC : " + macA, "  B Part: " + aesB, "Key MAC : " + macA});
    const std::string hiddenB = "  B MAC : not shown (under a zero key it gives component B away)";
    const std::string tutorial = lines({kA, kB, kC});
    struct Case {
        std::string name;
        Args argv;
        std::string in;
        std::string out;
        std::string err;
    };
    // The ranges select bytes of the ciphertext: "16" and "0,15" are the same bytes, both ends
    // included, and "-8" is the last eight. "4,11" crosses the DES block boundary: for B, 9DB62C8F
    // ends the first block and 34223A4B begins the second, the same digits that open the value in
    // the "-8" case.
    const Case cases[] = {
        {"a whole AES block",
         {kProg, "-key-type", "AES", "-zero-secret", "-output-range", "16"},
         aes,
         lines({"  A MAC : ok", "  A KCV : 53E107", hiddenB, "  B KCV : 5FCA4E", "Key MAC : MISMATCH",
                "Key KCV : B32CFD"}),
         fault("check values do not match: key")},
        {"the key printed",
         {kProg, "-key-type", "AES", "-zero-secret", "-output-range", "0,15", "-print-key"},
         lines({aesA, aesB}),
         lines({"  A MAC : " + macA, "  A KCV : 53E107", "  B MAC : " + macB, "  B KCV : 5FCA4E", "Key MAC : " + macKey,
                "Key KCV : B32CFD", "Key     : 8A8349794C9EE9A4C2927098F249FED6"}),
         ""},
        {"15 bytes of the block",
         {kProg, "-key-type", "AES", "-zero-secret", "-output-range", "15"},
         lines({aesA, aesB}),
         lines({"  A MAC : not shown (under a zero key it gives component A away)", "  A KCV : 53E107", hiddenB,
                "  B KCV : 5FCA4E", "Key MAC : not shown (under a zero key it gives the key away)",
                "Key KCV : B32CFD"}),
         ""},
        {"15 bytes checked",
         {kProg, "-key-type", "AES", "-zero-secret", "-output-range", "15"},
         lines({aesA, "  B Part: " + aesB, "  B MAC : " + macB.substr(0, 30)}),
         lines({"  A MAC : not shown (under a zero key it gives component A away)", "  A KCV : 53E107", "  B MAC : ok",
                "  B KCV : 5FCA4E", "Key MAC : not shown (under a zero key it gives the key away)",
                "Key KCV : B32CFD"}),
         ""},
        {"the second DES block",
         {kProg, "-key-type", "DES", "-zero-secret", "-output-range", "-8"},
         tutorial + lines({"  B MAC : 34223A4B0450562E", "Key MAC : B6E304C846BA67A9"}),
         lines({"  A MAC : not shown (under a zero key it gives component A away)", "  A KCV : CAEBAA", "  B MAC : ok",
                "  B KCV : DF9B9A", "  C MAC : not shown (under a zero key it gives component C away)",
                "  C KCV : 83EBC1", "Key MAC : ok", "Key KCV : DDA8BA"}),
         ""},
        {"8 DES bytes across two blocks",
         {kProg, "-key-type", "DES", "-zero-secret", "-output-range", "4,11"},
         tutorial + lines({"  B MAC : 9DB62C8F34223A4B", "Key MAC : 47101FCAB6E304C8"}),
         lines({"  A MAC : not shown (under a zero key it gives component A away)", "  A KCV : CAEBAA", "  B MAC : ok",
                "  B KCV : DF9B9A", "  C MAC : not shown (under a zero key it gives component C away)",
                "  C KCV : 83EBC1", "Key MAC : ok", "Key KCV : DDA8BA"}),
         ""},
        {"4 DES bytes, the key printed",
         {kProg, "-key-type", "DES", "-zero-secret", "-output-range", "4", "-print-key"},
         tutorial,
         lines({"  A MAC : 63EC4009", "  A KCV : CAEBAA", "  B MAC : 4B730A65", "  B KCV : DF9B9A",
                "  C MAC : 82092010", "  C KCV : 83EBC1", "Key MAC : 4156B69D", "Key KCV : DDA8BA"}) +
             kTutorialKey,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = combine(c.argv, c.in);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The table has no status of its own: a case that expects a message expects failure, and
        // an empty one success.
        EXPECT_EQ(r.status, c.err.empty() ? kExitSuccess : kExitFailure);
    }

    // At a terminal the MAC is not shown either, and the one the form gives is typed unseen.
    StringInput typed(lines({aesA, macA, "", aesB, "", "", "", ""}), 4096, true);
    StringOutput out, err;
    // The typed lines answer the prompts in this order: component A, its MAC, its KCV skipped;
    // component B, its MAC and KCV skipped; then the key's MAC and KCV skipped.
    const Args argv{kProg, "-key-type", "AES", "-zero-secret", "-output-range", "16", "-parts", "2"};
    EXPECT_EQ(keysplit::combine::run(argv, typed, out, err), kExitSuccess) << err.text;
    EXPECT_EQ(out.text, lines({"  A MAC : ok", "  A KCV : 53E107", hiddenB, "  B KCV : 5FCA4E",
                               "Key MAC : not shown (under a zero key it gives the key away)", "Key KCV : B32CFD"}));
    // The echo has to be off for the expected MAC as well. Under a zero key a correct MAC is as
    // good as the component, so showing it while it is typed would undo the withholding.
    EXPECT_NE(typed.terminalText.find("MAC of component A: not shown (under a zero key it gives component A away)\n"
                                      "KCV of component A: 53E107\n<echo off>Expected MAC of component A"),
              std::string::npos)
        << typed.terminalText;
    // This includes macA, which the user typed and the program confirmed.
    for (const std::string& mac : {macA, macB, macKey}) EXPECT_EQ(typed.terminalText.find(mac), std::string::npos);
}

// keysplit's report, with check values, piped into keysplit-combine with the same MAC
// options: every line is "ok". With one digit of one part changed, that part and the key
// mismatch, and the run fails naming them.
struct Split {
    std::string keyType;
    std::string key;
    std::string parity;  // "" or "odd"
};

// Text that linesOf() does not accept gives an empty vector. The callers require an exact number
// of lines next, so such a report fails there and is not indexed.
std::vector<std::string> splitLines(std::string_view text) {
    const auto l = keysplit_test::linesOf(text);
    return l ? std::vector<std::string>(l->begin(), l->end()) : std::vector<std::string>{};
}

TEST(CombineProgram, ChecksKeysplitReportsEndToEnd) {
    // DES keys with odd parity in every byte, so that -parity odd forms them exactly.
    const std::vector<Split> keys = {
        {"AES", "000102030405060708090A0B0C0D0E0F", ""},
        {"aes", "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F", ""},
        {"DES", "133457799BBCDFF1", ""},
        {"DES", "0123456789ABCDEFFEDCBA9876543210", "odd"},
        {"des", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", ""},
        {"DES", "0123456789ABCDEFFEDCBA987654321089ABCDEF01234567", "odd"},
    };
    // The empty entry leaves the option out, so the defaults of the two programs have to agree
    // with each other as well.
    const std::vector<std::string> kcvMethods = {"", "ECB", "CMAC"};
    std::size_t round = 0;
    for (const Split& split : keys) {
        for (const std::string mode : {"ECB", "CBC", "CBC with IV"}) {
            for (const std::string parts : {"2", "3"}) {
                for (const std::string range : {"4", "-3", "2,7"}) {
                    // Runs through 6 keys, 3 modes, 2 numbers of parts and 3 ranges, 108 rounds in
                    // all. The zero secret on odd rounds and the KCV method in turn are varied by
                    // the round number, which avoids two more nested loops.
                    const bool zeroSecret = round % 2 == 1;
                    const std::string& method = kcvMethods[round % 3];
                    ++round;
                    // The IV has to be as long as the cipher's block, 8 bytes for DES and 16 for
                    // AES. Both spellings of DES are tested because the key list uses them both.
                    const std::string iv = mode == "CBC with IV" ? (split.keyType == "DES" || split.keyType == "des"
                                                                        ? "0102030405060708"
                                                                        : "0F0E0D0C0B0A09080706050403020100")
                                                                 : "";
                    // One list of options goes to both programs, since a MAC can be confirmed only
                    // if it is computed the same way on both sides. The pointers refer to strings
                    // of the enclosing loops, which outlive both runs.
                    Args mac{"-block-mode", mode == "ECB" ? "ECB" : "cbc", "-output-range", range.c_str()};
                    if (!iv.empty()) mac.insert(mac.end(), {"-iv", iv.c_str()});
                    if (zeroSecret) mac.push_back("-zero-secret");
                    if (!method.empty()) mac.insert(mac.end(), {"-kcv-method", method.c_str()});
                    if (!split.parity.empty()) mac.insert(mac.end(), {"-parity", split.parity.c_str()});

                    Args splitArgs{
                        "keysplit",    "-input", split.key.c_str(), "-key-type", split.keyType.c_str(), "-parts",
                        parts.c_str(), "-kcv"};
                    splitArgs.insert(splitArgs.end(), mac.begin(), mac.end());
                    // -print-key is needed for more than the last line: with a zero secret the MAC
                    // values would otherwise be withheld, and a confirmed one would then read ":
                    // ok" with a single blank, which the check for "  ok" below does not accept.
                    Args combineArgs{kProg, "-key-type", split.keyType.c_str(), "-parts", parts.c_str(), "-print-key"};
                    combineArgs.insert(combineArgs.end(), mac.begin(), mac.end());
                    SCOPED_TRACE(describe(splitArgs));

                    StringInput none;
                    StringOutput report, splitErr;
                    ASSERT_EQ(keysplit::split::run(splitArgs, none, report, splitErr), kExitSuccess)
                        << report.text << splitErr.text;

                    const Result r = combine(combineArgs, report.text);
                    EXPECT_EQ(r.status, kExitSuccess) << r.err;
                    EXPECT_EQ(r.err, "");
                    const auto out = splitLines(r.out);
                    const std::size_t n = parts == "3" ? 3 : 2;
                    // A MAC and a KCV for each component and for the key, and the key itself: with
                    // three parts 2 * 3 + 3 = 9 lines. The loop that follows leaves out the last
                    // one, which has no mark.
                    ASSERT_EQ(out.size(), 2 * n + 3) << r.out;
                    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_TRUE(out[i].ends_with("  ok")) << out[i];
                    // Some keys in the list are given to a program that prints upper-case hex;
                    // converting to bytes and back compares the key in one spelling.
                    EXPECT_EQ(out.back(), "Key     : " + keysplit_test::toHex(keysplit_test::fromHex(split.key)));

                    // One digit of one part changed, the parity kept: bits 1 and 0 of its first byte.
                    const std::size_t victim = round % n;
                    const std::string label = std::string("  ") + static_cast<char>('A' + victim) + " Part: ";
                    std::string tampered = report.text;
                    const std::size_t at = tampered.find(label);
                    ASSERT_NE(at, std::string::npos);
                    // The label is followed by the first byte's two digits; + 1 picks the second,
                    // which holds the low four bits.
                    char& digit = tampered[at + label.size() + 1];
                    // XOR with 3 turns two bits over, for example 4 (0100) into 7 (0111). An even
                    // number of changes keeps the parity, without which -parity odd would refuse
                    // the part before any comparison. Bit 1 is needed because DES ignores bit 0,
                    // and the KCV would not change.
                    digit = "0123456789ABCDEF"[std::string_view("0123456789ABCDEF").find(digit) ^ 3];
                    const Result t = combine(combineArgs, tampered);
                    EXPECT_EQ(t.status, kExitFailure);
                    EXPECT_EQ(t.err, fault(std::string("check values do not match: ") +
                                           static_cast<char>('A' + victim) + ", key; the key is not printed"));
                    const auto tamperedOut = splitLines(t.out);
                    // One line fewer than in the good run, since the key is withheld after a
                    // mismatch.
                    ASSERT_EQ(tamperedOut.size(), 2 * n + 2) << t.out;
                    // A KCV covers every byte; a MAC only the bytes its range cuts from the
                    // ciphertext, which in ECB mode may lie in blocks the change did not reach.
                    for (const auto& line : tamperedOut) {
                        // A component's line has its letter at index 2, after two blanks. The
                        // key's lines start in the first column and are recognized by their first
                        // word. A change in one part changes the key too, so both may mismatch.
                        const bool victimLine = line[2] == 'A' + static_cast<char>(victim) || line.starts_with("Key");
                        const bool mismatch = line.find("  MISMATCH (expected ") != std::string::npos;
                        if (!victimLine) {
                            EXPECT_TRUE(line.ends_with("  ok")) << line;
                        } else if (line.substr(4, 3) == "KCV") {
                            EXPECT_TRUE(mismatch) << line;
                        }
                    }
                }
            }
        }
    }
}

// At a terminal: each component asked for with the echo off, its KCV shown on the terminal
// at once, then its expected KCV asked for (Enter skips it); then the key's.
TEST(CombineProgram, AsksAtTheTerminal) {
    // The answers in order: A with a matching KCV, B with its KCV skipped, C with a KCV whose last
    // digit is wrong, "n" to keep C as entered, and the key's KCV in mixed case, which must still
    // match.
    const std::string typed =
        std::string(kA) + "\nCAEBAA\n" + std::string(kB) + "\n\n" + std::string(kC) + "\n83EBC0\nn\nddA8ba\n";
    StringInput terminal(typed, 4096, true);
    StringOutput out, err;
    const Args argv{kProg, "-key-type", "DES", "-parts", "3", "-print-key"};
    EXPECT_EQ(keysplit::combine::run(argv, terminal, out, err), kExitFailure);
    // The key's KCV is confirmed here although C's is not: the form was misread, not the
    // component. A single mismatch is still enough to fail the run and to withhold the key.
    EXPECT_EQ(out.text, lines({"  A KCV : CAEBAA  ok", "  B KCV : DF9B9A",
                               "  C KCV : 83EBC1  MISMATCH (expected 83EBC0)", "Key KCV : DDA8BA  ok"}));
    EXPECT_EQ(err.text, fault("check values do not match: C; the key is not printed"));

    // In this order on the terminal, whatever else ask() shows around them.
    const std::string_view shown = terminal.terminalText;
    std::size_t at = 0;
    // Each text is searched for from the end of the one before, so the loop proves the order and
    // allows other text in between. The echo marks show that it goes off before a component's
    // prompt and on again before its KCV is shown.
    for (const std::string_view expected :
         {"<echo off>", "Enter component A: ", "<echo on>", "KCV of component A: CAEBAA\n",
          "Expected KCV of component A (Enter to skip): ", "<echo off>", "Enter component B: ", "<echo on>",
          "KCV of component B: DF9B9A\n", "Expected KCV of component B (Enter to skip): ", "<echo off>",
          "Enter component C: ", "<echo on>", "KCV of component C: 83EBC1\n",
          "Expected KCV of component C (Enter to skip): ", "The KCV of component C does not match the form.\n",
          "Enter component C again? [y/N]: ", "KCV of the key: DDA8BA\n",
          "Expected KCV of the key (Enter to skip): "}) {
        const std::size_t found = shown.find(expected, at);
        ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << expected << "\nin: " << shown;
        at = found + expected.size();
    }
    for (const std::string_view secret : {kA, kB, kC}) {
        EXPECT_EQ(shown.find(secret), std::string_view::npos);
        EXPECT_EQ(out.text.find(secret), std::string::npos);
    }
}

// Each case is one conversation: the typed lines are the answers, an empty one skipping an
// expected value. If the program asked one question more or fewer, the later answers would go to
// the wrong prompts and the result would change.
TEST(CombineProgram, AsksForMacsAtTheTerminalAndStopsAtAFault) {
    struct Case {
        std::string name;
        Args argv;
        std::string typed;
        std::string out;
        std::string err;
        int status;
    };
    const Args des{kProg, "-key-type", "DES", "-parts", "2"};
    // The conversations that run to the end use all three tutorial components, so that they can
    // expect the tutorial's KCVs; those that stop early need only two.
    const Args des3{kProg, "-key-type", "DES", "-parts", "3"};
    const std::string a(kA), b(kB), cc(kC), bTypo(kBTypo);
    const std::string bBadDigit = "D9CDE338A104A789859E76150B54325G";
    // Three entries are allowed per question, whatever is wrong with each: "0", "two" and an empty
    // line use them up for the number of components. What was already accepted stays in the
    // output, so A's KCV is printed when B is refused three times, but not when A's own expected
    // KCV is.
    const std::vector<Case> cases = {
        {"the number of components asked for",
         {kProg, "-key-type", "AES", "-print-key"},
         "2\n00112233445566778899AABBCCDDEEFF\n53E107\n8A926B4A08CB8FD34A0BDA233E941029\n\nB32CFD\n",
         lines({"  A KCV : 53E107  ok", "  B KCV : 5FCA4E", "Key KCV : B32CFD  ok",
                "Key     : 8A8349794C9EE9A4C2927098F249FED6"}),
         "",
         kExitSuccess},
        {"a number out of range, then one in range",
         {kProg, "-key-type", "DES"},
         "1\n 10\n 3 \n" + a + "\n\n" + b + "\n\n" + cc + "\n\nDDA8BA\n",
         kTutorialKcvs.substr(0, kTutorialKcvs.size() - 1) + "  ok\n",
         "",
         kExitSuccess},
        {"three numbers refused",
         {kProg, "-key-type", "DES"},
         "0\ntwo\n\n" + a + "\n",
         "",
         fault("the number of components must be 2 to 9"),
         kExitFailure},
        {"the input ends before the number",
         {kProg, "-key-type", "DES"},
         "",
         "",
         fault("input ended before the number of components"),
         kExitFailure},
        {"MACs asked for too",
         {kProg, "-key-type", "AES", "-kcv-method", "ECB", "-output-range", "4", "-parts", "2"},
         "00000000000000000000000000000000\n\n\n000102030405060708090A0B0C0D0E0F\n0A940BB5\nC6A13B\n0A940BB5\n\n",
         lines({"  A MAC : 66E94BD4", "  A KCV : 66E94B", "  B MAC : 0A940BB5  ok", "  B KCV : C6A13B  ok",
                "Key MAC : 0A940BB5  ok", "Key KCV : C6A13B"}),
         "",
         kExitSuccess},
        {"the input ends", des, a + "\n\n", lines({"  A KCV : CAEBAA"}), fault("input ended before component B"),
         kExitFailure},
        // A component that cannot be used is asked for again; the third refusal ends the run.
        {"a typing error, then the component", des3,
         a + "\n\n" + bBadDigit + "\n" + b + " \n" + b + "\n\n" + cc + "\n\n\n", kTutorialKcvs, "", kExitSuccess},
        {"three typing errors", des, a + "\n\n" + bBadDigit + "\n" + bBadDigit + "\n0123\n" + b + "\n",
         lines({"  A KCV : CAEBAA"}),
         fault("component B is 2 bytes; a DES key is 8, 16 or 24 bytes; 3 entries refused"), kExitFailure},
        {"lengths, then the component", des3,
         "0123456789ABCDEF01\n" + a + "\n\n0123456789ABCDEF\n" + b + "\n\n" + cc + "\n\n\n", kTutorialKcvs, "",
         kExitSuccess},
        {"a bad expected KCV, asked for again", des3, a + "\nCAEB\nCAEBAA00\nCAEBAA\n" + b + "\n\n" + cc + "\n\n\n",
         lines({"  A KCV : CAEBAA  ok", "  B KCV : DF9B9A", "  C KCV : 83EBC1", "Key KCV : DDA8BA"}), "", kExitSuccess},
        {"three bad expected KCVs", des, a + "\nCAEB\nX\nCAEBAA00\n", "",
         fault("expected KCV of component A is not 6 hex digits"), kExitFailure},
        {"a parity error, then the component",
         {kProg, "-key-type", "DES", "-parity", "odd", "-parts", "3"},
         "3B577FB3FD756DDFE62F6B52751580E1\n" + a + "\n\n" + b + "\n\n" + cc + "\n\n\n",
         kTutorialKcvs,
         "",
         kExitSuccess},
        {"three parity errors",
         {kProg, "-key-type", "DES", "-parity", "odd", "-parts", "2"},
         "0123456789ABCDEE\n0123456789ABCDEE\n0123456789ABCDEE\n",
         "",
         fault("component A: byte 8 does not have odd parity; 3 entries refused"),
         kExitFailure},
        // A KCV that does not match the form: the component may be entered again.
        {"a mismatch, entered again", des3,
         a + "\nCAEBAA\n" + bTypo + "\nDF9B9A\ny\n" + b + "\nDF9B9A\n" + cc + "\n\nDDA8BA\n",
         lines({"  A KCV : CAEBAA  ok", "  B KCV : DF9B9A  ok", "  C KCV : 83EBC1", "Key KCV : DDA8BA  ok"}), "",
         kExitSuccess},
        {"a mismatch kept", des3, a + "\n\n" + bTypo + "\nDF9B9A\nn\n" + cc + "\n\n\n",
         lines({"  A KCV : CAEBAA", "  B KCV : 455482  MISMATCH (expected DF9B9A)", "  C KCV : 83EBC1",
                "Key KCV : CE9BD7"}),
         fault("check values do not match: B"), kExitFailure},
        {"a mismatch three times", des3,
         a + "\n\n" + bTypo + "\nDF9B9A\nyes\n" + bTypo + "\nDF9B9A\nY\n" + bTypo + "\nDF9B9A\n" + cc + "\n\n\n",
         lines({"  A KCV : CAEBAA", "  B KCV : 455482  MISMATCH (expected DF9B9A)", "  C KCV : 83EBC1",
                "Key KCV : CE9BD7"}),
         fault("check values do not match: B"), kExitFailure},
        {"a MAC mismatch kept",
         {kProg, "-key-type", "AES", "-kcv-method", "ECB", "-output-range", "4", "-parts", "2"},
         "00000000000000000000000000000000\n\n\n000102030405060708090A0B0C0D0E0F\n0A940BB6\n\nno\n\n\n",
         lines({"  A MAC : 66E94BD4", "  A KCV : 66E94B", "  B MAC : 0A940BB5  MISMATCH (expected 0A940BB6)",
                "  B KCV : C6A13B", "Key MAC : 0A940BB5", "Key KCV : C6A13B"}),
         fault("check values do not match: B"),
         kExitFailure},
        // What an HSM refuses ends the run at once. The AES components' CMAC KCVs:
        //   printf %032d 0 | xxd -r -p | openssl mac -cipher AES-128-CBC -macopt hexkey:K -in /dev/stdin CMAC
        //   K=0001...0E0F -> BE7ED6...   K=0F0E...0100 -> 2CDB45...   K=0F0F...0F0F -> 3CB7D7...
        {"an equal component", des3, a + "\n\n" + a + "\n" + cc + "\n", lines({"  A KCV : CAEBAA"}),
         fault("components A and B are equal"), kExitFailure},
        {"a key of zeros",
         {kProg, "-key-type", "AES", "-parts", "3", "-print-key"},
         "000102030405060708090A0B0C0D0E0F\n\n0F0E0D0C0B0A09080706050403020100\n\n"
         "0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F\n\n",
         lines({"  A KCV : BE7ED6", "  B KCV : 2CDB45", "  C KCV : 3CB7D7"}),
         fault("the formed key is all zero; an HSM refuses it"),
         kExitFailure},
    };
    // In "a mismatch three times" the answers "yes" and "Y" lead to two more tries, and after the
    // third mismatch C follows at once: the question is not put again, and the last entry is kept
    // as it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StringInput terminal(c.typed, 4096, true);
        StringOutput out, err;
        EXPECT_EQ(keysplit::combine::run(c.argv, terminal, out, err), c.status);
        EXPECT_EQ(out.text, c.out);
        EXPECT_EQ(err.text, c.err);
    }
}

// What the terminal shows around a refused entry and a mismatch: the fault, by column, byte
// or length, and the question again; never what was typed.
TEST(CombineProgram, SaysWhyAnEntryIsRefusedWithoutShowingIt) {
    const std::string typo = "D9CDE338A1O4A789859E76150B543251";
    // A with its KCV skipped; B with a letter O in it, refused; B with a wrong last digit, which
    // is valid hex but does not match the form's KCV; "y" to enter it again; then the right B,
    // with its KCV and the key's skipped.
    const std::string typed =
        std::string(kA) + "\n\n" + typo + "\n" + std::string(kBTypo) + "\nDF9B9A\ny\n" + std::string(kB) + "\n\n\n";
    StringInput terminal(typed, 4096, true);
    StringOutput out, err;
    const Args argv{kProg, "-key-type", "DES", "-parts", "2"};
    // The run succeeds because entering B again replaces both the component and the expected KCV
    // that did not match; nothing of the discarded entry may count at the end.
    EXPECT_EQ(keysplit::combine::run(argv, terminal, out, err), kExitSuccess) << err.text;
    const std::string_view shown = terminal.terminalText;
    std::size_t at = 0;
    // The refusal has to name the column and repeat the prompt with the echo off once more. The
    // KCV 455482 shown next is that of the mistyped component, which is how the user learns that
    // the entry was wrong.
    for (const std::string_view expected :
         {"Enter component B: ", "<echo on>", "component B: column 11 is not a hex digit; enter component B again\n",
          "<echo off>", "Enter component B: ", "<echo on>", "KCV of component B: 455482\n",
          "Expected KCV of component B (Enter to skip): ", "The KCV of component B does not match the form.\n",
          "Enter component B again? [y/N]: ", "<echo off>", "Enter component B: ", "<echo on>",
          "KCV of component B: DF9B9A\n"}) {
        const std::size_t found = shown.find(expected, at);
        ASSERT_NE(found, std::string_view::npos) << "missing or out of order: " << expected << "\nin: " << shown;
        at = found + expected.size();
    }
    for (const std::string_view secret : {kA, kB, kBTypo, std::string_view(typo)})
        EXPECT_EQ(shown.find(secret), std::string_view::npos) << secret;
}

// Files named as operands, read in order as one input: each custodian's form, "-" for
// standard input. Messages name the file.
TEST(CombineProgram, ReadsTheFilesNamedInOrder) {
    // A writable array and not a pointer to a literal, because mkdtemp() replaces the six X's in
    // place with the name it has made.
    char dirTemplate[] = "/tmp/combine_files_XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    // Uses EXPECT and not ASSERT for a failed open, since ASSERT returns without a value and this
    // lambda returns the path. The path is returned even then, and the run that reads it fails
    // with the file's name.
    const auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        return path;
    };
    const auto form = [](char letter, std::string_view component, std::string_view keyKcv) {
        return lines({std::string("# Component ") + letter + " of 3", "#",
                      std::string("  ") + letter + " Part: " + std::string(component),
                      "Key KCV : " + std::string(keyKcv), "# Name:"});
    };
    const std::string a = write("A.txt", form('A', "3B57 7FB3 FD75 6DDF E62F 6B52 7515 80E0", "DDA8BA"));
    const std::string b = write("B.txt", form('B', kB, "DDA8BA"));
    const std::string c = write("C.txt", form('C', kC, "DDA8BA"));
    const std::string cOther = write("C2.txt", form('C', kC, "DDA8BB"));
    const std::string bBad = write("B2.txt", lines({"# B", "  B Part: D9CDE338A1O4A789859E76150B543251"}));
    const std::string missing = dir + "/none.txt";
    const std::string keyOk = kTutorialKcvs.substr(0, kTutorialKcvs.size() - 1) + "  ok\n";

    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::string in;
        bool terminal;
        std::string out;
        std::string err;
        int status;
    };
    // Lines are numbered from 1 in each file and the file is named beside them, since a position
    // in the joined input would mean nothing to the user. A file name with control characters is
    // quoted and escaped, so that the message cannot send commands to the terminal.
    const std::vector<Case> cases = {
        {"three forms", {a, b, c}, "", false, keyOk, "", kExitSuccess},
        {"three forms at a terminal: nothing is asked", {a, b, c}, "", true, keyOk, "", kExitSuccess},
        {"standard input among them", {a, "-", c}, form('B', kB, "DDA8BA"), false, keyOk, "", kExitSuccess},
        {"a component on standard input named by its line",
         {a, "-"},
         lines({"", "0123"}),
         false,
         "",
         fault("standard input line 2: component B is 2 bytes; a DES key is 8, 16 or 24 bytes"),
         kExitFailure},
        {"a fault named by its file",
         {a, bBad, c},
         "",
         false,
         "",
         fault(bBad + " line 2: component B: column 21 is not a hex digit"),
         kExitFailure},
        {"forms whose key KCVs differ",
         {a, b, cOther},
         "",
         false,
         "",
         fault(cOther + " line 4: Key KCV differs from the one on " + a + " line 4"),
         kExitFailure},
        {"a form given twice",
         {a, a},
         "",
         false,
         "",
         fault(a + " line 3: component A given twice (first on " + a + " line 3)"),
         kExitFailure},
        {"forms out of order",
         {b, a},
         "",
         false,
         "",
         fault(b + " line 3: Part line of B, but the next component is A"),
         kExitFailure},
        {"a missing file",
         {a, missing, c},
         "",
         false,
         "",
         fault(missing + ": No such file or directory"),
         kExitFailure},
        {"a directory", {a, dir}, "", false, "", fault(dir + ": Is a directory"), kExitFailure},
        {"a name with control characters, quoted",
         {a, dir + "/B\x1b]0;x\a.txt"},
         "",
         false,
         "",
         fault("\"" + dir + "/B\\x1b]0;x\\a.txt\": No such file or directory"),
         kExitFailure},
        {"too few", {a, b}, "", false, "", fault("2 components read, but -parts is 3"), kExitFailure},
        {"standard input at a terminal",
         {a, "-"},
         "",
         true,
         "",
         fault("standard input is a terminal: components are typed there without file operands"),
         kExitFailure},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The "--" ends the options, so what follows is taken as file operands, the single "-" for
        // standard input included. -parts is fixed at 3, which is what the case with two files
        // runs into.
        Args argv{kProg, "-key-type", "DES", "-parts", "3", "--"};
        for (const std::string& f : tc.files) argv.push_back(f.c_str());
        StringInput in(tc.in, 4096, tc.terminal);
        StringOutput out, err;
        EXPECT_EQ(keysplit::combine::run(argv, in, out, err), tc.status);
        EXPECT_EQ(out.text, tc.out);
        EXPECT_EQ(err.text, tc.err);
        // File operands turn the prompts off, even when standard input is a terminal.
        EXPECT_EQ(in.terminalText, "");
    }
    // The files go first because rmdir() removes only an empty directory.
    for (const std::string& f : {a, b, c, cOther, bBad}) std::remove(f.c_str());
    rmdir(dir.c_str());
}

// An Output that fails every write, as a full disk does.
class FullOutput final : public keysplit::tool::Output {
public:
    // Accepts nothing and reports the error as a value, in the way the program's real output would
    // pass on the system's message.
    std::expected<void, std::string> write(std::string_view) override {
        return std::unexpected(std::string("No space left on device"));
    }
};

// The input is the good tutorial, so the failed write is the only thing that can go wrong. The
// error must reach the exit status and be reported once, on the stream that still works; otherwise
// a script would take missing output for success.
TEST(CombineProgram, ReportsAWriteErrorOnStandardError) {
    StringInput in(kTutorial);
    FullOutput out;
    StringOutput err;
    EXPECT_EQ(keysplit::combine::run(Args{kProg, "-key-type", "DES"}, in, out, err), kExitFailure);
    EXPECT_EQ(err.text, "keysplit-combine: write error: No space left on device\n");
}

}  // namespace

TEST(CombineProgram, FormsTheKeyFromTheFormsKeysplitWrites) {
    struct Ceremony {
        // Two positions are read by index below: [1] is the number of bytes to generate and [3]
        // the key type. New options therefore belong after the first four entries.
        std::vector<const char*> split;    // after -generate N -forms DIR
        // Holds the options that affect KCVs, MACs and parity, repeated from the list for
        // keysplit. If the two differed, the values on the forms would not match those computed
        // from them.
        std::vector<const char*> combine;  // the same check-value options
        const char* parts;
    };
    // The longest parts go on in a second line of their forms; odd parity is kept by the
    // formed key only with three parts.
    const std::vector<Ceremony> ceremonies = {
        {{"-generate", "32", "-key-type", "AES", "-parts", "3"}, {"-key-type", "AES"}, "3"},
        {{"-generate", "16", "-key-type", "DES", "-parts", "3", "-parity", "odd", "-output-range", "4"},
         {"-key-type", "DES", "-parity", "odd", "-output-range", "4"},
         "3"},
        {{"-generate", "24", "-key-type", "DES", "-parts", "2", "-kcv-method", "CMAC"},
         {"-key-type", "DES", "-kcv-method", "CMAC"},
         "2"},
    };
    for (const Ceremony& ceremony : ceremonies) {
        SCOPED_TRACE(std::string(ceremony.split[1]) + " " + ceremony.split[3]);
        char dirTemplate[] = "/tmp/combine_forms_XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        const std::string dir = dirTemplate;
        Args split{"keysplit"};
        split.insert(split.end(), ceremony.split.begin(), ceremony.split.end());
        split.insert(split.end(), {"-forms", dir.c_str()});
        StringInput noInput("");
        StringOutput report, splitErr;
        ASSERT_EQ(keysplit::split::run(split, noInput, report, splitErr), kExitSuccess) << splitErr.text;
        const auto kcvAt = report.text.find("Key KCV : ");
        ASSERT_NE(kcvAt, std::string::npos) << report.text;
        // The label takes ten characters and the KCV six digits. The key is random, so its KCV has
        // to come from keysplit's own report; it is the only link between the two runs that the
        // test can compare.
        const std::string keyKcv = report.text.substr(kcvAt + 10, 6);

        std::vector<std::string> files;
        std::string concatenated;
        // The forms are named after their component's letter: A.txt, B.txt and so on. Their
        // contents are also joined in that order, because components are accepted only in the
        // order of their letters.
        for (int i = 0; i < std::atoi(ceremony.parts); ++i) {
            files.push_back(dir + "/" + static_cast<char>('A' + i) + ".txt");
            concatenated += keysplit_test::contentOf(files.back());
        }
        // The same forms are read both ways, first as operands and then joined on standard input,
        // and the results must agree. In the first pass standard input is empty, so the components
        // can come only from the files.
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "forms on standard input" : "forms as files");
            Args combine{kProg, "-parts", ceremony.parts};
            combine.insert(combine.end(), ceremony.combine.begin(), ceremony.combine.end());
            if (!piped)
                for (const std::string& f : files) combine.push_back(f.c_str());
            StringInput in(piped ? concatenated : "");
            StringOutput out, err;
            EXPECT_EQ(keysplit::combine::run(combine, in, out, err), kExitSuccess) << err.text;
            // An AES key's forms give its ECB KCV too, and the KCV by CMAC beside it says so.
            const std::string method = std::string_view(ceremony.split[3]) == "AES" ? " (CMAC)" : "";
            // For AES the method's name stands between the value and its mark. Requiring "ok"
            // shows that the expected value from the forms was found and compared, not just that
            // the same KCV was computed.
            EXPECT_NE(out.text.find("Key KCV : " + keyKcv + method + "  ok\n"), std::string::npos) << out.text;
            EXPECT_EQ(out.text.find("MISMATCH"), std::string::npos) << out.text;
        }
        // Removes only the forms by name. If keysplit had left something else in the directory,
        // rmdir() would not remove it; its result is not checked, so that would not fail the test.
        for (const std::string& f : files) std::remove(f.c_str());
        rmdir(dir.c_str());
    }
}
