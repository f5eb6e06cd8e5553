// Runs keysplit-combine in-process on an argument vector and a standard input made from the
// fuzz input, and checks what a user would see: the exit status, standard output, standard
// error and, at a terminal, what was shown there.
//
// Input layout: the first byte picks the kind of standard input (bit 0: a terminal; bits 1-3:
// the size of the pieces a read delivers). The rest is cut at the first 0x1E byte: before it,
// the arguments after the program path, separated by NUL bytes (none if empty); after it,
// standard input. Without a 0x1E byte all of it is arguments and standard input is empty.
// Operands name files: "-" is standard input; an input with an operand that holds a "/" is
// passed over, so that a fuzzer reads no file beyond the working directory (nor a terminal
// or device); the corpus names files that do not exist. So is an input that names a PKCS#11
// module: a library of the user's choosing, whose PIN is asked at the controlling terminal.
//
// Every run must end in one of three ways:
//   2  standard output empty, nothing asked at the terminal; standard error holds the option
//      error line (none for a help request), after the IV's warning lines if any, followed by
//      the complete usage text.
//   0  no fault line and no mismatch; standard output is well-formed check-value lines ending
//      with the key's KCV line, and with the key line only if it was asked for, whose KCV is
//      the key KCV printed. A receipt check (-receipt) prints instead the lines of one
//      component, every one "ok", and no key line.
//   Always: a MAC made under a zero key is its verdict alone (or says why it is not shown),
//      whatever its range, unless -print-key shows the key anyway.
//   1  one fault line on standard error, or the mismatch line naming exactly the components
//      (and the key) whose lines say MISMATCH; never the key line. Piped, a fault leaves
//      standard output empty.
// With -tr31 and -kbpk-file, a successful run ends with the key block line, whose header is
// the one given with its length digits filled in, and no failed run prints one. The
// arguments "@kbpk-tdes" and "@kbpk-aes" stand for private files holding a 16-byte TDES KBPK
// and a 32-byte AES one, made once per process, so that the fuzzer reaches the wrapping.
// And always: no component read (a run of 16 or more of its hex digits) appears in any
// message or prompt; the echo is on again at the end; and the same input delivered one byte
// at a time gives the same run.
// The checks are invariants of the output, not a second copy of the program's decisions.
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/key_block.hpp"
#include "programs/keysplit-combine/options.hpp"
#include "programs/keysplit-combine/run.hpp"
#include "support/expected_combine_usage.hpp"
#include "support/hex.hpp"
#include "support/record_redirect.hpp"
#include "support/report.hpp"
#include "support/streams.hpp"
#include "text/quote.hpp"
#include "tool/exit_status.hpp"

