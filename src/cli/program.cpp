#include "cli/program.hpp"

#include <optional>
#include <string>

#include "cli/keysplit_options.hpp"
#include "cli/report.hpp"
#include "keysplit/part_code.hpp"
#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace keysplit::cli {
namespace {

// Standard output as the program uses it: after the first failed write nothing more is
// attempted, and the failure is kept for the exit status.
class Lines {
public:
    explicit Lines(Output& out) : out_(out) {}
    void print(std::string_view s) {
        if (failure_) return;
        if (auto w = out_.write(s); !w) failure_ = std::move(w.error());
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    Output& out_;
    std::optional<std::string> failure_;
};

// The key and the IV are hexadecimal; a text that is not is used as its own bytes, after
// two warning lines.
SecretBytes decodeOrFallBack(std::string_view text, std::string_view what, std::string_view fallback, Lines& lines) {
    auto decoded = text::decodeHex(text);
    if (decoded) return std::move(*decoded);
    lines.print("invalud " + std::string(what) + ": " + decoded.error() + "\n");
    lines.print("!! use byte array of input string as " + std::string(fallback) + " !!\n");
    return SecretBytes(text.begin(), text.end());
}

int split(const Request& r, Lines& lines) {
    if (r.input.empty()) {
        lines.print("key value (-input) not specified\n");
        return kExitFailure;
    }
    const SecretBytes key = decodeOrFallBack(r.input, "key value (-input)", "key value", lines);
    if (r.keyType.empty()) {
        lines.print("key type (-key-type) not specified\n");
        return kExitFailure;
    }
    if (r.blockMode.empty()) {
        lines.print("block mode (-block-mode) not specified\n");
        return kExitFailure;
    }
    SecretBytes iv;  // empty: CBC starts from a zero block
    if (!r.iv.empty()) iv = decodeOrFallBack(r.iv, "IV (-iv)", "IV", lines);
    if (r.outputRange.empty()) {
        lines.print("mac range (-output-range) not specified\n");
        return kExitFailure;
    }

    const auto codes = generatePartCode(r.parts, r.zeroSecret, key, iv, text::toUpperSimple(r.keyType),
                                        text::toUpperSimple(r.blockMode), r.outputRange);
    if (!codes) {
        lines.print("generate part code failed: " + codes.error() + "\n");
        return kExitFailure;
    }
    const SecretBytes report = formatReport(*codes);
    lines.print(std::string_view(reinterpret_cast<const char*>(report.data()), report.size()));
    return kExitReport;
}

}  // namespace

int run(std::span<const char* const> argv, Output& out, Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? "keysplit" : argv[0];
    const auto request = readRequest(argv.empty() ? argv : argv.subspan(1));
    if (!request) {
        const auto& why = request.error();
        std::string text = why.helpRequested ? std::string() : why.message + "\n";
        text += keysplitOptions().usage(program);
        static_cast<void>(err.write(text));  // nothing is left to tell if standard error fails
        return kExitUsage;
    }

    Lines lines(out);
    const int status = split(*request, lines);
    wipeStack();  // whatever the split and the decoding left in stack slots
    if (lines.failure()) {
        static_cast<void>(err.write("keysplit: write error: " + *lines.failure() + "\n"));
        return kExitFailure;
    }
    return status;
}

}  // namespace keysplit::cli
