// Runs the whole program in-process on an argument vector made from the input and checks
// what a user would see: the exit status, standard output and standard error.
//
// The input is cut at NUL bytes into the arguments that follow the program path (an empty
// input means no arguments). Every run must end in one of three ways:
//   0  standard error empty; standard output holds the key and IV warnings the request
//      calls for, then a report whose parts XOR to the key, each as long as the key, with
//      MACs that are the selected bytes of each part (and the key) encrypted as requested;
//   1  standard error empty; the same warnings, then exactly one failure line, the one the
//      request calls for;
//   2  standard output empty; standard error holds the option error line (none for a help
//      request) followed by the complete usage text.
// A violation aborts, which is what libFuzzer (and the replay driver) catch.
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

#include "cli/keysplit_options.hpp"
#include "cli/output.hpp"
#include "cli/program.hpp"
#include "expected_usage.hpp"
#include "keysplit/cipher.hpp"
#include "keysplit/part_code.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace {

using keysplit::SecretBytes;
using keysplit::cli::Request;

constexpr std::size_t kMaxArguments = 24;
constexpr std::string_view kProgram = "keysplit";

// What users see on a help request or an option error.
const std::string kUsage = keysplit::testing::expectedUsage(kProgram);

constexpr std::array<std::string_view, 5> kOptionErrorStarts = {
    "bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -", "invalid boolean value ",
    "invalid value ",
};

constexpr std::string_view kFailedCall = "generate part code failed: ";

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

// The lines of a text in which every line ends with a line feed; nullopt if the last does not.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Upper-case hexadecimal only, two digits per byte.
std::optional<SecretBytes> upperHex(std::string_view s) {
    if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }))
        return std::nullopt;
    auto bytes = keysplit::text::decodeHex(s);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The key or IV the front end makes of a text: its hexadecimal decoding or, failing that,
// the text's own bytes after two warning lines.
SecretBytes bytesOf(std::string_view text, std::string_view what, std::string_view fallback,
                    std::vector<std::string>& warnings) {
    auto decoded = keysplit::text::decodeHex(text);
    if (decoded) return std::move(*decoded);
    warnings.push_back("invalud " + std::string(what) + ": " + decoded.error());
    warnings.push_back("!! use byte array of input string as " + std::string(fallback) + " !!");
    return SecretBytes(text.begin(), text.end());
}

// What the front end does before it calls into the library: the warning lines it prints,
// and the "not specified" line that ends the run, if any.
struct FrontEnd {
    std::vector<std::string> warnings;
    std::optional<std::string> missing;
    SecretBytes key;
    SecretBytes iv;
};

FrontEnd frontEnd(const Request& r) {
    FrontEnd f;
    if (r.input.empty()) {
        f.missing = "key value (-input) not specified";
        return f;
    }
    f.key = bytesOf(r.input, "key value (-input)", "key value", f.warnings);
    if (r.keyType.empty()) {
        f.missing = "key type (-key-type) not specified";
        return f;
    }
    if (r.blockMode.empty()) {
        f.missing = "block mode (-block-mode) not specified";
        return f;
    }
    if (!r.iv.empty()) f.iv = bytesOf(r.iv, "IV (-iv)", "IV", f.warnings);
    if (r.outputRange.empty()) f.missing = "mac range (-output-range) not specified";
    return f;
}

// The failure a request with every option present must end in, when it can be told without
// running the split; nullopt when the request must succeed. An empty text stands for an
// error whose wording belongs to the cipher.
std::optional<std::string> expectedFailure(const Request& r, const FrontEnd& f, const std::string& type,
                                           const std::string& mode) {
    if (r.parts != 2 && r.parts != 3) return "incorrect number of parts (should be 2 or 3)";
    if (type != "AES" && type != "DES") return "key type not supported (should be AES or DES)";
    if (mode != "ECB" && mode != "CBC") return "block mode not supported (should be ECB or CBC)";
    const std::size_t n = f.key.size();
    const bool aes = type == "AES";
    if (aes && (n % 16 != 0 || n > 64)) return "invalud input length for AES key, should be 16/32/64";
    if (!aes && (n % 8 != 0 || n > 24)) return "invalud input length for DES key, should be 8/16/24";
    if (n == 0 || n > 32) return std::string();  // the cipher refuses the key
    const std::size_t block = aes ? 16 : 8;
    if (mode == "CBC" && !f.iv.empty() && f.iv.size() != block) return std::string();  // the cipher refuses the IV
    const auto range = keysplit::checkOutputRange(r.outputRange, static_cast<std::int64_t>(n));
    if (!range) return range.error();
    return std::nullopt;
}

void checkUsage(const Run& run, const keysplit::cli::OptionFailure& why) {
    require(run, run.out.empty(), "standard output written on an option error or help request");
    require(run, endsWith(run.err, kUsage), "standard error does not end with the usage text");
    if (why.helpRequested) {
        require(run, run.err == kUsage, "a help request printed more than the usage text");
        return;
    }
    require(run, run.err == why.message + "\n" + std::string(kUsage), "option error and usage text do not match");
    require(run,
            std::any_of(kOptionErrorStarts.begin(), kOptionErrorStarts.end(),
                        [&](std::string_view start) { return startsWith(why.message, start); }),
            "unknown kind of option error");
}

