/*
 * Defines the command line of the ceremony program and turns its arguments into a Request.
 * readRequest parses with the option set from ceremonyOptions, then checks which options may stand
 * together, and last that file names are not empty. The first fault found ends the reading and is
 * returned with the options read so far. The plan itself is not opened here.
 */
#include "options.hpp"

#include <algorithm>
#include <string>

namespace keysplit::ceremony_program {

// Both objects are static, so the set is built once, on the first call, and the reference stays
// valid afterwards. The names here must match the strings readRequest asks for.
const tool::OptionSet& ceremonyOptions() {
    // In name order, the order of the usage text.
    static constexpr tool::OptionDefinition kDefinitions[] = {
        {.name = "check",
         .kind = tool::OptionKind::text,
         .help = "check the plan PLAN and everything it names, touching nothing: files and their modes, each\n"
                 "custodian's OpenPGP key and fingerprint, the forms' folder, the token, the wrapping key, the\n"
                 "KBPK's KCV; print a summary to compare with the plan (status 1 on any fault)"},
        {.name = "from",
         .kind = tool::OptionKind::integer,
         .help = "with -run: begin at this step (its number on the script), to take up a run that stopped"},
        {.name = "minutes",
         .kind = tool::OptionKind::text,
         .help = "write the minutes of the plan PLAN from its record: every step done and when, the KCVs, the\n"
                 "forms and their bags, the destinations, exceptions and deviations, the record's head\n"
                 "(text, or a PDF with -out); status 1 when the record is broken or another plan's"},
        {.name = "out",
         .kind = tool::OptionKind::text,
         .help = "with -script or -minutes: write the document as a PDF to this file instead of its text to\n"
                 "standard output"},
        {.name = "part",
         .kind = tool::OptionKind::text,
         .help = "with -run: conduct only this part of the plan, split or load"},
        {.name = "run",
         .kind = tool::OptionKind::text,
         .help = "conduct the ceremony of the plan PLAN step by step: keysplit and keysplit-combine from this\n"
                 "program's folder, people's confirmations and bag numbers asked and recorded; a production\n"
                 "run needs a terminal and no network interface up but loopback"},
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
    // Moves the parsed values into the failure, so nothing may use `values` once this has been
    // called. A message that quotes them is complete before the move, being built as the argument.
    const auto fail = [&](std::string message) {
        return std::unexpected(tool::OptionFailure{.message = std::move(message), .readSoFar = std::move(*values)});
    };
    if (!values->leftOver().empty())
        return fail("unexpected argument \"" + std::string(values->leftOver().front()) + "\"");
    const bool check = values->isGiven("check");
    const bool script = values->isGiven("script");
    const bool run = values->isGiven("run");
    const bool minutes = values->isGiven("minutes");
    // Tested ahead of the count below so that this pair gets its own message; other combinations,
    // and no action at all, get the general one.
    if (check && script) return fail("-check and -script do not go together: give one");
    if (static_cast<int>(check) + static_cast<int>(script) + static_cast<int>(run) + static_cast<int>(minutes) != 1)
        return fail("give one of -check, -script, -run or -minutes, with the plan");
    Request request;
    // Exactly one of the four flags is set by now, so minutes can be the fallback without a test.
    // The option name chosen for the plan follows the same order.
    request.action = check    ? Request::Action::check
                     : script ? Request::Action::script
                     : run    ? Request::Action::run
                              : Request::Action::minutes;
    request.plan = values->text(check ? "check" : script ? "script" : run ? "run" : "minutes");
    if (values->isGiven("out")) {
        if (!script && !minutes) return fail("output file (-out) is for -script and -minutes");
        request.out = values->text("out");
    }
    // Refused for the other actions instead of being ignored, as -out is above for -check and
    // -run.
    if ((values->isGiven("part") || values->isGiven("from")) && !run)
        return fail("part (-part) and first step (-from) are for -run");
    if (values->isGiven("part")) {
        request.part = values->text("part");
        if (request.part != "split" && request.part != "load") return fail("part (-part) must be split or load");
    }
    if (values->isGiven("from")) {
        request.from = values->integer("from");
        // Only the lower bound can be tested here, because the number of steps depends on the
        // plan.
        if (request.from < 1) return fail("first step (-from) must be a step's number, 1 or more");
    }
    // An option can be given with an empty value, so being present is not enough. This comes after
    // the checks on combinations, whose messages therefore take precedence.
    if (request.plan.empty()) return fail("the plan's file name is empty");
    if (request.out && request.out->empty()) return fail("output file (-out) is empty");
    return request;
}

}  // namespace keysplit::ceremony_program
