// A ceremony without a clear key, run in-process as users meet it: a key drawn by the
// program (-generate), reports of KCVs only, and one form per component (-forms) with
// nothing of any component on standard output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/parity.hpp"
#include "programs/keysplit/forms.hpp"
#include "programs/keysplit/run.hpp"
#include "support/form.hpp"
#include "support/hex.hpp"
#include "support/kcv.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "support/temp_files.hpp"
#include "tool/exit_status.hpp"

namespace {

namespace fs = std::filesystem;
using keysplit::KcvMethod;
using keysplit::KeyType;
using keysplit::tool::kExitFailure;
using keysplit::tool::kExitSuccess;
using keysplit_test::Bytes;
using Args = std::vector<std::string>;

constexpr const char* kProg = "./keysplit";

using ScratchDir = keysplit_test::TempDir;
using keysplit_test::contentOf;
using keysplit_test::namesIn;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the program; "DIR" in an argument stands for `dir`.
Outcome runProgram(Args args, const std::string& dir = {}, std::string stdinText = {}) {
    std::vector<const char*> argv{kProg};
    for (auto& a : args) {
        keysplit_test::replaceAll(a, "DIR", dir);
        argv.push_back(a.c_str());
    }
    keysplit_test::StringInput in(std::move(stdinText));
    keysplit_test::StringOutput out, err;
    const int status = keysplit::split::run(argv, in, out, err);
    return {status, std::move(out.text), std::move(err.text)};
}

std::string describe(const Args& args) {
    std::string s;
    for (const auto& a : args) s += " [" + a + "]";
    return s;
}

std::string hexOf(const Bytes& bytes) {
    return keysplit_test::toHex(bytes);
}

Bytes xorOf(const std::vector<Bytes>& parts) {
    Bytes sum(parts.at(0).size());
    for (const auto& part : parts)
        for (std::size_t i = 0; i < sum.size() && i < part.size(); ++i) sum[i] ^= part[i];
    return sum;
}

// What a successful run printed and wrote, read back.
struct Ceremony {
    keysplit_test::Report report;
    std::vector<keysplit_test::Form> forms;  // empty without -forms
    std::vector<Bytes> parts;                // from the report or from the forms
};

// Reads a successful run's report and its forms, checks that each form agrees with the report
// and that standard output holds no component, and returns it all.
std::optional<Ceremony> readCeremony(const Outcome& run, bool withForms) {
    EXPECT_EQ(run.status, kExitSuccess) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = keysplit_test::linesOf(run.out);
    if (!lines) {
        ADD_FAILURE() << "standard output does not end with a line feed: " << run.out;
        return std::nullopt;
    }
    auto report = keysplit_test::parseReport(*lines);
    if (!report) {
        ADD_FAILURE() << report.error() << "\n" << run.out;
        return std::nullopt;
    }
    Ceremony c{*report, {}, report->parts};
    if (!withForms) return c;
    EXPECT_TRUE(report->parts.empty());
    c.parts.clear();
    for (std::size_t i = 0; i < report->forms.size(); ++i) {
        const std::string& path = report->forms[i];
        SCOPED_TRACE(path);
        EXPECT_EQ(fs::path(path).filename(), std::string(1, static_cast<char>('A' + i)) + ".txt");
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const auto form = keysplit_test::parseForm(contentOf(path));
        if (!form) {
            ADD_FAILURE() << form.error() << "\n" << contentOf(path);
            return std::nullopt;
        }
        EXPECT_LE(form->widest, 80u);
        EXPECT_EQ(form->letter, 'A' + static_cast<char>(i));
        EXPECT_EQ(hexOf(form->mac), hexOf(report->partMacs[i]));
        EXPECT_EQ(hexOf(form->kcv), hexOf(report->partKcvs.at(i)));
        EXPECT_EQ(hexOf(form->keyKcv), hexOf(report->keyKcv.value()));
        // Standard output holds none of this component, whole or in its groups.
        const std::string hex = hexOf(form->part);
        EXPECT_EQ(run.out.find(hex), std::string::npos);
        EXPECT_EQ(run.out.find(hex.substr(0, 4) + " " + hex.substr(4, 4)), std::string::npos);
        c.parts.push_back(form->part);
        c.forms.push_back(*form);
    }
    return c;
}

// The key the parts form: their XOR, with odd parity for a drawn DES key (drawn keys have it,
// and two odd-parity parts XOR to even parity, which the HSM adjusts).
Bytes formedKey(const std::vector<Bytes>& parts, bool drawnDes) {
    Bytes key = xorOf(parts);
    if (drawnDes) keysplit::setOddParity(key);
    return key;
}

// ---------------------------------------------------------------------------------------

// A new double-length DES key made and delivered with nobody seeing it: forms only.
TEST(ProgramForms, DrawnKeyDeliveredInForms) {
    ScratchDir dir;
    const Args args{"-generate", "16",  "-key-type", "DES", "-parts",        "3", "-kcv",
                    "-parity",   "odd", "-forms",    "DIR", "-output-range", "4"};
    const Outcome run = runProgram(args, dir.path());
    const auto c = readCeremony(run, true);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->forms.size(), 3u);
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
    EXPECT_EQ(c->report.forms,
              (std::vector<std::string>{dir.path() + "/A.txt", dir.path() + "/B.txt", dir.path() + "/C.txt"}));
    for (const auto& part : c->parts) EXPECT_TRUE(keysplit::hasOddParity(part));

