// The program's options.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tool/option_set.hpp"

namespace keysplit::ceremony_program {

// What the command line asked for: one action on one plan. Texts are views into the arguments.
struct Request {
    enum class Action { check, script, run, minutes } action = Action::check;
    std::string_view plan;
    std::optional<std::string_view> out;   // -out: the document's file; standard output shows its text without it
    std::optional<std::string_view> part;  // -run -part: "split" or "load"; the whole plan without it
    std::int64_t from = 0;                 // -run -from: the step to begin with; 0: the first
};

const tool::OptionSet& ceremonyOptions();

// Reads the arguments after the program path. Besides the option reader's own errors, one
// line each:
//   give one of -check, -script, -run or -minutes, with the plan
//   -check and -script do not go together: give one
//   output file (-out) is for -script and -minutes
//   part (-part) and first step (-from) are for -run
//   part (-part) must be split or load
//   first step (-from) must be a step's number, 1 or more
//   unexpected argument "x"
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args);

}  // namespace keysplit::ceremony_program