namespace {

constexpr std::size_t kMaxArguments = 24;
constexpr std::string_view kProgram = "keysplit-combine";
constexpr std::string_view kFaultStart = "keysplit-combine: ";
constexpr std::string_view kMismatchStart = "keysplit-combine: check values do not match: ";
constexpr std::string_view kKeyLabel = "Key     : ";
constexpr std::string_view kBlockLabel = "Key TR31: ";
constexpr std::size_t kSecretRun = 16;

const std::string kUsage = keysplit_test::expectedCombineUsage(kProgram);

// The starts of the option error lines (status 2, before the usage text), one row for each
// kind: a new option's refusal is one more row, and a line that no row knows aborts the run,
// so that fuzzing never goes on past a message it cannot judge. Every one of them is on
// standard error, before the usage text (docs/development.md, "Where refusals print").
constexpr std::string_view kOptionErrorStarts[] = {
    // the option reader
    "bad flag syntax: ",
    "flag provided but not defined: -",
    "flag provided but not defined: \"-",  // a name with control characters, quoted
    "flag needs an argument: -",
    "invalid boolean value ",
    "invalid value ",
    // the check parameters
    "key type (-key-type) ",
    "number of components (-parts) must be 2 to 9\n",
    "KCV method (-kcv-method) ",
    "parity (-parity) ",
    "block mode (-block-mode) ",
    "MAC options",
    // a key block out
    "key block options (-tr31, -kbpk-file) must be given together\n",
    "TR-31 header (-tr31): ",
    "optional block (-tr31-block) ",
    "optional blocks (-tr31-block): ",
    // a PKCS#11 token
    "PKCS#11 options (",
    "token label (-pkcs11-token) ",
    "key label (-pkcs11-label) ",
    "key ID (-pkcs11-id): ",
    "key usage (-pkcs11-usage): ",
    "token list (-pkcs11-list) needs -pkcs11-module and takes no other option or file\n",
    // a key wrapped for a service
    "key wrap options (-wrap-key, -wrap-out, -wrap-scheme, -wrap-key-id, -wrap-ca) need -wrap-for\n",
    "service (-wrap-for) not supported (should be ",
    "scheme (-wrap-scheme) ",
    "wrapping key (-wrap-key) not specified\n",
    "output file (-wrap-out) not specified\n",
    "key identifier (-wrap-key-id) ",
    "CA (-wrap-ca) ",
    // threshold custody
    "threshold (-threshold) ",
    // a receipt, and the record
    "receipt (-receipt) ",
    "record check (-check-record) takes no other option but -record-head, and no file\n",
    "record head (-record-head) ",
    "record plan (-record-plan) ",
};

struct Run {
    int status = 0;
    std::string out;
    std::string err;
    std::string terminal;
};

// A private file holding `hex`, made once and removed when the process ends.
class KbpkFile {
public:
    explicit KbpkFile(std::string_view hex) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-combine-kbpk-XXXXXX").string();
        const int fd = ::mkstemp(pattern.data());  // mode 0600
        if (fd < 0) std::abort();
        ::close(fd);
        path_ = pattern;
        std::ofstream(path_) << hex << "\n";
    }
    ~KbpkFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The argument as the program gets it: "@kbpk-tdes" and "@kbpk-aes" become their files.
std::string argumentOf(std::string_view text) {
    static const KbpkFile tdes("DD7515F2BFC17F85CE48F3CA25CB21F6");
    static const KbpkFile aes("4141414141414141414141414141414141414141414141414141414141414141");
    if (text == "@kbpk-tdes") return tdes.path();
    if (text == "@kbpk-aes") return aes.path();
    return std::string(text);
}

// The output without its last line when that is the record's line ("Record  : "), which
// names a line written at a time of its own: the rest is judged, and compared between runs.
std::string withoutRecordLine(std::string text) {
    const auto at = text.rfind("Record  : ");
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n') || text.find('\n', at) != text.size() - 1)
        return text;
    text.erase(at);
    return text;
}

// The output with the key block's random part cut off: the same run gives the same text.
std::string withoutRandomBlock(std::string text) {
    const auto at = text.find(kBlockLabel);
    if (at == std::string::npos) return text;
    const auto end = text.find('\n', at);
    const std::size_t keep = at + kBlockLabel.size() + keysplit::kKeyBlockHeaderLength;
    if (end == std::string::npos || end < keep) return text;
    return text.erase(keep, end - keep);
}

[[noreturn]] void fault(const Run& run, std::string_view what) {
    std::fprintf(stderr,
                 "fuzz_combine: %.*s\n--- status %d\n--- standard output:\n%s--- standard error:\n%s"
                 "--- terminal:\n%s\n---\n",
                 static_cast<int>(what.size()), what.data(), run.status, run.out.c_str(), run.err.c_str(),
                 run.terminal.c_str());
    std::abort();
}

void require(const Run& run, bool ok, std::string_view what) {
    if (!ok) fault(run, what);
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isUpperHex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isHex(c) && !std::islower(c); });
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The lines of standard input that hold components: piped, the Part lines and the lines that
// begin with a hex digit ("#" lines are comments); at a terminal, the answers to the component
// prompts. Each question shown on the terminal reads one line, so the answers are found by
// the questions, in order: the number of components, a component, an expected value, whether
// to enter a component again.
std::vector<std::string_view> componentLines(std::string_view in, bool terminal, std::string_view shown) {
    std::vector<std::string_view> lines;
    while (!in.empty()) {
        const auto nl = in.find('\n');
        lines.push_back(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    if (!terminal) return lines;
    std::vector<std::string_view> answers;
    std::size_t asked = 0;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        const std::string_view rest = shown.substr(at);
        const bool component = rest.starts_with("Enter component ") && rest.size() >= 19 && rest[16] >= 'A' &&
                               rest[16] <= 'I' && rest.substr(17, 2) == ": ";
        if (component && asked < lines.size()) answers.push_back(lines[asked]);
        if (component || rest.starts_with("(2 to 9): ") || rest.starts_with("(A to I): ") ||
            rest.starts_with("(Enter to skip): ") || rest.starts_with("[y/N]: "))
            ++asked;
    }
    return answers;
}

// The components in `lines` as runs of hex digits, single spaces between groups dropped,
// upper-cased.
std::vector<std::string> secretRuns(const std::vector<std::string_view>& lines, bool terminal) {
    std::vector<std::string> runs;
    for (std::string_view line : lines) {
        if (terminal) {
            // every answer to a component prompt
        } else if (line.size() > 10 && line.starts_with("  ") && line.substr(3, 7) == " Part: ") {
            line.remove_prefix(10);
        } else if (line.empty() || !isHex(line[0])) {
            continue;
        }
        std::string run;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            const char c = i < line.size() ? line[i] : '\0';
            if (isHex(c)) {
                run += c;
                continue;
            }
            if (c == ' ' && i > 0 && i + 1 < line.size() && isHex(line[i - 1]) && isHex(line[i + 1])) continue;
            if (run.size() >= kSecretRun) runs.push_back(upper(run));
            run.clear();
        }
    }
    return runs;
}