    // Three odd-parity parts XOR to the drawn key exactly, odd parity included: its MAC and
    // KCV are the report's, and the KCV every form carries.
    const Bytes key = xorOf(c->parts);
    EXPECT_TRUE(keysplit::hasOddParity(key));
    EXPECT_EQ(run.out.find(hexOf(key)), std::string::npos);
    keysplit_test::Report fromForms = c->report;
    fromForms.parts = c->parts;
    EXPECT_EQ(keysplit_test::checkSplit(fromForms, key, {"DES", "ECB"}, 0), "");
    EXPECT_EQ(keysplit_test::checkKcvs(fromForms, key, KeyType::des, KcvMethod::ecb), "");
    EXPECT_EQ(fromForms.keyMac.size(), 4u);

    // Again into the same directory: refused, and the first forms stay as they were.
    std::vector<std::string> before;
    for (const auto& path : c->report.forms) before.push_back(contentOf(path));
    const Outcome again = runProgram(args, dir.path());
    EXPECT_EQ(again.status, kExitFailure);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "keysplit: cannot write form " + dir.path() +
                             "/A.txt: File exists (an interrupted run may have left it)\n");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"A.txt", "B.txt", "C.txt"}));
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(contentOf(c->report.forms[i]), before[i]);
}

// Every successful shape: KCV-only reports, forms with or without MACs, drawn keys of every
// length, keys given or drawn; the parts always form the key, and every check value is its own.
TEST(ProgramForms, SuccessfulRequests) {
    struct Case {
        Args args;
        bool forms;
        std::string key;  // hex of the key given; empty: drawn
        KeyType type;
        KcvMethod method;
        std::size_t keyLength;
        std::string keyKcv = {};  // published, when the key is known
        std::string mode = "ECB";
        std::size_t macFrom = 0;  // and whether there are MACs: see macs
        bool macs = false;
    };
    const std::string des = "0123456789ABCDEFFEDCBA9876543210";
    const std::string aes = "8A8349794C9EE9A4C2927098F249FED6";
    const Case cases[] = {
        // KCVs without a range: no MAC lines. 08D7B4 and B32CFD as published (field notes).
        {{"-input", des, "-key-type", "DES", "-kcv"}, false, des, KeyType::des, KcvMethod::ecb, 16, "08D7B4"},
        {{"-input", des, "-key-type", "des", "-kcv", "-parts", "3", "-block-mode", "CBC"},
         false,
         des,
         KeyType::des,
         KcvMethod::ecb,
         16,
         "08D7B4"},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR"}, true, aes, KeyType::aes, KcvMethod::cmac, 16, "B32CFD"},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR/", "-kcv-method", "ecb", "-parts", "3"},
         true,
         aes,
         KeyType::aes,
         KcvMethod::ecb,
         16,
         "46D88C"},
        // Forms with MACs.
        {{"-input", des, "-key-type", "DES", "-forms", "DIR", "-output-range", "-3", "-block-mode", "cbc"},
         true,
         des,
         KeyType::des,
         KcvMethod::ecb,
         16,
         "08D7B4",
         "CBC",
         13,
         true},
        // Drawn keys of every length, with forms or without.
        {{"-generate", "8", "-key-type", "DES", "-forms", "DIR", "-output-range", "2,5", "-block-mode", "CBC"},
         true,
         "",
         KeyType::des,
         KcvMethod::ecb,
         8,
         "",
         "CBC",
         2,
         true},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-parts", "3"},
         true,
         "",
         KeyType::aes,
         KcvMethod::cmac,
         16},
        // A DES key without odd parity keeps its parity bits: odd parts would form another.
        {{"-input", "000102030405060708090A0B0C0D0E0F", "-key-type", "DES", "-forms", "DIR", "-output-range", "4"},
         true,
         "000102030405060708090A0B0C0D0E0F",
         KeyType::des,
         KcvMethod::ecb,
         16,
         "",
         "ECB",
         0,
         true},
        // A DES key's forms without odd parity, asked for.
        {{"-input", des, "-key-type", "DES", "-forms", "DIR", "-parity", "NONE"},
         true,
         des,
         KeyType::des,
         KcvMethod::ecb,
         16,
         "08D7B4"},
        {{"-generate", "24", "-key-type", "DES", "-parity", "odd", "-forms", "DIR"},
         true,
         "",
         KeyType::des,
         KcvMethod::ecb,
         24},
        {{"--generate=32", "-key-type", "aes", "-forms", "DIR", "-label", "PIN key, zone 7 \xc3\xa9t\xc3\xa9",
          "-kcv-method", "ECB"},
         true,
         "",
         KeyType::aes,
         KcvMethod::ecb,
         32},
        {{"-generate", "16", "-key-type", "DES", "-forms", "DIR", "-parts", "3", "-output-range", "8"},
         true,
         "",
         KeyType::des,
         KcvMethod::ecb,
         16,
         "",
         "ECB",
         0,
         true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(describe(k.args));
        ScratchDir dir;
        const Outcome run = runProgram(k.args, dir.path());
        const auto c = readCeremony(run, k.forms);
        ASSERT_TRUE(c.has_value());
        const bool threeParts = std::find(k.args.begin(), k.args.end(), "3") != k.args.end() &&
                                std::find(k.args.begin(), k.args.end(), "-parts") != k.args.end();
        ASSERT_EQ(c->parts.size(), threeParts ? 3u : 2u);
        EXPECT_EQ(c->report.keyMac.empty(), !k.macs);
        EXPECT_EQ(run.out.find(" MAC : ") != std::string::npos, k.macs);
        EXPECT_EQ(namesIn(dir.path()).size(), k.forms ? c->parts.size() : 0u);

        const Bytes key =
            k.key.empty() ? formedKey(c->parts, k.type == KeyType::des) : keysplit_test::fromUpperHex(k.key).value();
        EXPECT_EQ(key.size(), k.keyLength);
        if (k.key.empty()) {
            EXPECT_EQ(run.out.find(hexOf(key)), std::string::npos);
            if (k.type == KeyType::des) {
                EXPECT_TRUE(keysplit::hasOddParity(key));
            }
        }
        keysplit_test::Report whole = c->report;
        whole.parts = c->parts;
        // The parts of the forms of a DES key of odd parity (the published key, a drawn key)
        // have odd parity unless -parity says none, as HSMs require of components.
        const bool parityNone = std::find(k.args.begin(), k.args.end(), "NONE") != k.args.end();
        const bool oddParts = std::find(k.args.begin(), k.args.end(), "odd") != k.args.end() ||
                              (k.forms && k.type == KeyType::des && !parityNone && keysplit::hasOddParity(key));
        if (oddParts) {
            for (const auto& part : c->parts) EXPECT_TRUE(keysplit::hasOddParity(part)) << hexOf(part);
        }
        // The forms of an AES key whose KCV method is CMAC also carry its ECB KCV, what tokens
        // and HSM consoles show, right after the method: 46D88C for the published key.
        for (const auto& form : c->forms) {
            const auto method = std::find(form.header.begin(), form.header.end(), "# KCV method:  CMAC");
            if (method == form.header.end()) {
                EXPECT_EQ(std::count_if(form.header.begin(), form.header.end(),
                                        [](const std::string& l) { return l.starts_with("# ECB KCV:"); }),
                          0);
                continue;
            }
            const auto ecb = keysplit_test::independentKcv(key, KeyType::aes, KcvMethod::ecb);
            ASSERT_TRUE(ecb.has_value());
            ASSERT_NE(method + 1, form.header.end());
            EXPECT_EQ(*(method + 1), "# ECB KCV:     " + hexOf(Bytes(ecb->begin(), ecb->end())));
            if (k.key == aes) {
                EXPECT_EQ(*(method + 1), "# ECB KCV:     46D88C");
            }
        }
        EXPECT_EQ(keysplit_test::checkSplit(whole, key, {k.type == KeyType::des ? "DES" : "AES", k.mode}, k.macFrom,
                                            oddParts ? std::uint8_t{0xFE} : std::uint8_t{0xFF}),
                  "");
        EXPECT_EQ(keysplit_test::checkKcvs(whole, key, k.type, k.method), "");
        if (!k.keyKcv.empty()) {
            EXPECT_EQ(hexOf(c->report.keyKcv.value()), k.keyKcv);
        }
    }
}

