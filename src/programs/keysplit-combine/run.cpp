#include "run.hpp"

#include <algorithm>
#include <string_view>

#include "options.hpp"
#include "session.hpp"
#include "tool/exit_status.hpp"
#include "tool/option_answer.hpp"
#include "tool/process.hpp"
#include "tool/secret_input.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::combine {
namespace {

constexpr std::string_view kProgramName = "keysplit-combine";

int combine(const Settings& settings, tool::Input& in, Streams streams) {
    if (!settings.files.empty()) {
        // Read as lines, a terminal would show the components typed: they are asked for
        // only when standard input is the whole input.
        if (in.isTerminal() && std::ranges::find(settings.files, "-") != settings.files.end()) {
            static_cast<void>(streams.err.write(
                "keysplit-combine: standard input is a terminal: components are typed there without file operands\n"));
            return tool::kExitFailure;
        }
        return combineFiles(settings, in, streams);
    }
    tool::LineReader reader(in);
    if (in.isTerminal()) return combineAtTerminal(settings, in, reader, streams);
    return combinePiped(settings, reader, streams);
}

}  // namespace

int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    const std::string_view program = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    const auto request = readRequest(argv.empty() ? argv : argv.subspan(1));
    if (!request) return tool::answerOptionFailure(combineOptions(), request.error(), kProgramName, program, out, err);

    // The IV's warning lines, the same as keysplit's, go with the other messages.
    tool::Lines warnings(err);
    auto settings = readSettings(*request, warnings);
    if (!settings)
        return tool::answerOptionFailure(combineOptions(), settings.error(), kProgramName, program, out, err);

    tool::warnIfSecretMemoryUnlocked(kProgramName, err);
    // The KBPK is read before any component is: a custodian should not type a component in vain.
    if (auto loaded = loadKeyBlockKey(settings->keyBlock, settings->keyType, tool::sys::now()); !loaded) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + loaded.error() + "\n"));
        return tool::kExitFailure;
    }

    tool::Lines lines(out);
    const int status = combine(*settings, in, {lines, err});
    wipeStack();  // whatever the reading, decoding and check values left in stack slots
    return tool::finishRun(kProgramName, status, lines, err);
}

}  // namespace keysplit::combine