// Upper case, spaces dropped: so that no grouping or case of the output hides a secret.
std::string flattened(std::string_view text) {
    std::string flat;
    for (char c : text)
        if (c != ' ') flat += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return flat;
}

// True when `text` holds a run of a secret. A run that the arguments hold too is not
// counted: messages name files as given, and a fuzzer can name a file after a component.
bool containsSecret(std::string_view text, const std::vector<std::string>& secrets, std::string_view arguments) {
    const std::string flat = flattened(text);
    const std::string given = flattened(arguments);
    for (const auto& s : secrets)
        for (std::size_t i = 0; i + kSecretRun <= s.size(); ++i) {
            const std::string_view run = std::string_view(s).substr(i, kSecretRun);
            if (flat.find(run) != std::string::npos && given.find(run) == std::string::npos) return true;
        }
    return false;
}

// The terminal's text without the check values it showed ("KCV of component A: <value>").
std::string withoutShownValues(std::string_view terminal) {
    std::string out;
    while (!terminal.empty()) {
        const auto nl = terminal.find('\n');
        std::string_view line = terminal.substr(0, nl);
        terminal = nl == std::string_view::npos ? std::string_view() : terminal.substr(nl + 1);
        // The double records echo changes as marks, so a value shown may follow one.
        for (const std::string_view shown : {"KCV of ", "MAC of "})
            if (const auto at = line.find(shown); at != std::string_view::npos)
                line = line.substr(0, line.find(": ", at));
        out += line;
        out += '\n';
    }
    return out;
}

// Strips the IV's two warning lines from the front of standard error, if there.
std::string_view afterWarnings(const Run& run, std::string_view err) {
    if (!err.starts_with("invalud IV (-iv): ")) return err;
    const auto first = err.find('\n');
    require(run, first != std::string_view::npos, "a warning line without a line feed");
    err.remove_prefix(first + 1);
    constexpr std::string_view second = "!! use byte array of input string as IV !!\n";
    require(run, err.starts_with(second), "the first warning line without its second");
    err.remove_prefix(second.size());
    return err;
}

// One check-value line: "<label><value>" and an optional verdict. Returns the letter ('K' for
// the key) and whether it says MISMATCH. A receipt's MAC that would give its component away
// is a verdict alone ("  B MAC : ok"): `hidden`.
struct CheckLine {
    char owner;
    bool kcv;
    bool mismatch;
    bool ok;
    bool hidden;
    bool ecb;  // the key's ECB KCV, beside its KCV by CMAC
};

