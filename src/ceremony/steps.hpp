// The steps a plan makes: one list that the script prints, -run conducts and the minutes
// compare the record with, so that the three cannot disagree. A step is data: who does it,
// what they do in words, the exact command where there is one, what they must see, and what
// is written in by hand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ceremony/plan.hpp"

namespace keysplit::ceremony {

enum class Part { split, load };

// What a step is, for the runner and the minutes: what it runs or asks and records.
enum class StepKind {
    imageCheck,    // a witness compares the ceremony image's SHA-256 with the plan's
    networkCheck,  // no network interface but loopback is up
    attendance,    // everyone in the plan is present and identified
    program,       // runs `command`
    receipt,       // a custodian checks their form (runs `command`) and confirms its receipt
    bag,           // a form goes into a tamper-evident bag; its number is written (typed twice)
    bagCheck,      // a custodian checks their bag's number and that it is intact before opening it
    confirmation,  // a witness confirms what was seen
};

struct Actor {
    Role role = Role::administrator;
    std::string name;
    std::optional<char> letter;  // a custodian's
};

enum class BlankKind { time, kcv, bag, initials, text };

// Something written in by hand (and asked for by -run): a KCV read aloud, a bag number...
struct Blank {
    BlankKind kind = BlankKind::text;
    std::string label;           // e.g. "Bag number of form A", "Key KCV"
    std::optional<char> letter;  // the custodian it belongs to, if any
};

// A form fed to a command's standard input: sealed ones are opened by their custodian with
// `gpg --quiet --decrypt PATH`, plain ones read as they are. Never a file of clear key
// material left on a disk: the pipe holds it.
struct FormInput {
    char letter = 'A';
    std::string path;  // as the plan's folder names it, e.g. "ceremony/A.txt.asc"
    bool sealed = false;
};

struct Step {
    int number = 0;  // 1, 2, ... over the whole plan, the split's steps first
    Part part = Part::split;
    StepKind kind = StepKind::confirmation;
    Actor actor;
    std::string words;                 // what to do, in words, read aloud
    std::vector<std::string> command;  // argv, program first ("keysplit" or "keysplit-combine"); empty: none
    std::vector<FormInput> input;      // what goes into the command's standard input, in order
    std::string expect;                // what the actor must see
    std::vector<Blank> blanks;
};

// The steps of `part` of `plan` (empty when the plan has no such part). Every command carries
// "-record RECORD -record-plan SHA256". Numbers run over the whole plan, so that a step's
// number is the same whichever part is asked for.
std::vector<Step> stepsOf(const Plan& plan, Part part);

// Every step of the plan: its split, then its load.
std::vector<Step> stepsOf(const Plan& plan);

// The command as a person types it at a POSIX shell, arguments quoted where needed, with its
// input as a pipe, e.g.
//   for f in ceremony/A.txt.asc ceremony/C.txt.asc; do gpg --quiet --decrypt "$f"; done | keysplit-combine ...
// Empty when the step has no command.
std::string shellLine(const Step& step);

std::string_view nameOf(Part part);

}  // namespace keysplit::ceremony
