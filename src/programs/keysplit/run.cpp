#include "run.hpp"

#include <string>

#include "keysplit/part_code.hpp"
#include "options.hpp"
#include "report.hpp"
#include "tool/exit_status.hpp"
#include "tool/secret_text.hpp"

namespace keysplit::split {
namespace {

using tool::kExitFailure;
using tool::kExitSuccess;

int split(const Request& r, tool::Lines& lines) {
    if (r.input.empty()) {
        lines.print("key value (-input) not specified\n");
        return kExitFailure;
    }
    const SecretBytes key = tool::decodeHexOrOwnBytes(r.input, "key value (-input)", "key value", lines);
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

}  // namespace

int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    static_cast<void>(in);
    const std::string_view program = argv.empty() || argv[0] == nullptr ? "keysplit" : argv[0];
    const auto request = readRequest(argv.empty() ? argv : argv.subspan(1));
    if (!request) {
        static_cast<void>(err.write(keysplitOptions().failureText(request.error(), program)));
        return tool::kExitUsage;
    }

    tool::Lines lines(out);
    const int status = split(*request, lines);
    wipeStack();  // whatever the split and the decoding left in stack slots
    return tool::finishRun("keysplit", status, lines, err);
}

}  // namespace keysplit::split