// The form as a custodian gets it: the header, the component, the lines to sign.
TEST(ProgramForms, CreationTimeInUtc) {
    // Expected texts from `date -u -d @<seconds> +%FT%TZ`.
    const std::vector<std::pair<std::time_t, std::string>> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  // a leap day of a year divisible by 400
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(keysplit::split::utcTimestamp(seconds), text) << seconds;
}

TEST(ProgramForms, FormLayout) {
    ScratchDir dir;
    const Outcome run = runProgram({"-generate", "32", "-key-type", "AES", "-parts", "3", "-forms", "DIR", "-label",
                                    "Issuer master key (IMK-AC), 2027", "-output-range", "0,31"},
                                   dir.path());
    const auto c = readCeremony(run, true);
    ASSERT_TRUE(c.has_value());
    const std::regex created(R"(# Created:     20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z)");
    for (std::size_t i = 0; i < c->forms.size(); ++i) {
        const auto& f = c->forms[i];
        const char letter = static_cast<char>('A' + i);
        SCOPED_TRACE(letter);
        ASSERT_EQ(f.header.size(), 13u);
        EXPECT_EQ(f.header[0], "# keysplit key component form: for its custodian's eyes only");
        EXPECT_EQ(f.header[2], "# Key:         Issuer master key (IMK-AC), 2027");
        EXPECT_EQ(f.header[3], std::string("# Component:   ") + letter + " of 3");
        EXPECT_EQ(f.header[4], "# Key type:    AES, 32 bytes");
        EXPECT_EQ(f.header[5], "# KCV method:  CMAC");
        EXPECT_TRUE(f.header[6].starts_with("# ECB KCV:     ")) << f.header[6];
        // What the MACs are checked with; an IV only in CBC.
        EXPECT_EQ(f.header[7], "# MAC range:   0,31");
        EXPECT_EQ(f.header[8], "# MAC mode:    ECB");
        EXPECT_EQ(f.header[9], "# Zero secret: no");
        EXPECT_TRUE(std::regex_match(f.header[10], created)) << f.header[10];
        EXPECT_EQ(f.header[11], "# Made by:     keysplit " KEYSPLIT_EXPECTED_VERSION);
        EXPECT_EQ(f.mac.size(), 32u);
        EXPECT_EQ(hexOf(f.keyMac), hexOf(c->report.keyMac));
        EXPECT_EQ(f.widest, 74u);  // the 32-byte MAC line; the part takes two lines of eight groups
        const std::string text = contentOf(c->report.forms[i]);
        EXPECT_NE(text.find("\n  " + std::string(1, letter) + " Part: " + hexOf(f.part).substr(0, 4) + " "),
                  std::string::npos);
        EXPECT_NE(text.find("\n          " + hexOf(f.part).substr(32, 4) + " "), std::string::npos);
        EXPECT_TRUE(text.ends_with("# Date:      ____________________________________________\n"));
        EXPECT_NE(text.find("\n# Name:      ___"), std::string::npos);
        EXPECT_NE(text.find("\n# Signature: ___"), std::string::npos);
    }
    // Without a label the header has no key line.
    ScratchDir other;
    const auto plain =
        readCeremony(runProgram({"-generate", "8", "-key-type", "DES", "-forms", "DIR"}, other.path()), true);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->forms.at(0).header.at(2), "# Component:   A of 2");
    EXPECT_EQ(plain->forms.at(0).header.at(3), "# Key type:    DES, 8 bytes");
    // A DES key's forms say their parts' odd parity, which the key is formed with again.
    EXPECT_EQ(plain->forms.at(0).header.at(4), "# Parity:      odd");
    EXPECT_EQ(plain->forms.at(0).header.at(5), "# KCV method:  ECB");
    EXPECT_EQ(plain->forms.at(0).header.at(6).substr(0, 12), "# Created:  ");  // no MACs, no MAC lines
    // In CBC without -iv the form writes out the zero block that chaining starts from.
    ScratchDir chained;
    const auto cbc = readCeremony(runProgram({"-generate", "16", "-key-type", "DES", "-forms", "DIR", "-output-range",
                                              "-3", "-block-mode", "cbc"},
                                             chained.path()),
                                  true);
    ASSERT_TRUE(cbc.has_value());
    const auto& header = cbc->forms.at(1).header;
    ASSERT_GE(header.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(header.begin() + 6, header.begin() + 10),
              (std::vector<std::string>{"# MAC range:   -3", "# MAC mode:    CBC", "# MAC IV:      0000000000000000",
                                        "# Zero secret: no"}));
}

