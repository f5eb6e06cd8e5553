// The keysplit program as a function, so that it runs in-process in tests and fuzzing.
#pragma once

#include <span>

#include "cli/output.hpp"

namespace keysplit::cli {

// Exit statuses.
inline constexpr int kExitReport = 0;   // the report was printed
inline constexpr int kExitFailure = 1;  // a failure line was printed, or the report could not be written
inline constexpr int kExitUsage = 2;    // a help request or an option error

// Runs the program on `argv` (the program path first, as main receives it), writing the
// report and messages to `out` and help and option errors to `err`. Returns the exit status.
int run(std::span<const char* const> argv, Output& out, Output& err);

}  // namespace keysplit::cli
