// keysplit-combine on the forms keysplit writes, as custodians meet them: forms whose headers
// say how their check values are made, so that the key is formed and checked with no option;
// forms or options that contradict each other, refused naming both places; forms written
// before the headers said it all, read with the options as before; and the receipt check,
// one component against its own lines. Both programs run in-process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keysplit/check_value.hpp"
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
            // An AES key's KCV by CMAC comes with its ECB KCV, each saying its method.
            const bool ecb = std::string_view(c.split[3]) == "AES";
            EXPECT_EQ(lines.size(), (c.parts + 1) * (c.macs ? 2 : 1) + (ecb ? 1 : 0)) << run.out;
            for (const auto& line : lines) EXPECT_TRUE(line.ends_with("  ok")) << line;
            // The key's KCV is the one the split reported.
            const auto at = ceremony.report().find("Key KCV : ");
            ASSERT_NE(at, std::string::npos);
            EXPECT_NE(run.out.find(ceremony.report().substr(at, 16) + (ecb ? " (CMAC)" : "") + "  ok\n"),
                      std::string::npos)
                << run.out;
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
    // The header's lines: 4 key type, 5 KCV method, 6 ECB KCV, 7 MAC range, 8 MAC mode, 9 MAC IV,
    // 10 zero secret.
    ASSERT_EQ(linesOf(ceremony.text('A')).at(7), "# MAC mode:    CBC");
    const std::string ecbB =
        ceremony.write("B-ecb.txt", edited(ceremony.text('B'), "MAC mode:    CBC", "MAC mode:    ECB"));
    const std::string ecbA =
        ceremony.write("A-ecb.txt", edited(ceremony.text('A'), "MAC mode:    CBC", "MAC mode:    ECB"));
    const std::string shortC =
        ceremony.write("C-short.txt", edited(ceremony.text('C'), "AES, 32 bytes", "AES, 16 bytes"));
    const std::string badB =
        ceremony.write("B-bad.txt", edited(ceremony.text('B'), "MAC mode:    CBC", "MAC mode:    XTS"));
    const std::string ecbKcv = linesOf(ceremony.text('A')).at(5).substr(15);
    const std::string otherEcb =
        ceremony.write("C-ecb.txt", edited(ceremony.text('C'), "# ECB KCV:     " + ecbKcv, "# ECB KCV:     000000"));
    const std::string fourB = ceremony.write("B-four.txt", edited(ceremony.text('B'), "B of 3", "B of 4"));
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
         ecbB + " line 8: MAC mode ECB, but " + a + " line 8 says CBC"},
        {"the first form edited",
         {ecbA.c_str(), b.c_str(), c.c_str()},
         b + " line 8: MAC mode CBC, but " + ecbA + " line 8 says ECB"},
        {"another key length",
         {a.c_str(), b.c_str(), shortC.c_str()},
         shortC + " line 4: key length 16 bytes, but " + a + " line 4 says 32 bytes"},
        {"a header line that cannot be read",
         {a.c_str(), badB.c_str(), c.c_str()},
         badB + " line 8: a MAC mode line that is not \"ECB\" or \"CBC\""},
        {"-key-type",
         {"-key-type", "DES", a.c_str(), b.c_str(), c.c_str()},
         a + " line 4: key type AES, but -key-type says DES"},
        {"-kcv-method",
         {"-kcv-method", "ecb", a.c_str(), b.c_str(), c.c_str()},
         a + " line 5: KCV method CMAC, but -kcv-method says ECB"},
        {"-output-range",
         {"-output-range", "5", a.c_str(), b.c_str(), c.c_str()},
         a + " line 7: MAC range 4, but -output-range says 5"},
        {"-block-mode",
         {"-block-mode", "ECB", a.c_str(), b.c_str(), c.c_str()},
         a + " line 8: MAC mode CBC, but -block-mode says ECB"},
        {"-iv",
         {"-iv", "0F0E0D0C0B0A09080706050403020100", a.c_str(), b.c_str(), c.c_str()},
         a + " line 9: MAC IV 000102030405060708090A0B0C0D0E0F, but -iv says 0F0E0D0C0B0A09080706050403020100"},
        {"-zero-secret",
         {"-zero-secret", a.c_str(), b.c_str(), c.c_str()},
         a + " line 10: zero secret no, but -zero-secret says yes"},
        {"options that agree",
         {"-key-type", "aes", "-kcv-method", "CMAC", "-output-range", "4", "-block-mode", "cbc", "-iv", kIv.data(),
          a.c_str(), b.c_str(), c.c_str()},
         ""},
        {"a line the reader does not know", {otherLines.c_str(), b.c_str(), c.c_str()}, ""},
        {"another ECB KCV",
         {a.c_str(), b.c_str(), otherEcb.c_str()},
         otherEcb + " line 6: ECB KCV 000000, but " + a + " line 6 says " + ecbKcv},
        {"another number of components",
         {a.c_str(), fourB.c_str(), c.c_str()},
         fourB + " line 3: number of components 4, but " + a + " line 3 says 3"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Outcome run = combine(k.args);
        if (k.message.empty()) {
            EXPECT_EQ(run.status, kExitSuccess) << run.err;
            EXPECT_EQ(run.out.find("MISMATCH"), std::string::npos) << run.out;
            EXPECT_EQ(linesOf(run.out).size(), 9u) << run.out;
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
         fault("line " + std::to_string(linesOf(ceremony.text('A')).size() + 14) +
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

// `part` (hex) with one key bit changed (never a DES parity bit), chosen from its last digits
// backwards so that both its zero-key MAC over `range` and its KCV differ from the part's: a
// one-byte MAC of a random change matches once in 256 tries, and the receipt must then say
// MISMATCH on both lines every time, not by chance.
std::optional<std::string> changedComponent(const std::string& part, const char* keyType, const char* range) {
    const auto type = keysplit::parseKeyType(keyType);
    if (!type) return std::nullopt;
    const keysplit::MacSpec zeroKeyMac{*type, keysplit::BlockMode::ecb, true, {}, range};
    const auto checks = [&](const std::string& hex) {
        const auto bytes = keysplit_test::fromHex(hex);
        const auto mac = keysplit::computeMac(bytes, zeroKeyMac);
        const auto kcv = keysplit::computeKcv(bytes, *type, keysplit::defaultKcvMethod(*type));
        return std::pair(mac ? keysplit_test::toHex(*mac) : std::string(), kcv ? keysplit_test::toHex(*kcv) : "");
    };
    const auto original = checks(part);
    for (std::size_t at = part.size(); at-- > 0;) {
        const char c = part[at];
        const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10;
        // The low digit's bit 0 is a byte's bit 0: a DES parity bit.
        for (const int bit : {8, 4, 2, 1}) {
            if (bit == 1 && at % 2 == 1) continue;
            std::string changed = part;
            changed[at] = "0123456789ABCDEF"[nibble ^ bit];
            const auto now = checks(changed);
            if (!now.first.empty() && now.first != original.first && now.second != original.second) return changed;
        }
    }
    return std::nullopt;
}

// Under a zero key a MAC that covers a whole cipher block decrypts to the component, and a
// narrower one leaves a few guesses that the KCV settles: the receipt says its verdict alone.
TEST(CombineForms, ReceiptHidesAMacUnderAZeroKey) {
    // Blocks are 16 bytes for AES, 8 for DES: whole blocks, and ranges short of one.
    struct Case {
        const char* keyType;
        const char* range;
        bool shown;
    };
    const Case cases[] = {
        {"AES", "16", false},   {"AES", "0,14", false}, {"DES", "8,15", false},
        {"DES", "4,11", false}, {"DES", "-9", false},   {"DES", "-1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.keyType) + " " + c.range);
        // The report's part of a split with -zero-secret, as its custodian would receive it
        // (a key given: with a drawn key such MACs are refused).
        Args split{"keysplit",  "-input",       "0123456789ABCDEFFEDCBA9876543210",
                   "-key-type", c.keyType,      "-output-range",
                   c.range,     "-zero-secret", "-kcv"};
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
            if (!sound) {
                const auto changed = changedComponent(part, c.keyType, c.range);
                ASSERT_TRUE(changed.has_value()) << part;
                in.replace(10, part.size(), *changed);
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
                // Nowhere else either; a MAC of one or two bytes is searched for in the MAC
                // line alone, above: its few digits stand by chance in a random KCV.
                if (mac.size() >= 8) {
                    EXPECT_EQ(run.out.find(mac), std::string::npos) << run.out;
                }
            }
            EXPECT_EQ(lines[1], "  A KCV : " + (sound ? kcv + "  ok"
                                                      : lines[1].substr(10, 6) + "  MISMATCH (expected " + kcv + ")"));
            EXPECT_FALSE(shows(run.out + run.err, part.substr(1))) << run.out;
        }
    }
}

// One custodian's form edited to state a check parameter the others leave out, or to leave
// out one they state, contradicts them: refused naming both forms, before any line is
// printed. A form saying "Zero secret: yes", which keysplit never writes, is refused on its
// own: MACs under a zero key would give the key away.
TEST(CombineForms, ForgedFormsAreRefused) {
    const Ceremony aes({"-generate", "16", "-key-type", "AES"});
    const Ceremony des({"-generate", "16", "-key-type", "DES"});
    ASSERT_TRUE(aes.ok() && des.ok()) << aes.report() << des.report();
    const std::string a = aes.path('A');
    const std::string b = aes.path('B');
    // AES forms: 3 component, 4 key type, 5 KCV method, 6 ECB KCV, 7 created.
    const std::string ecbKcv = linesOf(aes.text('A')).at(5).substr(15);
    ASSERT_EQ(linesOf(aes.text('A')).at(5), "# ECB KCV:     " + ecbKcv);
    int forgeries = 0;  // each forged form gets a name of its own
    const auto added = [&](const Ceremony& from, char letter, std::string_view lines) {
        return from.write(std::string("forged-") + std::to_string(++forgeries) + letter + ".txt",
                          edited(from.text(letter), "# Created:", std::string(lines) + "# Created:"));
    };
    const auto dropped = [&](const Ceremony& from, char letter, std::string_view start) {
        return from.write(std::string("forged-") + std::to_string(++forgeries) + letter + ".txt",
                          without(from.text(letter), {start}));
    };
    const std::string none = ", but " + a + " says none";
    const std::string kbpk = aes.write("kbpk", "DD7515F2BFC17F85CE48F3CA25CB21F6\n");
    struct Case {
        std::string name;
        std::string forged;  // the path of the forged form, written below
        bool forgedFirst;
        Args options;
        std::string message;  // "FORGED" stands for the forged form's path
    };
    std::vector<Case> cases = {
        {"the attack: a MAC range a byte short of a block, under a zero key",
         added(aes, 'B', "# MAC range:   1,15\n# Zero secret: yes\n"),
         false,
         {},
         "FORGED line 8: zero secret yes on a form, which keysplit never writes: its MACs would give the key away"},
        {"a MAC range added",
         added(aes, 'B', "# MAC range:   1,15\n"),
         false,
         {},
         "FORGED line 7: MAC range 1,15" + none},
        {"a MAC mode added", added(aes, 'B', "# MAC mode:    CBC\n"), false, {}, "FORGED line 7: MAC mode CBC" + none},
        {"a MAC IV added",
         added(aes, 'B', "# MAC IV:      000102030405060708090A0B0C0D0E0F\n"),
         false,
         {},
         "FORGED line 7: MAC IV 000102030405060708090A0B0C0D0E0F" + none},
        {"zero secret no added",
         added(aes, 'B', "# Zero secret: no\n"),
         false,
         {},
         "FORGED line 7: zero secret no" + none},
        {"the key type left out",
         dropped(aes, 'B', "# Key type:"),
         false,
         {},
         "FORGED: no key type, but " + a + " line 4 says AES, 16 bytes"},
        {"the number of components left out",
         dropped(aes, 'B', "# Component:"),
         false,
         {},
         "FORGED: no number of components, but " + a + " line 3 says 2"},
        {"the KCV method left out",
         dropped(aes, 'B', "# KCV method:"),
         false,
         {},
         "FORGED: no KCV method, but " + a + " line 5 says CMAC"},
        {"the ECB KCV left out",
         dropped(aes, 'B', "# ECB KCV:"),
         false,
         {},
         "FORGED: no ECB KCV, but " + a + " line 6 says " + ecbKcv},
        {"the first form forged",
         added(aes, 'A', "# MAC range:   1,15\n"),
         true,
         {},
         b + ": no MAC range, but FORGED line 7 says 1,15"},
        {"with -tr31",
         added(aes, 'B', "# MAC range:   1,15\n"),
         false,
         {"-tr31", "D0000K0AB00E0000", "-kbpk-file", kbpk.c_str()},
         "FORGED line 7: MAC range 1,15" + none},
    };
    // DES forms say their parts' odd parity, which the key is formed with.
    const std::string desA = des.path('A');
    cases.push_back({"the parity left out",
                     dropped(des, 'B', "# Parity:"),
                     false,
                     {},
                     "FORGED: no parity, but " + desA + " line 5 says odd"});
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool isDes = k.name == "the parity left out";
        const std::string other = isDes ? des.path(k.forgedFirst ? 'B' : 'A') : k.forgedFirst ? b : a;
        Args args = k.options;
        if (k.forgedFirst)
            args.insert(args.end(), {k.forged.c_str(), other.c_str()});
        else
            args.insert(args.end(), {other.c_str(), k.forged.c_str()});
        keysplit_test::replaceAll(k.message, "FORGED", k.forged);
        const Outcome run = combine(args);
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, fault(k.message));
    }
    // Piped as one input, the forms are told apart by their first line.
    const Outcome piped =
        combine({}, aes.text('A') + edited(aes.text('B'), "# Created:", "# MAC range:   1,15\n# Created:"));
    const std::size_t linesOfA = linesOf(aes.text('A')).size();
    EXPECT_EQ(piped.err,
              fault("line " + std::to_string(linesOfA + 7) + ": MAC range 1,15, but the form at line 1 says none"));
    EXPECT_EQ(piped.out, "");
}

// Forms that say how many components the split made name the one left behind, before a key
// is formed.
TEST(CombineForms, MissingComponentIsNamed) {
    const Ceremony ceremony({"-generate", "32", "-key-type", "AES", "-parts", "3"});
    ASSERT_TRUE(ceremony.ok()) << ceremony.report();
    const std::string a = ceremony.path('A'), b = ceremony.path('B');
    for (const auto& [how, run] : {std::pair{"files", combine({a.c_str(), b.c_str()})},
                                   std::pair{"piped", combine({}, ceremony.text('A') + ceremony.text('B'))},
                                   std::pair{"-parts 2", combine({"-parts", "2", a.c_str(), b.c_str()})}}) {
        SCOPED_TRACE(how);
        EXPECT_EQ(run.status, kExitFailure);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, fault("component C is missing (the forms say 3)"));
    }
}

