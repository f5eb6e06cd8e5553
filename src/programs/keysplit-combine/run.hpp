// The keysplit-combine program as a function, so that it runs in-process in tests and fuzzing.
#pragma once

#include <span>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::combine {

// Runs the program on `argv` (the program path first, as main receives it): reads the
// components from `in`, a terminal or not, writes the check-value lines to `out` and help,
// option errors, faults and mismatches to `err`. Returns the exit status
// (tool/exit_status.hpp).
int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err);

}  // namespace keysplit::combine