std::optional<CheckLine> parseCheckLine(std::string_view line) {
    if (line.size() < 11) return std::nullopt;
    CheckLine parsed{};
    if (line.starts_with("Key ")) {
        parsed.owner = 'K';
    } else if (line.starts_with("  ") && line[2] >= 'A' && line[2] <= 'I' && line[3] == ' ') {
        parsed.owner = line[2];
    } else {
        return std::nullopt;
    }
    const std::string_view kind = line.substr(4, 6);
    if (kind != "MAC : " && kind != "KCV : ") return std::nullopt;
    parsed.kcv = kind == "KCV : ";
    std::string_view rest = line.substr(10);
    // A MAC under a zero key: its verdict alone, or, with none expected, why it is not shown.
    if (!parsed.kcv &&
        (rest == "ok" || rest == "MISMATCH" || rest.starts_with("not shown (under a zero key it gives "))) {
        parsed.hidden = true;
        parsed.ok = rest == "ok";
        parsed.mismatch = rest == "MISMATCH";
        return parsed;
    }
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (!isUpperHex(value) || value.size() % 2 != 0) return std::nullopt;
    if (parsed.kcv && value.size() != 6) return std::nullopt;
    if (end == std::string_view::npos) return parsed;
    rest.remove_prefix(end);
    // The key's KCV says its method when another method's stands beside it.
    if (parsed.owner == 'K' && parsed.kcv && (rest.starts_with(" (CMAC)") || rest.starts_with(" (ECB)"))) {
        parsed.ecb = rest.starts_with(" (ECB)");
        rest.remove_prefix(parsed.ecb ? 6 : 7);
        if (rest.empty()) return parsed;
    }
    if (rest == "  ok") {
        parsed.ok = true;
        return parsed;
    }
    constexpr std::string_view mismatch = "  MISMATCH (expected ";
    if (!rest.starts_with(mismatch) || !rest.ends_with(")")) return std::nullopt;
    const std::string_view expected = rest.substr(mismatch.size(), rest.size() - mismatch.size() - 1);
    if (!isUpperHex(expected) || expected == value) return std::nullopt;
    parsed.mismatch = true;
    return parsed;
}

void checkUsage(const Run& run) {
    require(run, run.out.empty(), "standard output written on an option error or help request");
    require(run, run.terminal.empty(), "the terminal was used on an option error or help request");
    require(run, run.err.ends_with(kUsage), "standard error does not end with the usage text");
    const std::string_view before =
        afterWarnings(run, std::string_view(run.err).substr(0, run.err.size() - kUsage.size()));
    if (before.empty()) return;  // a help request
    // One line, unless an argument it names holds line feeds itself.
    require(run, before.ends_with('\n'), "no option error line before the usage text");
    require(run,
            std::any_of(std::begin(kOptionErrorStarts), std::end(kOptionErrorStarts),
                        [&](std::string_view start) { return before.starts_with(start); }),
            "unknown kind of option error (a new refusal? add its start to kOptionErrorStarts)");
}

// A key block as printed: the header given, with its length digits naming the block's own
// length, its optional blocks those asked for (and a PB block when they need padding), then
// whole cipher blocks of upper-case hex (the key field, then the MAC).
void checkBlock(const Run& run, std::string_view block, const keysplit::KeyBlockHeader& header) {
    const std::size_t cipherBlock = header.version == 'B' ? 8 : 16;
    const std::string given = keysplit::encodeKeyBlockHeader(header, block.size());
    require(run, block.size() > given.size(), "a key block shorter than its header");
    require(run,
            block.substr(0, 12) == std::string_view(given).substr(0, 12) &&
                block.substr(14, 2) == std::string_view(given).substr(14, 2),
            "a key block under another header than the one given, or with a wrong length");
    const std::size_t asked = header.optionalBlocks.size();
    char count[4];
    std::snprintf(count, sizeof count, "%02zu", asked);
    char padded[4];
    std::snprintf(padded, sizeof padded, "%02zu", asked + 1);
    require(run, block.substr(12, 2) == count || block.substr(12, 2) == padded,
            "a key block whose optional-block count is not the blocks asked for");
    if (asked > 0) return;  // their data is computed or random: the unwrapping tests judge it
    require(run, (block.size() - 16) % (2 * cipherBlock) == 0, "a key block not of whole cipher blocks");
    require(run, isUpperHex(block.substr(16)), "a key block that is not upper-case hex after its header");
}