// Requests that fail: one line, status 1, and no form left.
TEST(ProgramForms, Failures) {
    const std::string aes = "000102030405060708090A0B0C0D0E0F";
    const std::string kZeroSecret =
        "zero secret (-zero-secret) can't be used with -generate, -input-tr31 or -forms: its MACs would show the "
        "key and the parts\n";
    struct Case {
        Args args;
        std::string out;
        std::string err = {};  // "DIR" stands for the directory
    };
    const Case cases[] = {
        {{"-generate", "20", "-key-type", "AES", "-forms", "DIR"},
         "generate key failed: invalid key length 20 for AES keys (should be 16 or 32)\n"},
        {{"-generate", "32", "-key-type", "des", "-forms", "DIR"},
         "generate key failed: invalid key length 32 for DES keys (should be 8, 16 or 24)\n"},
        {{"-generate", "-16", "-key-type", "AES", "-output-range", "4", "-forms", "DIR"},
         "generate key failed: invalid key length -16 for AES keys (should be 16 or 32)\n"},
        {{"-generate", "16", "-key-type", "3DES", "-forms", "DIR"},
         "generate key failed: key type not supported (should be AES or DES)\n"},
        {{"-generate", "16", "-forms", "DIR"}, "key type (-key-type) not specified\n"},
        {{"-generate", "16", "-input", aes, "-key-type", "AES", "-kcv"},
         "key value (-input) and -generate given together (give one)\n"},
        {{"-generate", "16", "-input", "-", "-key-type", "AES", "-forms", "DIR"},
         "key value (-input) and -generate given together (give one)\n"},
        // A drawn key, or a key block's, only into forms: on standard output its parts would
        // be the key. Refused before anything is read or drawn.
        {{"-generate", "16", "-key-type", "AES", "-kcv"},
         "key drawn (-generate) needs forms (-forms): its parts on standard output would show it\n"},
        {{"-generate", "20", "-key-type", "AES"},
         "key drawn (-generate) needs forms (-forms): its parts on standard output would show it\n"},
        {{"-input-tr31", "-", "-kbpk-file", "DIR/file", "-kcv"},
         "key block (-input-tr31) needs forms (-forms): its key's parts on standard output would show it\n"},
        // With any option beyond the original seven, a key that is not hexadecimal is refused
        // as one typed or piped in is, never taken as its own bytes; by its column, not its text.
        {{"-input", "zz0102030405060708090A0B0C0D0E", "-key-type", "AES", "-kcv"},
         "",
         "keysplit: key value (-input): column 1 is not a hex digit\n"},
        {{"-input", aes.substr(0, 30) + "0G", "-key-type", "AES", "-forms", "DIR"},
         "",
         "keysplit: key value (-input): column 32 is not a hex digit\n"},
        {{"-input", "0123456789ABCDEF-", "-key-type", "DES", "-output-range", "4", "-parity", "odd"},
         "",
         "keysplit: key value (-input): column 17 is not a hex digit\n"},
        // Without KCVs, a range is still needed.
        {{"-input", aes, "-key-type", "AES", "-kcv=false"}, "mac range (-output-range) not specified\n"},
        // The split's own failures come before any form is written.
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-parity", "odd"},
         "generate part code failed: odd parity is for DES keys only\n"},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR", "-parts", "4"},
         "generate part code failed: incorrect number of parts (should be 2 or 3)\n"},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR", "-output-range", "17"},
         "generate part code failed: size exceed length of encrypted output(16)\n"},
        // Labels a form cannot carry.
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-label", "zone\tkey"},
         "label (-label) holds a control character at byte 5\n"},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-label", "key\n"},
         "label (-label) holds a control character at byte 4\n"},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-label", "\x7f"},
         "label (-label) holds a control character at byte 1\n"},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-label", "ab\xc2\x85"},
         "label (-label) holds a control character at byte 3\n"},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-label", std::string(61, 'x')},
         "label (-label) is longer than 60 bytes\n"},
        {{"-input", aes, "-key-type", "AES", "-kcv", "-label", "zone key"},
         "label (-label) is written on forms only (-forms)\n"},
        // A MAC under a zero key would show the drawn key, or a part that went into a form.
        {{"-generate", "16", "-key-type", "AES", "-zero-secret", "-output-range", "16"}, kZeroSecret},
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR", "-zero-secret", "-output-range", "4"}, kZeroSecret},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR", "-zero-secret", "-output-range", "16"}, kZeroSecret},
        {{"-input", "-", "-key-type", "AES", "-forms", "DIR", "-zero-secret"}, kZeroSecret},
        // Forms that cannot be written: standard error names the place and the reason.
        {{"-generate", "16", "-key-type", "AES", "-forms", "DIR/missing"},
         "",
         "keysplit: cannot write forms in DIR/missing: No such file or directory\n"},
        {{"-input", aes, "-key-type", "AES", "-forms", "DIR/file/"},
         "",
         "keysplit: cannot write forms in DIR/file/: Not a directory\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(describe(k.args));
        ScratchDir dir;
        std::ofstream(dir.path() + "/file") << "not a directory\n";
        const Outcome run = runProgram(k.args, dir.path(), aes + "\n");
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.out, k.out);
        std::string err = k.err;
        keysplit_test::replaceAll(err, "DIR", dir.path());
        EXPECT_EQ(run.err, err);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"file"});
    }
}