// The ECB KCV an AES key's forms give is checked against the key formed, beside its KCV by
// CMAC, each line saying its method. The published key 8A83...FED6 has the ECB KCV 46D88C and
// the CMAC KCV B32CFD (field notes).
TEST(CombineForms, EcbKcvIsChecked) {
    const Ceremony ceremony({"-input", "8A8349794C9EE9A4C2927098F249FED6", "-key-type", "AES"});
    ASSERT_TRUE(ceremony.ok()) << ceremony.report();
    const std::string a = ceremony.path('A'), b = ceremony.path('B');
    const Outcome sound = combine({a.c_str(), b.c_str()});
    EXPECT_EQ(sound.status, kExitSuccess) << sound.err;
    EXPECT_TRUE(sound.out.ends_with("Key KCV : B32CFD (CMAC)  ok\nKey KCV : 46D88C (ECB)  ok\n")) << sound.out;

    const auto wrong = [&](char letter) {
        return ceremony.write(std::string("wrong-") + letter + ".txt",
                              edited(ceremony.text(letter), "# ECB KCV:     46D88C", "# ECB KCV:     46D88D"));
    };
    const std::string wrongA = wrong('A'), wrongB = wrong('B');
    const Outcome mismatch = combine({wrongA.c_str(), wrongB.c_str()});
    EXPECT_EQ(mismatch.status, kExitFailure);
    EXPECT_TRUE(
        mismatch.out.ends_with("Key KCV : B32CFD (CMAC)  ok\nKey KCV : 46D88C (ECB)  MISMATCH (expected 46D88D)\n"))
        << mismatch.out;
    EXPECT_EQ(mismatch.err, fault("check values do not match: key"));
}

}  // namespace