void check(const Run& run, std::span<const char* const> args, std::string_view in, bool terminal) {
    require(run, run.status == 0 || run.status == 1 || run.status == 2, "unexpected exit status");
    if (run.status == keysplit::tool::kExitUsage) {
        checkUsage(run);
        return;
    }
    const auto request = keysplit::combine::readRequest(args);
    if (!request && request.error().versionRequested) {
        // One line with the name and the version, before anything is read.
        require(run, run.status == keysplit::tool::kExitSuccess && run.err.empty(),
                "a version request did not end with status 0 and nothing on standard error");
        require(run,
                run.out.starts_with(std::string(kProgram) + " ") && run.out.ends_with("\n") &&
                    run.out.find('\n') == run.out.size() - 1 && run.out.size() > kProgram.size() + 2,
                "a version request printed something other than one line with the name and version");
        return;
    }
    require(run, request.has_value(), "options that fail to read did not end with status 2");
    if (request->checkRecord) {
        // Given alone (status 2 otherwise): the scratch record is never there to check.
        require(run,
                run.status == keysplit::tool::kExitFailure && run.out.empty() && run.err.starts_with(kFaultStart) &&
                    run.err.ends_with(": No such file or directory\n"),
                "a record check of a missing file did not fail with one line");
        return;
    }
    keysplit_test::StringOutput ignored;
    keysplit::tool::Lines warnings(ignored);
    const auto settings = keysplit::combine::readSettings(*request, warnings);
    require(run, settings.has_value(), "options that fail their checks did not end with status 2");

    // Standard error: the IV's warnings, then at most one line of the program's own.
    const std::string_view message = afterWarnings(run, run.err);
    require(run, message.empty() || (message.starts_with(kFaultStart) && message.find('\n') == message.size() - 1),
            "standard error is not at most one line of the program's own");

    const std::string out = withoutRecordLine(run.out);
    const auto lines = keysplit_test::linesOf(out);
    require(run, lines.has_value(), "standard output does not end with a line feed");
    std::string mismatched;
    bool keyLine = false;
    bool keyLines = false;
    bool keyKcv = false;
    bool allOk = true;
    char last = 'A' - 1;
    std::string printedKeyKcv;
    std::optional<std::string_view> blockLine;
    bool threshold = false;   // a Scheme line, or a Formed line, came
    bool formedLine = false;  // the custodians who formed the key were named
    for (std::size_t i = 0; i < lines->size(); ++i) {
        const std::string_view line = (*lines)[i];
        if (line.starts_with(kBlockLabel)) {
            require(run, i + 1 == lines->size(), "the key block line is not the last line");
            blockLine = line.substr(kBlockLabel.size());
            continue;
        }
        if (line.starts_with(kKeyLabel)) {
            require(run, i + 1 == lines->size() || (i + 2 == lines->size() && (*lines)[i + 1].starts_with(kBlockLabel)),
                    "the key line is not the last line but for the key block");
            keyLine = true;
            continue;
        }
        // Threshold shares: a Scheme line first (piped), the shares' KCV lines (an XOR
        // component's labelled by its number), a line for each share that does not agree, and
        // the custodians who formed the key, before the key's lines.
        if (i == 0 && line.starts_with("Scheme  : ")) {
            threshold = true;
            continue;
        }
        if (line.starts_with("Formed  : by ")) {
            require(run, !formedLine && !keyLines, "a second Formed line, or one after the key's lines");
            threshold = formedLine = true;
            continue;
        }
        std::string relabelled;  // an XOR component's line with a letter's label, to be parsed alike
        std::string thresholdName;
        if (threshold && line.size() > 10 && line[2] >= 'A' && line[2] <= 'I' &&
            line.substr(3).starts_with(" Share: does not agree with the key of ")) {
            require(run, !formedLine, "a share that does not agree after the Formed line");
            const std::string name(1, line[2]);
            if (!std::string(", " + mismatched + ", ").contains(", " + name + ", "))
                mismatched += (mismatched.empty() ? "" : ", ") + name;
            continue;
        }
        if (threshold && line.size() > 4 && line[2] >= '0' && line[2] <= '9' && line[3] == ' ' &&
            (line[1] == ' ' || (line[1] >= '0' && line[1] <= '9')) && line[0] == ' ') {
            thresholdName = "component " + std::string(line.substr(line[1] == ' ' ? 2 : 1, line[1] == ' ' ? 1 : 2));
            relabelled = "  A" + std::string(line.substr(3));
        }
        const auto parsed = parseCheckLine(relabelled.empty() ? line : std::string_view(relabelled));
        require(run, parsed.has_value(), "a malformed line on standard output");
        require(run, !keyKcv || parsed->ecb, "a line after the key's KCV line other than the key");
        if (threshold) {
            require(run, parsed->kcv || parsed->owner == 'K', "a MAC line of a threshold share");
            if (parsed->owner != 'K') {
                require(run, !formedLine && !keyLines, "a share's line after the key's");
                if (parsed->mismatch) {
                    const std::string name = thresholdName.empty() ? std::string(1, parsed->owner) : thresholdName;
                    mismatched += (mismatched.empty() ? "" : ", ") + name;
                }
                allOk = allOk && parsed->ok;
                continue;
            }
        }
        // A MAC under a zero key is the value encrypted under a key everybody knows: never
        // shown, whatever its range, but with the key.
        const bool zeroSecret = settings->given.zeroSecret && settings->given.zeroSecret->value;
        require(run, !parsed->hidden || (zeroSecret && !settings->printKey), "a MAC not shown, for no reason");
        require(run, parsed->kcv || parsed->hidden || !zeroSecret || settings->printKey,
                "a MAC under a zero key shown without -print-key");
        allOk = allOk && parsed->ok;
        if (parsed->owner == 'K') {
            require(run, !settings->receipt, "a key's line in a receipt check");
            keyLines = true;
        } else if (threshold) {
            // judged above
        } else if (settings->receipt) {
            require(run, last < 'A' || parsed->owner == last, "a receipt check of two components");
            last = parsed->owner;
        } else {
            require(run, !keyLines, "a component's line after the key's");
            require(run, parsed->owner == last || parsed->owner == last + 1, "components out of order");
            last = parsed->owner;
        }
        if (parsed->mismatch) {
            const std::string name = parsed->owner == 'K' ? "key" : std::string(1, parsed->owner);
            if (!mismatched.ends_with(name)) mismatched += (mismatched.empty() ? "" : ", ") + name;
        }
        if (parsed->owner == 'K' && parsed->kcv && !parsed->ecb) {
            keyKcv = true;
            printedKeyKcv = std::string(line.substr(10, 6));
        }
    }

    const auto secrets = secretRuns(componentLines(in, terminal, run.terminal), terminal);
    // Check values (and the key) stand in labelled places whose form is checked above and
    // whose values the known-answer tests check; a fuzzer can learn a value shown and type
    // it as a component, so they are left out here: what must never show a component is
    // every message and every prompt.
    // As given, and as a message quotes a name that holds bytes it can't show.
    // So are a form's "#" lines, whose parameters (an IV) messages show.
    std::string arguments;
    for (const char* a : args) arguments += std::string(a) + '\n' + keysplit::text::quoteIfUnprintable(a) + '\n';
    for (std::size_t at = 0; !terminal && at < in.size();) {
        const auto nl = std::min(in.find('\n', at), in.size());
        if (in[at] == '#') arguments += std::string(in.substr(at, nl - at)) + '\n';
        at = nl + 1;
    }
    require(run, !containsSecret(run.err, secrets, arguments), "standard error shows what was read");
    require(run, !containsSecret(withoutShownValues(run.terminal), secrets, arguments),
            "the terminal shows what was read");
    // Threshold shares are checked one by one as they are read, each KCV line printed as its
    // value is checked: a fault found later (a component missing, shares that do not agree)
    // comes after those check values.
    const bool thresholdRun = out.starts_with("Scheme  : ");
    if (!terminal && message.starts_with(kFaultStart) && !message.starts_with(kMismatchStart) && !thresholdRun)
        require(run, out.empty(), "a piped run printed lines before a fault");

    if (run.status == keysplit::tool::kExitSuccess && settings->receipt) {
        require(run, message.empty(), "a message on a successful receipt check");
        require(run, last >= 'A' && allOk, "a receipt check passed without every line ok");
        require(run, !keyLine && !blockLine, "a key on a receipt check");
        return;
    }
    if (run.status == keysplit::tool::kExitSuccess) {
        require(run, message.empty(), "a message on a successful run");
        require(run, mismatched.empty(), "a mismatch on a successful run");
        require(run, keyKcv, "a successful run without the key's KCV line");
        require(run, threshold ? formedLine : last >= 'B', "a key formed from fewer than two components");
        require(run, keyLine == settings->printKey, "the key printed, or not, against -print-key");
        require(run, blockLine.has_value() == settings->keyBlock.has_value(),
                "the key block printed, or not, against -tr31");
        if (blockLine) checkBlock(run, *blockLine, settings->keyBlock->header);
        if (keyLine) {
            const auto keyAt = lines->size() - (blockLine ? 2 : 1);
            const auto key = keysplit_test::fromUpperHex((*lines)[keyAt].substr(kKeyLabel.size()));
            require(run, key.has_value(), "the key line is not hexadecimal");
            // The key type and KCV method may come from the forms read: one of those the
            // options leave open must give the KCV printed.
            bool matched = false;
            for (const auto type : {keysplit::KeyType::aes, keysplit::KeyType::des})
                for (const auto method : {keysplit::KcvMethod::ecb, keysplit::KcvMethod::cmac}) {
                    if (settings->given.keyType && settings->given.keyType->value != type) continue;
                    if (settings->given.kcvMethod && settings->given.kcvMethod->value != method) continue;
                    const auto kcv = keysplit::computeKcv(*key, type, method);
                    matched = matched || (kcv && keysplit_test::toHex(*kcv) == printedKeyKcv);
                }
            require(run, matched, "the printed key's KCV is not the key KCV printed");
        }
        return;
    }
    require(run, !keyLine, "the key printed on a failed run");
    require(run, !blockLine, "the key block printed on a failed run");
    require(run, !message.empty(), "a failed run without a message");
    if (message.starts_with(kMismatchStart)) {
        std::string_view named = message.substr(kMismatchStart.size());
        named.remove_suffix(1);
        if (named.ends_with("; the key is not printed")) named.remove_suffix(24);
        require(run, named == mismatched, "the mismatch line does not name what says MISMATCH");
    } else {
        // Threshold shares: their KCVs say which differ from the forms', and the fault what
        // that leaves (no K of them form the key, a component missing).
        require(run, mismatched.empty() || terminal || out.starts_with("Scheme  : "),
                "a piped run with a fault and a mismatch");
    }
}

