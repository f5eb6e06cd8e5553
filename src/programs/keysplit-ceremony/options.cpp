#include "options.hpp"

#include <algorithm>
#include <string>

namespace keysplit::ceremony_program {

const tool::OptionSet& ceremonyOptions() {
    // In name order, the order of the usage text.
    static constexpr tool::OptionDefinition kDefinitions[] = {
        {.name = "check",
         .kind = tool::OptionKind::text,
         .help = "check the plan PLAN and everything it names, touching nothing: files and their modes, each\n"
                 "custodian's OpenPGP key and fingerprint, the forms' folder, the token, the wrapping key, the\n"
                 "KBPK's KCV; print a summary to compare with the plan (status 1 on any fault)"},
        {.name = "out",
         .kind = tool::OptionKind::text,
         .help = "with -script: write the script as a PDF to this file instead of its text to standard output"},
        {.name = "script",
         .kind = tool::OptionKind::text,
         .help = "print the ceremony script of the plan PLAN: cover, participants, numbered steps with their\n"
                 "exact commands, exception sheets and signatures (text, or a PDF with -out)"},
    };
    static const tool::OptionSet options(kDefinitions);
    return options;
}

std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args) {
    auto values = ceremonyOptions().read(args);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto fail = [&](std::string message) {
        return std::unexpected(tool::OptionFailure{.message = std::move(message), .readSoFar = std::move(*values)});
    };
    if (!values->leftOver().empty())
        return fail("unexpected argument \"" + std::string(values->leftOver().front()) + "\"");
    const bool check = values->isGiven("check");
    const bool script = values->isGiven("script");
    if (check && script) return fail("-check and -script do not go together: give one");
    if (!check && !script) return fail("give one of -check or -script, with the plan");
    Request request;
    request.action = check ? Request::Action::check : Request::Action::script;
    request.plan = values->text(check ? "check" : "script");
    if (values->isGiven("out")) {
        if (!script) return fail("output file (-out) is for -script");
        request.out = values->text("out");
    }
    if (request.plan.empty()) return fail("the plan's file name is empty");
    if (request.out && request.out->empty()) return fail("output file (-out) is empty");
    return request;
}

}  // namespace keysplit::ceremony_program