// The directory of the forms is judged before the key is read from standard input (a
// custodian would type it in vain), and before a key file is read: one line on standard
// error, status 1, nothing read, nothing written.
TEST(ProgramForms, DirectoryJudgedBeforeTheKeyIsRead) {
    struct Case {
        std::string what;
        std::string taken;  // names made in the directory first, separated by spaces; "" for none
        Args args;
        std::string err;  // "DIR" stands for the directory
    };
    const std::string leftovers =
        "cannot write forms in DIR: it holds hidden temporary forms of an interrupted run, "
        "which may hold components and should be destroyed: ";
    const Case cases[] = {
        {"missing", "", {"-forms", "DIR/missing"}, "cannot write forms in DIR/missing: No such file or directory"},
        {"a file", "file", {"-forms", "DIR/file"}, "cannot write forms in DIR/file: Not a directory"},
        {"A's name taken",
         "A.txt",
         {"-forms", "DIR"},
         "cannot write form DIR/A.txt: File exists (an interrupted run may have left it)"},
        {"C's name taken",
         "C.txt",
         {"-forms", "DIR/", "-parts", "3"},
         "cannot write form DIR/C.txt: File exists (an interrupted run may have left it)"},
        {"a sealed form's name taken",
         "B.txt.asc",
         {"-forms", "DIR", "-recipient", "B=DIR/absent.asc"},
         "cannot write form DIR/B.txt.asc: File exists (an interrupted run may have left it)"},
        {"a dangling link in A's place", "->A.txt", {"-forms", "DIR"}, "cannot write form DIR/A.txt: File exists"},
        // The temporary names that forms had before they were named, which a killed run left.
        {"a hidden temporary form", ".B.txt.e3373cdceae2", {"-forms", "DIR"}, leftovers + "DIR/.B.txt.e3373cdceae2"},
        {"hidden temporary forms and a form, of a sealed set too",
         "A.txt .C.txt.asc.00ff00ff00ff .A.txt.0123456789ab",
         {"-forms", "DIR"},
         leftovers + "DIR/.A.txt.0123456789ab, DIR/.C.txt.asc.00ff00ff00ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::istringstream taken(c.taken);
        for (std::string name; taken >> name;) {
            if (name.starts_with("->"))
                fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/" + name.substr(2));
            else
                std::ofstream(dir.path() + "/" + name) << "taken\n";
        }
        const auto before = namesIn(dir.path());
        std::vector<const char*> argv{kProg, "-input", "-", "-key-type", "AES"};
        Args args = c.args;
        for (auto& a : args)
            keysplit_test::replaceAll(a, "DIR", dir.path());
        for (const auto& a : args) argv.push_back(a.c_str());
        keysplit_test::StringInput in("000102030405060708090A0B0C0D0E0F\n", 4096, true);
        keysplit_test::StringOutput out, err;
        EXPECT_EQ(keysplit::split::run(argv, in, out, err), kExitFailure);
        std::string want = "keysplit: " + c.err + "\n";
        keysplit_test::replaceAll(want, "DIR", dir.path());
        EXPECT_EQ(err.text, want);
        EXPECT_EQ(out.text, "");
        EXPECT_EQ(in.consumed(), 0u);
        EXPECT_EQ(in.terminalText, "");  // nothing asked
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

}  // namespace
