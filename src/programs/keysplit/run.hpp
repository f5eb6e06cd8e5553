// The keysplit program as a function, so that it runs in-process in tests and fuzzing.
#pragma once

#include <span>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::split {

// Runs the program on `argv` (the program path first, as main receives it), reading secrets
// given as "-" from `in`, writing the report and messages to `out` and help and option errors
// to `err`. Returns the exit status (tool/exit_status.hpp).
int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err);

}  // namespace keysplit::split
