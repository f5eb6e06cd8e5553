// The program's options.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tool/option_set.hpp"

namespace keysplit::ceremony_program {

// What the command line asked for: one action on one plan. Texts are views into the arguments.
struct Request {
    enum class Action { check, script } action = Action::check;
    std::string_view plan;
    std::optional<std::string_view> out;  // -out: the document's file; standard output shows its text without it
};

const tool::OptionSet& ceremonyOptions();

// Reads the arguments after the program path. Besides the option reader's own errors, one
// line each:
//   give one of -check or -script, with the plan
//   -check and -script do not go together: give one
//   output file (-out) is for -script
//   unexpected argument "x"
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args);

}  // namespace keysplit::ceremony_program
