// keysplit-ceremony -run: a ceremony conducted step by step from its plan's list, the same
// list the script prints. Before each step the record's head is shown; a program's step runs
// keysplit or keysplit-combine (runCommand) with the script's arguments; a person's step asks
// what must be recorded and appends it to the record as a "step" line, chained with the
// programs' lines. The run itself has a started line and an ending in the record, as every
// program's run does, so that a run stopped or killed shows there. It stops at the first
// step that fails, naming it; -from takes it up again at that step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ceremony/plan.hpp"
#include "ceremony/steps.hpp"
#include "tool/input.hpp"
#include "tool/output.hpp"

namespace keysplit::ceremony {

struct RunRequest {
    std::optional<Part> part;  // nothing: the whole plan
    int from = 0;              // the step to begin with; 0: the first
    // The arguments keysplit-ceremony was given, for the record's started line.
    std::vector<std::string> arguments;
};

// What "step" lines name a step's kind ("what"): "image-check", "network-check",
// "attendance", "program", "receipt", "bag", "bag-check", "confirmation".
std::string_view recordNameOf(StepKind kind);

// Conducts `plan`. A production run needs a terminal on `in` and no network interface up but
// loopback; a practice run warns of an interface up and, when `in` is no terminal, reads one
// answer per line from it. Says on `err` (as "keysplit-ceremony: ...") why it stopped, and
// returns the exit status: 0 when every step asked for was done, 1 otherwise.
int runPlan(const Plan& plan, const RunRequest& request, tool::Input& in, tool::Output& out, tool::Output& err);

}  // namespace keysplit::ceremony
