#include "run.hpp"

#include <string>

#include "keysplit/part_code.hpp"
#include "options.hpp"
#include "report.hpp"
#include "tool/arguments.hpp"
#include "tool/exit_status.hpp"
#include "tool/process.hpp"
#include "tool/secret_input.hpp"
#include "tool/secret_text.hpp"

namespace keysplit::split {
namespace {

using tool::kExitFailure;
using tool::kExitSuccess;

constexpr std::string_view kProgramName = "keysplit";
constexpr std::string_view kKeyPrompt = "key value (-input): ";

std::string_view asText(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The key's text from the first line of `in`; no line at all counts as an empty text.
std::expected<SecretBytes, std::string> readKeyText(tool::Input& in) {
    tool::LineReader reader(in);
    auto line = in.isTerminal() ? tool::ask(in, reader, kKeyPrompt, tool::Echo::off) : reader.next();
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return SecretBytes();
    return std::move(**line);
}

int split(const Request& r, std::string_view keyText, tool::Lines& lines) {
    if (keyText.empty()) {
        lines.print("key value (-input) not specified\n");
        return kExitFailure;
    }
    const SecretBytes key = tool::decodeHexOrOwnBytes(keyText, "key value (-input)", "key value", lines);
    if (r.keyType.empty()) {
        lines.print("key type (-key-type) not specified\n");
        return kExitFailure;
    }
    if (r.blockMode.empty()) {
        lines.print("block mode (-block-mode) not specified\n");
        return kExitFailure;
    }
    SecretBytes iv;  // empty: CBC starts from a zero block
    if (!r.iv.empty()) iv = tool::decodeHexOrOwnBytes(r.iv, "IV (-iv)", "IV", lines);
    if (r.outputRange.empty()) {
        lines.print("mac range (-output-range) not specified\n");
        return kExitFailure;
    }

    // The library reads the key type, block mode, KCV method and parity in any letter case.
    const SplitOptions options{.kcv = r.kcv, .kcvMethod = r.kcvMethod, .parity = r.parity};
    const auto codes = generatePartCode(r.parts, r.zeroSecret, key, iv, r.keyType, r.blockMode, r.outputRange, options);
    if (!codes) {
        lines.print("generate part code failed: " + codes.error() + "\n");
        return kExitFailure;
    }
    const SecretBytes report = formatReport(*codes);
    lines.print(std::string_view(reinterpret_cast<const char*>(report.data()), report.size()));
    return kExitSuccess;
}

// `writable` is `argv` again when its strings may be overwritten, else empty.
int runOn(std::span<const char* const> argv, std::span<char* const> writable, tool::Input& in, tool::Output& out,
          tool::Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    const auto request = readRequest(argv.empty() ? argv : argv.subspan(1));
    if (!request) {
        static_cast<void>(err.write(keysplitOptions().failureText(request.error(), program)));
        return tool::kExitUsage;
    }
    tool::warnIfSecretMemoryUnlocked(kProgramName, err);

    // From here on the key's text lives only in locked memory: read from standard input, or
    // copied out of the arguments, which are then overwritten.
    auto keyText =
        request->input == kFromStandardInput
            ? readKeyText(in)
            : std::expected<SecretBytes, std::string>(std::in_place, request->input.begin(), request->input.end());
    tool::scrubArguments(writable, request->keyTexts);
    tool::Lines lines(out);
    int status = kExitFailure;
    if (keyText)
        status = split(*request, asText(*keyText), lines);
    else
        static_cast<void>(err.write(std::string(kProgramName) + ": key value (-input): " + keyText.error() + "\n"));
    keyText = SecretBytes();
    wipeStack();  // whatever the reading, the split and the decoding left in stack slots
    return tool::finishRun(kProgramName, status, lines, err);
}

}  // namespace

int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    return runOn(argv, {}, in, out, err);
}

int run(std::span<char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    return runOn(argv, argv, in, out, err);
}

}  // namespace keysplit::split
