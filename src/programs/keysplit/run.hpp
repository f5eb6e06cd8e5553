// The keysplit program as a function, so that it runs in-process in tests and fuzzing.
#pragma once

#include <span>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::split {

// Runs the program on `argv` (the program path first, as main receives it), reading the key
// from `in` when it is given as "-input -" (on a terminal: a prompt on the terminal, the echo
// off), writing the report and messages to `out` and help, option errors and warnings to
// `err`. Returns the exit status (tool/exit_status.hpp).
int run(std::span<const char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err);

// The same on arguments in writable memory, as main receives them: right after the options
// are read, a key given as an argument is copied into locked memory and overwritten in
// `argv`, so that the process list no longer shows it.
int run(std::span<char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err);

}  // namespace keysplit::split
