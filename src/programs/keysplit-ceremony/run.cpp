#include "run.hpp"

#include <string>

#include "ceremony/document.hpp"
#include "ceremony/plan.hpp"
#include "ceremony/plan_check.hpp"
#include "ceremony/programs.hpp"
#include "ceremony/script.hpp"
#include "options.hpp"
#include "tool/exit_status.hpp"
#include "tool/option_answer.hpp"

namespace keysplit::ceremony_program {
namespace {

constexpr std::string_view kProgramName = "keysplit-ceremony";

int fail(tool::Output& err, const std::string& message) {
    static_cast<void>(err.write(std::string(kProgramName) + ": " + message + "\n"));
    return tool::kExitFailure;
}

int check(const ceremony::Plan& plan, tool::Output& out, tool::Output& err) {
    const ceremony::CheckReport report = ceremony::checkPlan(plan);
    tool::Lines lines(out);
    lines.print(report.summary);
    for (const ceremony::PlanError& fault : report.faults)
        static_cast<void>(err.write(std::string(kProgramName) + ": " + fault.text() + "\n"));
    return tool::finishRun(kProgramName, report.faults.empty() ? tool::kExitSuccess : tool::kExitFailure, lines, err);
}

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

}  // namespace

int run(std::span<char* const> argv, tool::Input& /*in*/, tool::Output& out, tool::Output& err) {
    const std::string_view invokedAs = argv.empty() || argv[0] == nullptr ? kProgramName : argv[0];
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
    }
    return tool::kExitFailure;
}

}  // namespace keysplit::ceremony_program
