/*
 * Turns an early stop in option reading into what the user sees and an exit status: a version
 * request goes to `out`, while help requests and option errors both go to `err`.
 */
#include "tool/option_answer.hpp"

#include "tool/exit_status.hpp"
#include "tool/project_version.hpp"

namespace keysplit::tool {

std::string_view projectVersion() noexcept {
    return kProjectVersion;
}

std::string versionText(std::string_view programName) {
    return std::string(programName) + " " + std::string(kProjectVersion) + "\n";
}

int answerOptionFailure(const OptionSet& options, const OptionFailure& why, std::string_view programName,
                        std::string_view invokedAs, Output& out, Output& err) {
    if (why.versionRequested) {
        // Lines keeps the reason of a failed write, which finishRun then turns into kExitFailure.
        Lines lines(out);
        lines.print(versionText(programName));
        return finishRun(programName, kExitSuccess, lines, err);
    }
    // Nothing is left to tell if standard error cannot be written.
    static_cast<void>(err.write(options.failureText(why, invokedAs)));
    return kExitUsage;
}

}  // namespace keysplit::tool
