// Runs the whole program in-process on an argument vector made from the input and checks
// what a user would see: the exit status, standard output and standard error.
//
// The input is cut at NUL bytes into the arguments that follow the program path (an empty
// input means no arguments). Every run must end in one of three ways:
//   0  standard error empty, or the one warning line about ignored arguments (below);
//      standard output holds at most two pairs of warning lines, then
//      a report whose parts XOR to the key, each as long as the key, with MACs that are the
//      selected bytes of each part (and the key) encrypted as requested; with -kcv, a KCV
//      line for each part and the key, each that of the part as printed (or of the key) by
//      the method asked for; with -parity odd, or -forms of a DES key of odd parity without
//      -parity, parts of odd parity in every byte that XOR to the key in the seven key bits; with -kcv or -forms and no
//      -output-range, no MAC lines; with -forms, a form line for each part naming its form, which holds the part and
//      its check values, and no part on standard output; with -generate, a key (the XOR of the parts, odd parity for
//      DES) whose MAC and KCV are the report's;
//   1  standard error as for 0; the same warnings, then exactly one failure line: a "not
//      specified" line, "generate part code failed: " or "generate key failed: " with a
//      reason, or a line refusing -generate with -input or the label or without -forms, or
//      the key block options given wrongly together; or, when -input is not hexadecimal and any option beyond the
//      original seven was given, standard output empty and one line saying so on standard error; or, when forms could
//      not be written, standard output empty and one "keysplit: cannot write form" line on standard error after the
//      warning; or, when a key block (-input-tr31, its file replaced by one that does not
//      exist unless "-", the empty standard input) does not open, standard output empty and
//      one line about the block or its KBPK on standard error;
//   2  standard output empty; standard error holds the option error line (none for a help
//      request, and never a control character in it) followed by the complete usage text;
//   0  for a version request: standard error empty, one line on standard output that names
//      the program and its version.
// The warning line about ignored arguments says how many of the last arguments were
// ignored, after which word, and appears exactly when one of them begins with a dash and no
// "--" ended the options.
// The checks are invariants of the output, not a second copy of the program's decisions.
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
//
// Forms go nowhere but into a scratch directory of this process: a -forms value is replaced
// by its path before the run, and the directory is emptied after each run (and removed at
// exit). A failed run must leave it empty. A ceremony record (-record) goes to a scratch
// file beside it, removed after each run.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/threshold.hpp"
#include "programs/keysplit-combine/threshold_input.hpp"
#include "programs/keysplit/options.hpp"
#include "programs/keysplit/run.hpp"
#include "support/expected_usage.hpp"
#include "support/form.hpp"
#include "support/kcv.hpp"
#include "support/record_redirect.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"
#include "tool/exit_status.hpp"

