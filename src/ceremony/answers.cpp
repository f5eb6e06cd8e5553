/*
 * Asks people questions and gives back trimmed answers. All questions go through ask, which has
 * two ways in: at a terminal tool::ask prints the prompt and reads the line, while for piped input
 * the prompt is written here, one line is taken from reader_, and the answer is echoed. confirm
 * and bagNumber build on ask and pass its errors on unchanged. Both ways share reader_, so
 * successive questions take successive lines.
 */
#include "ceremony/answers.hpp"

#include "text/quote.hpp"

namespace keysplit::ceremony {
namespace {

// Takes off a trailing carriage return too, so that a line ending in CR LF compares equal to the
// same line ending in LF.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

constexpr int kBagTries = 3;

}  // namespace

std::expected<std::string, std::string> Answers::ask(std::string_view prompt) {
    std::expected<std::optional<SecretBytes>, std::string> line;
    if (in_.isTerminal()) {
        line = tool::ask(in_, reader_, prompt, tool::Echo::on);
    } else {
        if (auto shown = out_.write(prompt); !shown) return std::unexpected(shown.error());
        line = reader_.next();
    }
    if (!line) return std::unexpected("cannot read the answer: " + line.error());
    // A read that worked but found no line is the end of the input; an empty line is an answer and
    // goes on as "".
    if (!*line) return std::unexpected(std::string("no answer (the input ended)"));
    const SecretBytes& bytes = **line;
    std::string answer = trimmed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!in_.isTerminal())
        if (auto shown = out_.write(text::quoteIfUnprintable(answer) + "\n"); !shown)
            return std::unexpected(shown.error());
    return answer;
}

std::expected<bool, std::string> Answers::confirm(std::string_view question) {
    auto answer = ask(std::string(question) + " (yes/no): ");
    if (!answer) return std::unexpected(answer.error());
    std::string lowered = *answer;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered == "yes";
}

std::expected<std::string, std::string> Answers::bagNumber(std::string_view what) {
    for (int attempt = 1;; ++attempt) {
        auto first = ask(std::string(what) + ": ");
        if (!first) return first;
        auto second = ask(std::string(what) + " again: ");
        if (!second) return second;
        // Two empty answers are equal as well, so emptiness has to be tested on its own.
        if (!first->empty() && *first == *second) return first;
        const std::string why = first->empty() ? "no bag number was given" : "the two bag numbers differ";
        // The third failed pair ends here, before the invitation to type again is printed.
        if (!in_.isTerminal() || attempt == kBagTries) return std::unexpected(why);
        if (auto shown = out_.write(why + "; type it again\n"); !shown) return std::unexpected(shown.error());
    }
}

}  // namespace keysplit::ceremony
