// The questions a ceremony's run asks people (a receipt confirmed, a bag number typed twice, a
// witness's confirmation). At a terminal, asked there with the echo on; otherwise, in a
// practice run only, read one answer per line from standard input, each prompt and answer
// shown on standard output, so that a rehearsal can run unattended. No answer is a secret.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tool/input.hpp"
#include "tool/output.hpp"
#include "tool/secret_input.hpp"

namespace keysplit::ceremony {

class Answers {
public:
    Answers(tool::Input& in, tool::Output& out) : in_(in), out_(out), reader_(in) {}

    // The answer to `prompt` (without its line feed, spaces at either end taken away).
    // Fails at the end of the input or when it cannot be read.
    std::expected<std::string, std::string> ask(std::string_view prompt);

    // Whether the answer is "yes" (in any case); anything else is a no.
    std::expected<bool, std::string> confirm(std::string_view question);

    // A bag number typed twice; the two must be the same and not empty. At a terminal a
    // mismatch asks again (three times at most); piped in, it fails.
    std::expected<std::string, std::string> bagNumber(std::string_view what);

private:
    tool::Input& in_;
    tool::Output& out_;
    tool::LineReader reader_;
};

}  // namespace keysplit::ceremony
