// How a program ends when reading its options stopped early: one answer to a version
// request, a help request or an option error for every program.
#pragma once

#include <string>
#include <string_view>

#include "tool/option_set.hpp"
#include "tool/output.hpp"

namespace keysplit::tool {

// The version of both programs, "1.2.1".
std::string_view projectVersion() noexcept;

// "<programName> <version>" and a line feed: what "-version" prints.
std::string versionText(std::string_view programName);

// Answers `why` and returns the exit status. A version request prints versionText on `out`
// and succeeds (unless `out` cannot be written: then "<programName>: write error: <reason>"
// on `err` and kExitFailure). A help request or an option error prints failureText, with
// `invokedAs` (argv[0]) in the usage line, on `err` and returns kExitUsage.
int answerOptionFailure(const OptionSet& options, const OptionFailure& why, std::string_view programName,
                        std::string_view invokedAs, Output& out, Output& err);

}  // namespace keysplit::tool