void checkReport(const Run& run, std::span<const std::string_view> lines, const Request& r, const FrontEnd& f,
                 const std::string& type, const std::string& mode) {
    const auto parts = static_cast<std::size_t>(r.parts);
    require(run, lines.size() == 1 + 2 * parts + 1, "report has the wrong number of lines");
    require(run, lines[0].empty(), "report does not start with an empty line");

    const auto range = keysplit::checkOutputRange(r.outputRange, static_cast<std::int64_t>(f.key.size()));
    require(run, range.has_value(), "report printed for an output range that does not resolve");
    const auto macLength = static_cast<std::size_t>(range->to - range->from);

    // Each MAC must be the selected bytes of its array encrypted as the request says.
    const auto checkMac = [&](std::span<const std::uint8_t> data, std::string_view hex) {
        const auto mac = upperHex(hex);
        require(run, mac.has_value(), "MAC is not upper-case hexadecimal");
        require(run, mac->size() == macLength, "MAC length differs from the output range");
        const auto encrypted = keysplit::encryptBytesWithBlockAndMode(r.zeroSecret, data, f.iv, type, mode);
        require(run, encrypted.has_value() && encrypted->size() == data.size(), "encryption of a reported array fails");
        require(run, std::equal(mac->begin(), mac->end(), encrypted->begin() + range->from),
                "MAC is not the selected bytes of the encrypted array");
    };

    SecretBytes xored(f.key.size());
    for (std::size_t i = 0; i < parts; ++i) {
        const std::string letter(1, static_cast<char>('A' + i));
        const std::string partLabel = "  " + letter + " Part: ";
        const std::string macLabel = "  " + letter + " MAC : ";
        const auto partLine = lines[1 + 2 * i];
        const auto macLine = lines[2 + 2 * i];
        require(run, startsWith(partLine, partLabel), "part line has the wrong label");
        require(run, startsWith(macLine, macLabel), "MAC line has the wrong label");
        const auto part = upperHex(partLine.substr(partLabel.size()));
        require(run, part.has_value(), "part is not upper-case hexadecimal");
        require(run, part->size() == f.key.size(), "part is not as long as the key");
        for (std::size_t j = 0; j < xored.size(); ++j) xored[j] ^= (*part)[j];
        checkMac(*part, macLine.substr(macLabel.size()));
    }
    require(run, xored == f.key, "parts do not XOR to the key");

    const std::string_view keyLabel = "Key MAC : ";
    require(run, startsWith(lines.back(), keyLabel), "key MAC line has the wrong label");
    checkMac(f.key, lines.back().substr(keyLabel.size()));
}

void check(const Run& run, std::span<const char* const> args) {
    const auto request = keysplit::cli::readRequest(args);
    if (!request) {
        require(run, run.status == keysplit::cli::kExitUsage, "an option error did not end with status 2");
        checkUsage(run, request.error());
        return;
    }
    require(run, run.status == keysplit::cli::kExitReport || run.status == keysplit::cli::kExitFailure,
            "unexpected exit status");
    require(run, run.err.empty(), "standard error written without an option error");

    const auto lines = linesOf(run.out);
    require(run, lines.has_value(), "standard output does not end with a line feed");
    const Request& r = *request;
    const FrontEnd f = frontEnd(r);
    require(run, lines->size() > f.warnings.size(), "standard output is shorter than its warnings");
    for (std::size_t i = 0; i < f.warnings.size(); ++i)
        require(run, (*lines)[i] == f.warnings[i], "warning lines differ from the ones the options call for");
    const auto rest = std::span(*lines).subspan(f.warnings.size());

    if (f.missing) {
        require(run, run.status == keysplit::cli::kExitFailure, "a missing option did not end with status 1");
        require(run, rest.size() == 1 && rest[0] == *f.missing, "wrong line for a missing option");
        return;
    }

    const std::string type = keysplit::text::toUpperSimple(r.keyType);
    const std::string mode = keysplit::text::toUpperSimple(r.blockMode);
    const auto failure = expectedFailure(r, f, type, mode);
    if (!failure) {
        require(run, run.status == keysplit::cli::kExitReport, "a valid request did not end with a report");
        checkReport(run, rest, r, f, type, mode);
        return;
    }
    require(run, run.status == keysplit::cli::kExitFailure, "a failed split did not end with status 1");
    require(run, rest.size() == 1 && startsWith(rest[0], kFailedCall), "a failed split did not print one failure line");
    const auto reason = rest[0].substr(kFailedCall.size());
    if (failure->empty())
        require(run, !reason.empty(), "a failed split gave no reason");
    else
        require(run, reason == *failure, "a failed split gave the wrong reason");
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
    std::vector<const char*> argv{kProgram.data()};
    for (const auto& a : arguments) argv.push_back(a.c_str());

    keysplit::cli::StringOutput out;
    keysplit::cli::StringOutput err;
    Run run;
    run.status = keysplit::cli::run(argv, out, err);
    run.out = std::move(out.text);
    run.err = std::move(err.text);
    check(run, std::span(argv).subspan(1));
    return 0;
}
