// The keysplit-ceremony program as a function, so that it runs in-process in tests.
#pragma once

#include <span>

#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::ceremony_program {

// Runs the program on `argv` (the program path first, as main receives it): reads the plan
// and checks it (-check), prints its script (-script), writing reports and the script's text
// to `out`, help, option errors and faults to `err`. Returns the exit status
// (tool/exit_status.hpp): 0 done, 1 a fault in the plan or its files, 2 an option error.
int run(std::span<char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err);

}  // namespace keysplit::ceremony_program
