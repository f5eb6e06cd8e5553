// The programs a ceremony runs, started as children: keysplit and keysplit-combine from the
// folder keysplit-ceremony itself was started from, never looked up through PATH, with the
// exact arguments the script prints, in the plan's folder. A form is fed to a program's
// standard input through a pipe by a feeder process of its own (gpg --quiet --decrypt for a
// sealed form, cat for a clear one), so that keysplit-ceremony never holds a byte of it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "ceremony/steps.hpp"

namespace keysplit::ceremony {

// How a child ended, in words when it did not succeed: "keysplit-combine ended with status
// 1", "keysplit killed by signal 9", "gpg --quiet --decrypt ceremony/A.txt.asc ended with
// status 2".
struct ChildOutcome {
    bool succeeded = false;
    std::string failure;
};

// Runs `command` (argv, program name first; programBeside finds it), in `workingFolder`, with
// `input` fed to its standard input; without input, standard input is the ceremony's own
// when `inheritInput` (a terminal a person types at), else /dev/null. Waits for it and for
// the feeder. Fails (as a value) only when no child could be started.
ChildOutcome runCommand(const std::string& workingFolder, const std::vector<std::string>& command,
                        const std::vector<FormInput>& input, bool inheritInput);

}  // namespace keysplit::ceremony