namespace {

using keysplit::split::Request;
using keysplit_test::Bytes;

constexpr std::size_t kMaxArguments = 24;
constexpr std::string_view kProgram = "keysplit";

// What users see on a help request or an option error.
const std::string kUsage = keysplit_test::expectedUsage(kProgram);

constexpr std::array<std::string_view, 6> kOptionErrorStarts = {
    "bad flag syntax: ",         "flag provided but not defined: -", "flag provided but not defined: \"-",
    "flag needs an argument: -", "invalid boolean value ",           "invalid value ",
};

// Where a refusal prints follows one rule (docs/development.md, "Where refusals print"): a
// request the program will not carry out, judged from the options alone, is the one failure
// line on standard output, as the original request failures are; what fails on reading or
// writing outside input (a key, a key block, a recipient's key file, the forms directory, the
// record) is one line on standard error after "keysplit: ". Each kind of failure line is one
// row below: a new refusal is one more row, and a line that no row knows aborts the run, so
// that fuzzing never goes on past a message it cannot judge.
enum class Match {
    exact,       // the whole line
    withReason,  // the start, and a reason after it
};
struct Shape {
    std::string_view text;
    Match match;
};

bool matches(std::string_view line, const Shape& shape) {
    if (shape.match == Match::exact) return line == shape.text;
    return line.substr(0, shape.text.size()) == shape.text && line.size() > shape.text.size();
}

constexpr std::string_view kGenerateWithInput = "key value (-input) and -generate given together (give one)";
constexpr std::string_view kDrawWithoutForms =
    "key drawn (-generate) needs forms (-forms): its parts on standard output would show it";
constexpr std::string_view kZeroSecretRefused =
    "zero secret (-zero-secret) can't be used with -generate, -input-tr31 or -forms: its MACs would show the key and "
    "the parts";
constexpr std::string_view kKbpkWithoutBlock = "KBPK file (-kbpk-file) is for a key block (-input-tr31)";
constexpr std::string_view kSchemeWithoutThreshold = "scheme (-scheme) is for threshold custody (-threshold)";

// The failure lines on standard output (status 1), after the warnings.
constexpr Shape kFailureLines[] = {
    // the original request failures
    {"key value (-input) not specified", Match::exact},
    {"key type (-key-type) not specified", Match::exact},
    {"block mode (-block-mode) not specified", Match::exact},
    {"mac range (-output-range) not specified", Match::exact},
    {"generate part code failed: ", Match::withReason},
    // a drawn key, forms, labels and recipients
    {"generate key failed: ", Match::withReason},
    {kGenerateWithInput, Match::exact},
    {kDrawWithoutForms, Match::exact},
    {kZeroSecretRefused, Match::exact},
    {"label (-label) ", Match::withReason},
    {"recipient (-recipient) ", Match::withReason},
    // a key block
    {"key block (-input-tr31) ", Match::withReason},
    {kKbpkWithoutBlock, Match::exact},
    // threshold custody
    {kSchemeWithoutThreshold, Match::exact},
    {"scheme (-scheme) not supported (should be shamir or xor)", Match::exact},
    {"threshold (-threshold) must be 2 to 9, not ", Match::withReason},
    {"threshold custody is for 2 to 9 custodians (-parts), not ", Match::withReason},
    {"threshold (-threshold): ", Match::withReason},
    {"MAC options (-block-mode, -iv, -output-range, -zero-secret) do not go with -threshold: every share is checked "
     "by its KCV",
     Match::exact},
    {"odd parity (-parity) is for XOR components: Shamir shares are not keys", Match::exact},
    {"threshold split failed: ", Match::withReason},
    // a ceremony plan's SHA-256 on the record's lines
    {"record plan (-record-plan) ", Match::withReason},
};

// The one line on standard error (status 1, standard output empty) of a run that failed on
// outside input, each after "keysplit: ".
constexpr Shape kErrorLines[] = {
    // the key, typed, piped or given: refused with any option beyond the original seven
    {"key value (-input): ", Match::withReason},
    // a key block (-input-tr31, its file replaced by one that does not exist unless "-", the
    // empty standard input) and its KBPK; a key type the block's run judges against the block
    {"key block (-input-tr31): ", Match::withReason},
    {"KBPK file (-kbpk-file): ", Match::withReason},
    {"KBPK (-kbpk-file): ", Match::withReason},
    {"key type (-key-type) not supported (should be AES or DES)", Match::exact},
    // forms not written, or not sealed: a recipient's key file, the OpenPGP library
    {"cannot write form", Match::withReason},
    {"recipient (-recipient) ", Match::withReason},
    {"OpenPGP library ", Match::withReason},
    {"cannot load the OpenPGP library", Match::withReason},
};

// Where each error line may stand: those of a key, a key block and forms only on the runs
// that have them.
bool errorLineFits(std::string_view line, const keysplit::split::Request& r) {
    if (line.starts_with("key value (-input): ")) return r.laterOptions || r.input == "-";
    if (line.starts_with("cannot write form") || line.starts_with("recipient (-recipient) ") ||
        line.starts_with("OpenPGP library ") || line.starts_with("cannot load the OpenPGP library"))
        return !r.forms.empty();
    return true;
}

constexpr std::string_view kProgramPrefix = "keysplit: ";
// Every -recipient key file is replaced by this one, which does not exist: no file of the
// machine is read, and a run that names a recipient ends refusing its file, or the value.
constexpr std::string_view kNoKeyFile = "/nonexistent/keysplit-fuzz-key.asc";
// Every -input-tr31 file (but "-", the empty standard input) and -kbpk-file becomes this one,
// which does not exist.
constexpr std::string_view kNoBlockFile = "/nonexistent/keysplit-fuzz-block";

struct Run {
    int status = 0;
    std::string out;
    std::string err;
};

// Prints what the program did and aborts: a fault for libFuzzer to report.
[[noreturn]] void fault(const Run& run, std::string_view what) {
    std::fprintf(stderr, "fuzz_program: %.*s\n--- status %d\n--- standard output:\n%s--- standard error:\n%s---\n",
                 static_cast<int>(what.size()), what.data(), run.status, run.out.c_str(), run.err.c_str());
    std::abort();
}

void require(const Run& run, bool ok, std::string_view what) {
    if (!ok) fault(run, what);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The bytes a key text stands for: its hexadecimal digits (either case) decoded, or the
// text's own bytes when it is not hexadecimal.
Bytes keyBytesOf(std::string_view text) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes;
    if (text.size() % 2 == 0) {
        for (std::size_t i = 0; i < text.size(); i += 2) {
            const int high = digit(text[i]);
            const int low = digit(text[i + 1]);
            if (high < 0 || low < 0) return Bytes(text.begin(), text.end());
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        return bytes;
    }
    return Bytes(text.begin(), text.end());
}

// The directory every -forms value is turned into, made on first use.
class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_program.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("fuzz_program: mkdtemp");
            std::abort();
        }
        path_ = pattern;
    }
    ~ScratchDir() {
        empty();
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    // The names in the directory, hidden ones included.
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        if (DIR* d = ::opendir(path_.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                    list.emplace_back(e->d_name);
            ::closedir(d);
        }
        std::sort(list.begin(), list.end());
        return list;
    }
    void empty() const {
        for (const auto& name : names()) ::unlink((path_ + "/" + name).c_str());
    }

private:
    std::string path_;
};

