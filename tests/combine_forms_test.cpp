// keysplit-combine on the forms keysplit writes, as custodians meet them: forms whose headers
// say how their check values are made, so that the key is formed and checked with no option;
// forms or options that contradict each other, refused naming both places; forms written
// before the headers said it all, read with the options as before; and the receipt check,
// one component against its own lines. Both programs run in-process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "programs/keysplit-combine/run.hpp"
#include "programs/keysplit/run.hpp"
#include "support/expected_combine_usage.hpp"
#include "support/form.hpp"
#include "support/hex.hpp"
#include "support/streams.hpp"
#include "support/temp_files.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::tool::kExitFailure;
using keysplit::tool::kExitSuccess;
using keysplit::tool::kExitUsage;
using keysplit_test::TempDir;
using Args = std::vector<const char*>;

constexpr std::string_view kIv = "000102030405060708090A0B0C0D0E0F";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

Outcome combine(Args args, std::string in = {}) {
    args.insert(args.begin(), "keysplit-combine");
    keysplit_test::StringInput input(std::move(in));
    keysplit_test::StringOutput out, err;
    const int status = keysplit::combine::run(args, input, out, err);
    return {status, out.text, err.text};
}

std::string fault(std::string_view message) {
    return "keysplit-combine: " + std::string(message) + "\n";
}

// The forms of one split, written into a scratch directory.
class Ceremony {
public:
    explicit Ceremony(Args split) {
        split.insert(split.begin(), "keysplit");
        split.insert(split.end(), {"-forms", dirPath_.c_str()});
        keysplit_test::StringInput none;
        keysplit_test::StringOutput out, err;
        status_ = keysplit::split::run(split, none, out, err);
        report_ = out.text + err.text;
    }
    bool ok() const { return status_ == kExitSuccess; }
    const std::string& report() const { return report_; }
    std::string path(char letter) const { return dir_.path(std::string(1, letter) + ".txt"); }
    std::string text(char letter) const { return keysplit_test::contentOf(path(letter)); }
    // Writes `content` as a form of its own beside the others, and returns its path.
    std::string write(std::string_view name, std::string_view content) const { return dir_.write(name, content); }

private:
    TempDir dir_;
    std::string dirPath_ = dir_.path();
    int status_ = kExitFailure;
    std::string report_;
};

// `text` with its first `from` replaced by `to`; the test fails if there is none.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// `text` without the lines that begin with any of `starts`.
std::string without(std::string_view text, std::initializer_list<std::string_view> starts) {
    std::string out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        bool drop = false;
        for (const auto s : starts) drop = drop || line.starts_with(s);
        if (!drop) out += line;
    }
    return out;
}

