/*
 * Turns one command line into one action on one ceremony plan and returns the exit status. run
 * reads the options first and the plan second, and a failure in either ends it before an action
 * starts. The parsed plan then goes to the helper for the requested action, which sends its
 * product to out, or to the -out file, and its faults to err.
 */
#include "run.hpp"

#include <string>

#include "ceremony/document.hpp"
#include "ceremony/minutes.hpp"
#include "ceremony/plan.hpp"
#include "ceremony/plan_check.hpp"
#include "ceremony/programs.hpp"
#include "ceremony/record_reading.hpp"
#include "ceremony/runner.hpp"
#include "ceremony/script.hpp"
#include "options.hpp"
#include "tool/exit_status.hpp"
#include "tool/option_answer.hpp"

namespace keysplit::ceremony_program {
namespace {

constexpr std::string_view kProgramName = "keysplit-ceremony";

// Whether the message could be written is ignored on purpose: the status returned is a failure
// either way.
int fail(tool::Output& err, const std::string& message) {
    static_cast<void>(err.write(std::string(kProgramName) + ": " + message + "\n"));
    return tool::kExitFailure;
}

// The summary is printed with or without faults, and a single fault is enough for the failure
// status.
int check(const ceremony::Plan& plan, tool::Output& out, tool::Output& err) {
    const ceremony::CheckReport report = ceremony::checkPlan(plan);
    tool::Lines lines(out);
    lines.print(report.summary);
    for (const ceremony::PlanError& fault : report.faults)
        static_cast<void>(err.write(std::string(kProgramName) + ": " + fault.text() + "\n"));
    return tool::finishRun(kProgramName, report.faults.empty() ? tool::kExitSuccess : tool::kExitFailure, lines, err);
}

// The same document serves both forms of output: rendered as text on out, or as a PDF in the -out
// file, in which case nothing is printed.
int script(const ceremony::Plan& plan, const Request& request, tool::Output& out, tool::Output& err) {
    const ceremony::Document document = ceremony::scriptOf(plan, tool::projectVersion(), ceremony::programHashes());
    if (!request.out) {
        tool::Lines lines(out);
        lines.print(ceremony::renderText(document));
        return tool::finishRun(kProgramName, tool::kExitSuccess, lines, err);
    }
    if (auto written = ceremony::writePdf(document, std::string(*request.out)); !written)
        return fail(err, written.error());
    return tool::kExitSuccess;
}

int minutes(const ceremony::Plan& plan, const Request& request, tool::Output& out, tool::Output& err) {
    const ceremony::CeremonyRecord record =
        ceremony::readCeremonyRecord(plan.resolve(plan.record.value), plan.record.value);
    const ceremony::Minutes written = ceremony::minutesOf(plan, record);
    // Minutes the record cannot vouch for are still written, saying so at their top, and fail.
    const int status = written.faults.empty() ? tool::kExitSuccess : tool::kExitFailure;
    // The faults go out before the document, so they are reported even when the PDF then cannot be
    // written.
    for (const std::string& fault : written.faults)
        static_cast<void>(err.write(std::string(kProgramName) + ": " + fault + "\n"));
    if (!request.out) {
        tool::Lines lines(out);
        lines.print(ceremony::renderText(written.document));
        return tool::finishRun(kProgramName, status, lines, err);
    }
    // A written PDF does not mean success by itself: the status the faults decided is still what
    // is returned.
    if (auto pdf = ceremony::writePdf(written.document, std::string(*request.out)); !pdf) return fail(err, pdf.error());
    return status;
}

int conduct(const ceremony::Plan& plan, const Request& request, std::span<const char* const> args, tool::Input& in,
            tool::Output& out, tool::Output& err) {
    ceremony::RunRequest run;
    // Every text but "split" selects load here, so this relies on readRequest having refused
    // anything other than the two names. Without -part, run.part is left as it was constructed.
    if (request.part) run.part = *request.part == "split" ? ceremony::Part::split : ceremony::Part::load;
    run.from = static_cast<int>(request.from);
    // A null argument becomes an empty string, because a std::string cannot be built from null;
    // the other arguments keep their positions.
    for (const char* arg : args) run.arguments.emplace_back(arg != nullptr ? arg : "");
    return ceremony::runPlan(plan, run, in, out, err);
}

}  // namespace

int run(std::span<char* const> argv, tool::Input& in, tool::Output& out, tool::Output& err) {
    const std::string_view invokedAs = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
    // An empty argv needs its own case: size() - 1 would wrap around to a huge length. With three
    // entries, args holds the last two.
    const std::span<const char* const> args(argv.empty() ? argv.data() : argv.data() + 1,
                                            argv.empty() ? 0 : argv.size() - 1);
    auto request = readRequest(args);
    if (!request)
        return tool::answerOptionFailure(ceremonyOptions(), request.error(), kProgramName, invokedAs, out, err);
    const auto plan = ceremony::readPlan(request->plan);
    if (!plan) return fail(err, plan.error().text());
    switch (request->action) {
        case Request::Action::check:
            return check(*plan, out, err);
        case Request::Action::script:
            return script(*plan, *request, out, err);
        case Request::Action::run:
            return conduct(*plan, *request, args, in, out, err);
        case Request::Action::minutes:
            return minutes(*plan, *request, out, err);
    }
    // Each action returns above; this is reached only if action holds a value outside the enum.
    return tool::kExitFailure;
}

}  // namespace keysplit::ceremony_program