const ScratchDir& scratch() {
    static const ScratchDir dir;
    return dir;
}

std::string contentOf(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

void checkUsage(const Run& run, const keysplit::tool::OptionFailure& why) {
    require(run, run.out.empty(), "standard output written on an option error or help request");
    require(run, endsWith(run.err, kUsage), "standard error does not end with the usage text");
    if (why.helpRequested) {
        require(run, run.err == kUsage, "a help request printed more than the usage text");
        return;
    }
    require(run, run.err == why.message + "\n" + std::string(kUsage), "option error and usage text do not match");
    require(run,
            std::none_of(why.message.begin(), why.message.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a control character in an option error line");
    require(run,
            std::any_of(kOptionErrorStarts.begin(), kOptionErrorStarts.end(),
                        [&](std::string_view start) { return startsWith(why.message, start); }),
            "unknown kind of option error");
}

void checkVersion(const Run& run) {
    require(run, run.status == keysplit::tool::kExitSuccess, "a version request did not end with status 0");
    require(run, run.err.empty(), "standard error written on a version request");
    require(run,
            startsWith(run.out, std::string(kProgram) + " ") && endsWith(run.out, "\n") &&
                run.out.find('\n') == run.out.size() - 1 && run.out.size() > kProgram.size() + 2,
            "a version request printed something other than one line with the name and version");
}

// Reads an unsigned decimal number at the start of `s` and removes it.
std::optional<std::size_t> takeNumber(std::string_view& s) {
    std::size_t n = 0;
    std::size_t digits = 0;
    while (digits < s.size() && digits < 6 && s[digits] >= '0' && s[digits] <= '9')
        n = n * 10 + static_cast<std::size_t>(s[digits++] - '0');
    if (digits == 0) return std::nullopt;
    s.remove_prefix(digits);
    return n;
}

// Standard error of a run without an option error: empty, or the warning that the last N
// arguments, after word M, were ignored, one of them beginning with a dash.
// Checks the warning about ignored arguments at the start of standard error, there exactly
// when `expected`; returns what standard error holds after it.
std::string_view checkIgnoredWarning(const Run& run, std::span<const char* const> args, bool expected) {
    std::string_view line = run.err;
    if (!expected) {
        require(run, !startsWith(line, "keysplit: warning: "), "a warning about ignored arguments, unexpected");
        return line;
    }
    require(run, !line.empty(), "no warning about ignored arguments");
    const auto take = [&](std::string_view word) {
        if (!startsWith(line, word)) return false;
        line.remove_prefix(word.size());
        return true;
    };
    require(run, take("keysplit: warning: "), "warning line without its start");
    const auto count = takeNumber(line);
    require(run, count.has_value() && *count > 0, "warning without a count");
    require(run, take(*count == 1 ? " argument after " : " arguments after "), "warning count without its word");
    std::size_t after = 0;
    if (!take("the program name")) {
        require(run, take("word "), "warning without a position");
        const auto word = takeNumber(line);
        require(run, word.has_value() && *word > 0, "warning without a word number");
        after = *word;
    }
    const std::string end = (*count == 1 ? " was" : " were") +
                            std::string(" ignored; options end at the first word that is not an option\n");
    require(run, startsWith(line, end), "warning line with an unexpected end");
    line.remove_prefix(end.size());
    require(run, after + *count == args.size(), "the warning does not count the last arguments");
    const auto ignored = args.subspan(after);
    require(run, std::any_of(ignored.begin(), ignored.end(), [](const char* a) { return a[0] == '-'; }),
            "a warning, but no ignored argument begins with a dash");
    return line;
}

// The output without its last line when that is the record's line ("Record  : "), which a
// run with -record prints after its report or failure line: the rest is judged as without.
std::string withoutRecordLine(std::string text) {
    const auto at = text.rfind("Record  : ");
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n') || text.find('\n', at) != text.size() - 1)
        return text;
    text.erase(at);
    return text;
}

// A threshold split's report: its Scheme line, each custodian's share (or form) and KCV, or
// the XOR components and their holders, then the key's KCV, which is the key's. Read back by
// keysplit-combine's threshold reader, the shares on standard output (or on the forms) form
// the key again: the key given, or, for a key drawn, the one whose KCV the report gives.
void checkThresholdReport(const Run& run, const Request& r, std::span<const std::string_view> all) {
    const bool forms = !r.forms.empty();
    require(run, all.size() > 3 && all[0].empty() && startsWith(all[1], "Scheme  : "),
            "a threshold report without its blank line and Scheme line");
    // Last, the split's own check that every K of the N form the key: C(N, K) sets.
    std::size_t sets = 1;
    for (std::int64_t i = 0; i < r.threshold; ++i)
        sets = sets * static_cast<std::size_t>(r.parts - i) / static_cast<std::size_t>(i + 1);
    require(run,
            all.back() == "Checked : every " + std::to_string(r.threshold) + " of " + std::to_string(r.parts) +
                              " form the key (" + std::to_string(sets) + (sets == 1 ? " set)" : " sets)"),
            "a threshold report without its Checked line last, or one that counts other sets");
    const auto rest = all.first(all.size() - 1);
    require(run, startsWith(rest.back(), "Key KCV : ") && rest.back().size() == 16,
            "a threshold report without the key's KCV line before its Checked line");
    keysplit::combine::ThresholdLines reader;
    const auto take = [&](std::string_view line, const std::string& where) {
        if (!reader.mayTake(line)) return;
        const auto taken = reader.take(line, where);
        if (taken && !*taken) fault(run, "a threshold report the threshold reader refuses: " + taken->error());
    };
    std::vector<std::string> names;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string_view line = rest[i];
        if (!forms) {
            take(line, "line " + std::to_string(i + 1));
            continue;
        }
        require(run, line.find(" Share: ") == std::string_view::npos && line.find(" Part: ") == std::string_view::npos,
                "a share on standard output with -forms");
        if (line.size() > 10 && line.substr(3, 7) == " Form: ") {
            const std::string name = std::string(1, line[2]) + ".txt";
            require(run, line.substr(10) == scratch().path() + "/" + name, "a form line names another path");
            names.push_back(name);
            const std::string content = contentOf(scratch().path() + "/" + name);
            const auto formLines = keysplit_test::linesOf(content);
            require(run, formLines.has_value(), "a share form that does not end with a line feed");
            for (std::size_t j = 0; j < formLines->size(); ++j) {
                require(run, (*formLines)[j].size() <= 80, "a share form wider than 80 columns");
                take((*formLines)[j], "forms/" + name + " line " + std::to_string(j + 1));
            }
        }
    }
    if (forms) {
        std::sort(names.begin(), names.end());
        require(run, scratch().names() == names, "the forms directory holds other files than the forms");
    }
    auto read = std::move(reader).finish();
    require(run, read.has_value(), "a threshold report whose shares do not read back");
    require(run,
            read->threshold.k == static_cast<std::size_t>(r.threshold) &&
                read->threshold.n == static_cast<std::size_t>(r.parts),
            "a Scheme line of another threshold than asked for");
    std::vector<keysplit::CustodianShare> given;
    for (const auto& v : read->values) {
        auto holder = std::find_if(given.begin(), given.end(),
                                   [&](const keysplit::CustodianShare& c) { return c.custodian == v.custodian; });
        if (holder == given.end()) holder = given.insert(given.end(), keysplit::CustodianShare{v.custodian, {}});
        holder->values.push_back({v.number, v.value.clone()});
    }
    const auto formed = keysplit::formThreshold(read->threshold, given);
    require(run, formed.has_value() && formed->disagreeing.empty(), "the shares of a threshold report form no key");
    const auto keyType = keysplit::parseKeyType(r.keyType);
    require(run, keyType.has_value(), "a threshold report for an unknown key type");
    const bool xorSets = read->threshold.scheme == keysplit::Scheme::xorSets;
    Bytes key(formed->key.begin(), formed->key.end());
    if (r.generate == 0) {
        const auto givenKey = keysplit::text::decodeGroupedHex(r.input);
        require(run, givenKey.has_value(), "a threshold report of a key that is not hexadecimal");
        // XOR components of odd parity form the key in its seven key bits.
        const std::uint8_t bits = xorSets && *keyType == keysplit::KeyType::des ? 0xFE : 0xFF;
        bool same = givenKey->size() == key.size();
        for (std::size_t i = 0; same && i < key.size(); ++i) same = ((*givenKey)[i] & bits) == (key[i] & bits);
        require(run, same, "the shares of a threshold report form another key");
        key.assign(givenKey->begin(), givenKey->end());
    }
    const auto method =
        r.kcvMethod.empty() ? keysplit::defaultKcvMethod(*keyType) : keysplit::parseKcvMethod(r.kcvMethod);
    require(run, method.has_value(), "a threshold report for an unknown KCV method");
    const auto kcv = keysplit::computeKcv(key, *keyType, *method);
    require(run, kcv.has_value(), "a threshold report of a key with no KCV");
    std::string hex(2 * kcv->size(), '\0');
    keysplit::text::encodeHexUpper(*kcv, hex.data());
    require(run, rest.back().substr(10) == hex, "a threshold report whose key KCV is not the key's");
}

void check(const Run& run, std::span<const char* const> args) {
    const auto request = keysplit::split::readRequest(args);
    if (!request && request.error().versionRequested) {
        checkVersion(run);
        return;
    }
    if (!request) {
        require(run, run.status == keysplit::tool::kExitUsage, "an option error did not end with status 2");
        checkUsage(run, request.error());
        return;
    }
    require(run, run.status == keysplit::tool::kExitSuccess || run.status == keysplit::tool::kExitFailure,
            "unexpected exit status");
    const Request& r = *request;
    const bool forms = !r.forms.empty();
    if (forms && run.status != keysplit::tool::kExitSuccess)
        require(run, scratch().names().empty(), "a failed run left files in the forms directory");
    const std::string_view err = checkIgnoredWarning(run, args, request->ignoredOptions.has_value());
    if (!err.empty()) {
        require(run,
                run.status == keysplit::tool::kExitFailure && run.out.empty() && startsWith(err, kProgramPrefix) &&
                    err.find('\n') == err.size() - 1,
                "standard error written, and not one line of the program's own with status 1 and nothing on standard "
                "output");
        const std::string_view line = err.substr(kProgramPrefix.size(), err.size() - kProgramPrefix.size() - 1);
        require(run,
                std::any_of(std::begin(kErrorLines), std::end(kErrorLines),
                            [&](const Shape& shape) { return matches(line, shape); }),
                "an unknown line on standard error (a new refusal? add its shape to kErrorLines)");
        require(run, errorLineFits(line, r), "an error line of a kind this run can't have");
        return;
    }
    require(run, err.empty(), "standard error written without an option error");

    const auto lines = keysplit_test::linesOf(run.out);
    require(run, lines.has_value(), "standard output does not end with a line feed");
    // Warning pairs for the key and the IV, each at most once.
    std::size_t at = 0;
    for (int pair = 0; pair < 2 && at + 1 < lines->size() && startsWith((*lines)[at], "invalud "); ++pair, at += 2)
        require(run, startsWith((*lines)[at + 1], "!! use byte array of input string as "),
                "a warning line without its second line");
    const auto rest = std::span(*lines).subspan(at);

    if (run.status == keysplit::tool::kExitFailure) {
        require(run, rest.size() == 1, "a failed run did not print exactly one failure line");
        require(run,
                std::any_of(std::begin(kFailureLines), std::end(kFailureLines),
                            [&](const Shape& shape) { return matches(rest[0], shape); }),
                "an unknown failure line (a new refusal? add its shape to kFailureLines)");
        require(run, rest[0] != kSchemeWithoutThreshold || (!r.scheme.empty() && r.threshold == 0),
                "a scheme refused without threshold custody, or with it");
        require(run,
                rest[0] != kZeroSecretRefused ||
                    (r.zeroSecret && (r.generate != 0 || !r.inputTr31.empty() || !r.forms.empty())),
                "a zero secret refused without -generate, -input-tr31 or -forms");
        require(run, rest[0] != kDrawWithoutForms || (r.generate != 0 && !forms),
                "a drawn key refused without forms, yet -forms was given");
        return;
    }
    // A drawn key's parts never reach standard output.
    require(run, r.generate == 0 || forms, "a drawn key split without forms");
    if (r.threshold != 0) {
        checkThresholdReport(run, r, rest);
        return;
    }

    auto report = keysplit_test::parseReport(rest);
    require(run, report.has_value(), "status 0 without a well-formed report");
    if (forms) {
        require(run, report->parts.empty(), "a part on standard output with -forms");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < report->forms.size(); ++i) {
            const std::string name = std::string(1, static_cast<char>('A' + i)) + ".txt";
            names.push_back(name);
            require(run, report->forms[i] == scratch().path() + "/" + name, "a form line names another path");
            const auto form = keysplit_test::parseForm(contentOf(report->forms[i]));
            require(run, form.has_value(), "a form that does not read back");
            require(run, form->widest <= 80, "a form wider than 80 columns");
            require(run,
                    form->mac == report->partMacs[i] && form->kcv == report->partKcvs.at(i) &&
                        form->keyKcv == report->keyKcv.value(),
                    "a form's check values differ from the report's");
            std::string hex(2 * form->part.size(), '\0');
            keysplit::text::encodeHexUpper(form->part, hex.data());
            require(run, run.out.find(hex) == std::string::npos, "a part of a form on standard output");
            report->parts.push_back(form->part);
        }
        require(run, scratch().names() == names, "the forms directory holds other files than the forms");
    }
    require(run, report->parts.size() == static_cast<std::size_t>(r.parts), "wrong number of parts");
    const auto drawnType = keysplit::parseKeyType(r.keyType);
    Bytes key = keyBytesOf(r.input);
    if (r.generate != 0) {
        // A drawn key is known only through its parts: their XOR, odd parity for DES keys.
        key.assign(report->parts.at(0).size(), 0);
        for (const auto& part : report->parts)
            for (std::size_t i = 0; i < key.size() && i < part.size(); ++i) key[i] ^= part[i];
        require(run, drawnType.has_value(), "a key drawn for an unknown key type");
        if (*drawnType == keysplit::KeyType::des) keysplit::setOddParity(key);
        require(run, key.size() == static_cast<std::size_t>(r.generate), "a drawn key of another length");
    }
    const bool kcv = r.kcv || forms;
    std::size_t macFrom = 0;
    if (r.outputRange.empty()) {
        require(run, kcv, "a report without an output range and without KCVs");
        require(run, report->keyMac.empty(), "MAC lines without an output range");
    } else {
        const auto range = keysplit::checkOutputRange(r.outputRange, static_cast<std::int64_t>(key.size()));
        require(run, range.has_value(), "report printed for an output range that does not resolve");
        require(run, report->keyMac.size() == static_cast<std::size_t>(range->to - range->from),
                "MAC length differs from the output range");
        macFrom = static_cast<std::size_t>(range->from);
    }
    const keysplit_test::MacCipher cipher{keysplit::text::toUpperSimple(r.keyType),
                                          keysplit::text::toUpperSimple(r.blockMode), r.zeroSecret,
                                          r.iv.empty() ? Bytes{} : keyBytesOf(r.iv)};
    // A report is printed only for a parity the split accepted: none, or odd; the forms of
    // a DES key of odd parity have odd parity unless -parity says none.
    const bool parityNone = keysplit::text::toUpperSimple(r.parity) == "NONE";
    const bool oddParity =
        (!r.parity.empty() && !parityNone) ||
        (r.parity.empty() && forms && drawnType == keysplit::KeyType::des && keysplit::hasOddParity(key));
    const std::string fault =
        keysplit_test::checkSplit(*report, key, cipher, macFrom, oddParity ? std::uint8_t{0xFE} : std::uint8_t{0xFF});
    require(run, fault.empty(), fault);
    if (oddParity)
        for (const auto& part : report->parts) require(run, keysplit::hasOddParity(part), "a part of even parity");

    require(run, kcv == report->keyKcv.has_value(), "KCV lines without -kcv, or none with it");
    if (!kcv) return;
    const auto keyType = keysplit::parseKeyType(r.keyType);
    require(run, keyType.has_value(), "report printed for an unknown key type");
    // Not named: ECB for DES keys, CMAC for AES keys.
    const auto byDefault = *keyType == keysplit::KeyType::des ? keysplit::KcvMethod::ecb : keysplit::KcvMethod::cmac;
    const auto method = r.kcvMethod.empty() ? byDefault : keysplit::parseKcvMethod(r.kcvMethod);
    require(run, method.has_value(), "report printed for an unknown KCV method");
    const std::string kcvFault = keysplit_test::checkKcvs(*report, key, *keyType, *method);
    require(run, kcvFault.empty(), kcvFault);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The arguments, NUL-terminated as the program receives them.
    std::vector<std::string> arguments;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            if (arguments.size() == kMaxArguments) break;
            const auto nul = input.find('\0', start);
            arguments.emplace_back(input.substr(start, nul - start));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
    }
    const std::string record = scratch().path() + ".record";
    keysplit_test::redirectRecord(arguments, record);
    std::vector<const char*> argv{kProgram.data()};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    // A -forms value becomes the scratch directory: the view into the arguments tells which
    // argument, and where in it, holds the value that counts.
    if (const auto request = keysplit::split::readRequest(std::span(argv).subspan(1));
        request && !request->forms.empty()) {
        for (auto& a : arguments) {
            const char* value = request->forms.data();
            if (value >= a.data() && value < a.data() + a.size()) {
                a.replace(static_cast<std::size_t>(value - a.data()), request->forms.size(), scratch().path());
                break;
            }
        }
        argv.assign({kProgram.data()});
        for (const auto& a : arguments) argv.push_back(a.c_str());
    }
    // Every -recipient key file becomes kNoKeyFile, one at a time, the arguments read again
    // after each.
    for (bool replaced = true; replaced;) {
        replaced = false;
        const auto request = keysplit::split::readRequest(std::span(argv).subspan(1));
        if (!request) break;
        for (const std::string_view value : request->recipients) {
            const auto equals = value.find('=');
            if (equals == std::string_view::npos || value.substr(equals + 1) == kNoKeyFile) continue;
            const std::string_view file = value.substr(equals + 1);
            for (auto& a : arguments) {
                if (file.data() >= a.data() && file.data() <= a.data() + a.size()) {
                    a.replace(static_cast<std::size_t>(file.data() - a.data()), file.size(), kNoKeyFile);
                    replaced = true;
                    break;
                }
            }
            if (replaced) break;
        }
        argv.assign({kProgram.data()});
        for (const auto& a : arguments) argv.push_back(a.c_str());
    }

    // Every -input-tr31 file but "-", and every -kbpk-file, becomes kNoBlockFile.
    for (bool replaced = true; replaced;) {
        replaced = false;
        const auto request = keysplit::split::readRequest(std::span(argv).subspan(1));
        if (!request) break;
        for (const std::string_view file : {request->inputTr31, request->kbpkFile}) {
            if (file.empty() || file == "-" || file == kNoBlockFile) continue;
            for (auto& a : arguments) {
                if (file.data() >= a.data() && file.data() <= a.data() + a.size()) {
                    a.replace(static_cast<std::size_t>(file.data() - a.data()), file.size(), kNoBlockFile);
                    replaced = true;
                    break;
                }
            }
            if (replaced) break;
        }
        argv.assign({kProgram.data()});
        for (const auto& a : arguments) argv.push_back(a.c_str());
    }

    keysplit_test::StringInput in;
    keysplit_test::StringOutput out;
    keysplit_test::StringOutput err;
    Run run;
    run.status = keysplit::split::run(argv, in, out, err);
    run.out = withoutRecordLine(std::move(out.text));
    run.err = std::move(err.text);
    check(run, std::span(argv).subspan(1));
    scratch().empty();
    // A run with a record adds its started line and its ending, whatever its outcome, but
    // for a help or version request; a record read before an option error counts, with its
    // ending alone.
    const std::string recorded = contentOf(record);
    ::unlink(record.c_str());
    const auto request = keysplit::split::readRequest(std::span(argv).subspan(1));
    const bool withRecord = request ? request->record.has_value()
                                    : !request.error().helpRequested && !request.error().versionRequested &&
                                          request.error().readSoFar.isGiven("record");
    require(run, std::count(recorded.begin(), recorded.end(), '\n') == (withRecord ? (request ? 2 : 1) : 0),
            "the record does not hold the run's lines");
    return 0;
}