// Upper case, spaces dropped.
std::string flat(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// True when `text` holds any 12 consecutive digits of `component`, grouped or not.
bool shows(std::string_view text, std::string_view componentHex) {
    const std::string haystack = flat(text);
    for (std::size_t i = 0; i + 12 <= componentHex.size(); ++i)
        if (haystack.find(componentHex.substr(i, 12)) != std::string::npos) return true;
    return false;
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

// With no option but the files, or the forms piped as one input: the key formed, every
// check value of every component and of the key confirmed.
TEST(CombineForms, FormsSayHowTheyAreChecked) {
    struct Case {
        Args split;
        std::size_t parts;
        bool macs;
    };
    const Case cases[] = {
        {{"-generate", "32", "-key-type", "AES", "-parts", "3", "-output-range", "4", "-block-mode", "CBC", "-iv",
          kIv.data()},
         3,
         true},
        {{"-generate", "16", "-key-type", "DES", "-parts", "2", "-output-range", "-3", "-kcv-method", "CMAC"}, 2, true},
        {{"-generate", "24", "-key-type", "DES", "-parts", "3", "-output-range", "2,9", "-block-mode", "cbc"}, 3, true},
        {{"-generate", "16", "-key-type", "AES", "-parts", "2"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.split[1]) + " " + c.split[3]);
        const Ceremony ceremony(c.split);
        ASSERT_TRUE(ceremony.ok()) << ceremony.report();
        Args files;
        std::string piped;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.parts; ++i) paths.push_back(ceremony.path(static_cast<char>('A' + i)));
        for (const auto& p : paths) {
            files.push_back(p.c_str());
            piped += keysplit_test::contentOf(p);
        }
        for (const auto& [how, run] : {std::pair{"files", combine(files)}, std::pair{"piped", combine({}, piped)}}) {
            SCOPED_TRACE(how);
            EXPECT_EQ(run.status, kExitSuccess) << run.err;
            EXPECT_EQ(run.err, "");
            const auto lines = linesOf(run.out);
            EXPECT_EQ(lines.size(), (c.parts + 1) * (c.macs ? 2 : 1)) << run.out;
            for (const auto& line : lines) EXPECT_TRUE(line.ends_with("  ok")) << line;
            // The key's KCV is the one the split reported.
            const auto at = ceremony.report().find("Key KCV : ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(run.out.find(ceremony.report().substr(at, 16) + "  ok\n"), std::string::npos) << run.out;
        }
    }
}

// Two places that say different things end the run before anything is printed, in one line
// naming both: a form's line and an option, or two forms' lines. Places that agree, and "#"
// lines the reader does not know, change nothing.
TEST(CombineForms, ContradictionsNameBothPlaces) {
    const Ceremony ceremony({"-generate", "32", "-key-type", "AES", "-parts", "3", "-output-range", "4", "-block-mode",
                             "CBC", "-iv", kIv.data()});
    ASSERT_TRUE(ceremony.ok()) << ceremony.report();
    const std::string a = ceremony.path('A');
    const std::string b = ceremony.path('B');
    const std::string c = ceremony.path('C');
    // The header's lines: 4 key type, 5 KCV method, 6 MAC range, 7 MAC mode, 8 MAC IV, 9 zero secret.
    ASSERT_EQ(linesOf(ceremony.text('A')).at(6), "# MAC mode:    CBC");
    const std::string ecbB =
        ceremony.write("B-ecb.txt", edited(ceremony.text('B'), "MAC mode:    CBC", "MAC mode:    ECB"));
    const std::string ecbA =
        ceremony.write("A-ecb.txt", edited(ceremony.text('A'), "MAC mode:    CBC", "MAC mode:    ECB"));
    const std::string shortC =
        ceremony.write("C-short.txt", edited(ceremony.text('C'), "AES, 32 bytes", "AES, 16 bytes"));
    const std::string badB =
        ceremony.write("B-bad.txt", edited(ceremony.text('B'), "MAC mode:    CBC", "MAC mode:    XTS"));
    const std::string otherLines = ceremony.write(
        "A-more.txt", edited(ceremony.text('A'), "# Created:", "# Key block:   D0112P0AE00E0000\n# Created:"));

    struct Case {
        std::string name;
        Args args;
        std::string message;  // empty: the key is formed, every check ok
    };
    const std::vector<Case> cases = {
        {"a form edited to another block mode",
         {a.c_str(), ecbB.c_str(), c.c_str()},
         ecbB + " line 7: MAC mode ECB, but " + a + " line 7 says CBC"},
        {"the first form edited",
         {ecbA.c_str(), b.c_str(), c.c_str()},
         b + " line 7: MAC mode CBC, but " + ecbA + " line 7 says ECB"},
        {"another key length",
         {a.c_str(), b.c_str(), shortC.c_str()},
         shortC + " line 4: key length 16 bytes, but " + a + " line 4 says 32 bytes"},
        {"a header line that cannot be read",
         {a.c_str(), badB.c_str(), c.c_str()},
         badB + " line 7: a MAC mode line that is not \"ECB\" or \"CBC\""},
        {"-key-type",
         {"-key-type", "DES", a.c_str(), b.c_str(), c.c_str()},
         a + " line 4: key type AES, but -key-type says DES"},
        {"-kcv-method",
         {"-kcv-method", "ecb", a.c_str(), b.c_str(), c.c_str()},
         a + " line 5: KCV method CMAC, but -kcv-method says ECB"},
        {"-output-range",
         {"-output-range", "5", a.c_str(), b.c_str(), c.c_str()},
         a + " line 6: MAC range 4, but -output-range says 5"},
        {"-block-mode",
         {"-block-mode", "ECB", a.c_str(), b.c_str(), c.c_str()},
         a + " line 7: MAC mode CBC, but -block-mode says ECB"},
        {"-iv",
         {"-iv", "0F0E0D0C0B0A09080706050403020100", a.c_str(), b.c_str(), c.c_str()},
         a + " line 8: MAC IV 000102030405060708090A0B0C0D0E0F, but -iv says 0F0E0D0C0B0A09080706050403020100"},
        {"-zero-secret",
         {"-zero-secret", a.c_str(), b.c_str(), c.c_str()},
         a + " line 9: zero secret no, but -zero-secret says yes"},
        {"options that agree",
         {"-key-type", "aes", "-kcv-method", "CMAC", "-output-range", "4", "-block-mode", "cbc", "-iv", kIv.data(),
          a.c_str(), b.c_str(), c.c_str()},
         ""},
        {"a line the reader does not know", {otherLines.c_str(), b.c_str(), c.c_str()}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome run = combine(k.args);
        if (k.message.empty()) {
            EXPECT_EQ(run.status, kExitSuccess) << run.err;
            EXPECT_EQ(run.out.find("MISMATCH"), std::string::npos) << run.out;
            EXPECT_EQ(linesOf(run.out).size(), 8u) << run.out;
            continue;
        }
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, fault(k.message));
    }
}

// Forms written before their headers named the MAC parameters: read with the options, as
// always; without them, their MAC lines cannot be checked.
TEST(CombineForms, OlderFormsReadWithTheirOptions) {
    const Ceremony ceremony({"-generate", "32", "-key-type", "AES", "-parts", "2", "-output-range", "4", "-block-mode",
                             "CBC", "-iv", kIv.data()});
    ASSERT_TRUE(ceremony.ok()) << ceremony.report();
    const auto older = [&](char letter) {
        return ceremony.write(std::string("old-") + letter + ".txt",
                              without(ceremony.text(letter),
                                      {"# MAC range:", "# MAC mode:", "# MAC IV:", "# Zero secret:", "Key MAC :"}));
    };
    const std::string a = older('A');
    const std::string b = older('B');

    const Outcome withOptions =
        combine({"-output-range", "4", "-block-mode", "CBC", "-iv", kIv.data(), a.c_str(), b.c_str()});
    EXPECT_EQ(withOptions.status, kExitSuccess) << withOptions.err;
    EXPECT_EQ(withOptions.out.find("MISMATCH"), std::string::npos) << withOptions.out;
    EXPECT_NE(withOptions.out.find("  B MAC : "), std::string::npos) << withOptions.out;

    const Outcome without = combine({a.c_str(), b.c_str()});
    const auto lines = linesOf(keysplit_test::contentOf(a));
    const auto macLine =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  A MAC : "); });
    EXPECT_EQ(without.status, kExitFailure);
    EXPECT_EQ(without.err, fault(a + " line " + std::to_string(macLine - lines.begin() + 1) +
                                 ": a MAC line, but no -output-range to check it with"));
}

// The receipt check: one component against its own lines, its verdict printed and never the
// component; nothing to check against, or more than one component, refused.
TEST(CombineForms, ReceiptCheck) {
    const Ceremony ceremony({"-generate", "32", "-key-type", "AES", "-parts", "3", "-output-range", "4", "-block-mode",
                             "CBC", "-iv", kIv.data()});
    ASSERT_TRUE(ceremony.ok()) << ceremony.report();
    const std::string textB = ceremony.text('B');
    const auto form = keysplit_test::parseForm(textB);
    ASSERT_TRUE(form.has_value()) << form.error();
    const std::string part = keysplit_test::toHex(form->part);
    const std::string mac = keysplit_test::toHex(form->mac);
    const std::string kcv = keysplit_test::toHex(form->kcv);
    const std::string sound = "  B MAC : " + mac + "  ok\n  B KCV : " + kcv + "  ok\n";

    // One digit of the part changed: its first, to the next digit.
    const std::size_t digitAt = textB.find("  B Part: ") + 10;
    std::string typo = textB;
    typo[digitAt] = typo[digitAt] == 'F' ? '0' : (typo[digitAt] == '9' ? 'A' : static_cast<char>(typo[digitAt] + 1));
    const std::string typoB = ceremony.write("B-typo.txt", typo);
    const std::string bare = ceremony.write("B-bare.txt", without(textB, {"  B MAC :", "  B KCV :"}));
    const std::string b = ceremony.path('B');

    struct Case {
        std::string name;
        Args args;
        std::string in;
        int status;
        std::string out;  // "MISMATCH": the lines with the mismatch, checked below
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a sound form", {"-receipt", b.c_str()}, "", kExitSuccess, sound, ""},
        {"a sound form piped", {"-receipt"}, textB, kExitSuccess, sound, ""},
        {"a report's part",
         {"-receipt", "-key-type", "AES", "-output-range", "4", "-block-mode", "CBC", "-iv", kIv.data()},
         "  B Part: " + part + "\n  B MAC : " + mac + "\n  B KCV : " + kcv + "\n",
         kExitSuccess,
         sound,
         ""},
        {"one digit changed",
         {"-receipt", typoB.c_str()},
         "",
         kExitFailure,
         "MISMATCH",
         fault("check values do not match: B")},
        {"two components piped",
         {"-receipt"},
         ceremony.text('A') + textB,
         kExitFailure,
         "",
         fault("line " + std::to_string(linesOf(ceremony.text('A')).size() + 13) +
               ": a second component, but -receipt checks one")},
        {"nothing to check against",
         {"-receipt", bare.c_str()},
         "",
         kExitFailure,
         "",
         fault("nothing to confirm: no KCV or MAC line for component B")},
        {"two files",
         {"-receipt", b.c_str(), b.c_str()},
         "",
         kExitUsage,
         "",
         "receipt (-receipt) checks one component: give one file at most\n" +
             keysplit_test::expectedCombineUsage("keysplit-combine")},
        {"with -print-key",
         {"-receipt", "-print-key", b.c_str()},
         "",
         kExitUsage,
         "",
         "receipt (-receipt) forms no key: -parts, -print-key, -tr31 and -pkcs11-module do not go with it\n" +
             keysplit_test::expectedCombineUsage("keysplit-combine")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome run = combine(k.args, k.in);
        EXPECT_EQ(run.status, k.status);
        EXPECT_EQ(run.err, k.err);
        if (k.out == "MISMATCH") {
            const auto lines = linesOf(run.out);
            ASSERT_EQ(lines.size(), 2u) << run.out;
            EXPECT_TRUE(lines[0].starts_with("  B MAC : ") && lines[0].ends_with("  MISMATCH (expected " + mac + ")"))
                << lines[0];
            EXPECT_TRUE(lines[1].starts_with("  B KCV : ") && lines[1].ends_with("  MISMATCH (expected " + kcv + ")"))
                << lines[1];
        } else {
            EXPECT_EQ(run.out, k.out);
        }
        // Neither the component nor the one typed for it, in any output.
        const std::string typed = flat(std::string_view(typo).substr(digitAt, 39));
        EXPECT_FALSE(shows(run.out + run.err, part)) << run.out << run.err;
        EXPECT_FALSE(shows(run.out + run.err, typed)) << run.out << run.err;
    }
}

// Under a zero key a MAC that covers a whole cipher block decrypts to the component: the
// receipt says its verdict alone. A narrower one is shown.
TEST(CombineForms, ReceiptHidesAMacThatGivesTheComponentAway) {
    // Blocks are 16 bytes for AES, 8 for DES.
    struct Case {
        const char* keyType;
        const char* range;
        bool shown;
    };
    const Case cases[] = {
        {"AES", "16", false},  {"AES", "0,14", true}, {"DES", "8,15", false},
        {"DES", "4,11", true}, {"DES", "-9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyType) + " " + c.range);
        // The report's part of a split with -zero-secret, as its custodian would receive it
        // (a key given: with a drawn key such MACs are refused).
        Args split{"keysplit",      "-input", "0123456789ABCDEFFEDCBA9876543210", "-key-type", c.keyType,
                   "-output-range", c.range,     "-zero-secret", "-kcv"};
        keysplit_test::StringInput none;
        keysplit_test::StringOutput report, splitErr;
        ASSERT_EQ(keysplit::split::run(split, none, report, splitErr), kExitSuccess) << report.text;
        std::string partA;
        std::string part;
        std::string mac;
        std::string kcv;
        for (const auto& line : linesOf(report.text)) {
            if (line.starts_with("  A ")) partA += line + "\n";
            if (line.starts_with("  A Part: ")) part = line.substr(10);
            if (line.starts_with("  A MAC : ")) mac = line.substr(10);
            if (line.starts_with("  A KCV : ")) kcv = line.substr(10);
        }
        ASSERT_TRUE(!part.empty() && !mac.empty() && !kcv.empty()) << report.text;
        for (const bool sound : {true, false}) {
            SCOPED_TRACE(sound ? "sound" : "one digit changed");
            std::string in = partA;
            // The last digit, one key bit of it (not a DES parity bit): in every MAC's block.
            if (!sound) {
                const std::size_t at = 10 + part.size() - 1;
                const int nibble = std::isdigit(static_cast<unsigned char>(in[at])) ? in[at] - '0' : in[at] - 'A' + 10;
                in[at] = "0123456789ABCDEF"[nibble ^ 8];
            }
            const Outcome run =
                combine({"-receipt", "-key-type", c.keyType, "-output-range", c.range, "-zero-secret"}, in);
            EXPECT_EQ(run.status, sound ? kExitSuccess : kExitFailure) << run.err;
            const auto lines = linesOf(run.out);
            ASSERT_EQ(lines.size(), 2u) << run.out;
            if (c.shown) {
                EXPECT_TRUE(sound ? lines[0] == "  A MAC : " + mac + "  ok"
                                  : lines[0].ends_with("  MISMATCH (expected " + mac + ")"))
                    << lines[0];
            } else {
                EXPECT_EQ(lines[0], sound ? "  A MAC : ok" : "  A MAC : MISMATCH");
                EXPECT_EQ(run.out.find(mac), std::string::npos) << run.out;
            }
            EXPECT_EQ(lines[1], "  A KCV : " + (sound ? kcv + "  ok"
                                                      : lines[1].substr(10, 6) + "  MISMATCH (expected " + kcv + ")"));
            EXPECT_FALSE(shows(run.out + run.err, part.substr(1))) << run.out;
        }
    }
}

}  // namespace