// One run, its scratch record removed after it: every run, the byte-by-byte one too, starts
// without one, and a record check never finds what an earlier input wrote.
Run runOnce(std::span<const char* const> argv, std::string_view in, std::size_t chunk, bool terminal,
            const std::string& record) {
    keysplit_test::StringInput input{std::string(in), chunk, terminal};
    keysplit_test::StringOutput out, err;
    Run run;
    run.status = keysplit::combine::run(argv, input, out, err);
    std::filesystem::remove(record);
    run.out = std::move(out.text);
    run.err = std::move(err.text);
    run.terminal = std::move(input.terminalText);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool terminal = (data[0] & 1) != 0;
    const std::size_t chunk = std::size_t{1} << ((data[0] >> 1) & 7);  // 1 to 128 bytes
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto separator = rest.find('\x1e');
    const std::string_view argText = rest.substr(0, separator);
    const std::string_view in = separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);

    std::vector<std::string> arguments;
    if (!argText.empty()) {
        std::size_t start = 0;
        while (arguments.size() < kMaxArguments) {
            const auto nul = argText.find('\0', start);
            arguments.push_back(argumentOf(argText.substr(start, nul - start)));
            if (nul == std::string_view::npos) break;
            start = nul + 1;
        }
    }
    // The ceremony record, to append to or to check, is a scratch file, removed after the run.
    static const std::string record =
        (std::filesystem::temp_directory_path() / ("fuzz-combine-record-" + std::to_string(::getpid()))).string();
    keysplit_test::redirectRecord(arguments, record);
    std::vector<const char*> argv{kProgram.data()};
    for (const auto& a : arguments) argv.push_back(a.c_str());
    if (const auto request = keysplit::combine::readRequest(std::span(argv).subspan(1)); request) {
        for (const std::string_view file : request->files)
            if (file.find('/') != std::string_view::npos) return 0;
        if (!request->token.module.empty()) return 0;
    }

    const Run run = runOnce(argv, in, chunk, terminal, record);
    check(run, std::span(argv).subspan(1), in, terminal);

    // The echo, turned off for every component, is on again at the end.
    std::string_view shown = run.terminal;
    bool echoOff = false;
    for (std::size_t at = 0; (at = shown.find("<echo ", at)) != std::string_view::npos; ++at) {
        const bool off = shown.substr(at).starts_with("<echo off>");
        require(run, off != echoOff, "the echo turned off twice, or on while on");
        echoOff = off;
    }
    require(run, !echoOff, "the echo left off");

    const Run byteByByte = runOnce(argv, in, 1, terminal, record);
    require(
        run,
        byteByByte.status == run.status &&
            withoutRandomBlock(withoutRecordLine(byteByByte.out)) == withoutRandomBlock(withoutRecordLine(run.out)) &&
            byteByByte.err == run.err && byteByByte.terminal == run.terminal,
        "reading one byte at a time gives another run");
    return 0;
}
