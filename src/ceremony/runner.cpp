/*
 * Carries out a plan's steps in order and writes what became of them to the ceremony's record.
 * runPlan chooses the steps, tests what must hold before the record is touched, and then appends
 * the line that opens the run. From there a Conductor owns the open record file: it does one step
 * at a time and appends that step's line before the next may begin. The opening line's SHA-256
 * ties the later lines to the run. The first failure stops the loop, and both outcomes leave
 * through the same closing lambda, which appends the run's last line.
 */
#include "ceremony/runner.hpp"

#include <algorithm>
#include <expected>

#include "ceremony/answers.hpp"
#include "ceremony/child_process.hpp"
#include "ceremony/programs.hpp"
#include "ceremony/room.hpp"
#include "custody/record.hpp"
#include "custody/record_check.hpp"
#include "text/json.hpp"
#include "tool/exit_status.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::ceremony {
namespace {

constexpr std::string_view kProgramName = "keysplit-ceremony";

std::string letterText(char letter) {
    return std::string(1, letter);
}

// Gives "name (role A)", or "role A" when the actor has no name; the letter is left out when there
// is none. The closing bracket must follow the same test of the name as the opening one.
std::string actorText(const Actor& actor) {
    std::string text =
        actor.name.empty() ? std::string(nameOf(actor.role)) : actor.name + " (" + std::string(nameOf(actor.role));
    if (actor.letter) text += " " + letterText(*actor.letter);
    if (!actor.name.empty()) text += ")";
    return text;
}

// The record's head as -check-record shows it, or why it cannot be vouched for.
std::expected<std::string, std::string> recordHead(const std::string& path, const std::string& shownPath) {
    auto check = custody::checkRecord(path);
    if (!check) return std::unexpected(check.error());
    // An empty record has no last line whose SHA-256 could be shown, so it gets a wording of its
    // own.
    if (check->lines == 0) return "Record  : " + shownPath + " (no line yet)\n";
    return custody::recordReportLine(shownPath, check->lines, check->lastSha256);
}

// The bag number recorded for form `letter` when it was put in its bag, the last one given
// (the split's, or a load's that put it back); empty when the record has none.
std::string recordedBag(const std::string& path, char letter) {
    std::string bag;
    // jsonFieldText is compared here as raw JSON text, quotes included, so the letter is put in
    // the same form: A becomes "A" with its quotes.
    const std::string wantedLetter = text::jsonString(letterText(letter));
    // The callback overwrites bag at each match, which makes the last one win. The check's own
    // result is dropped: runPlan checks the same record just before it begins a step.
    static_cast<void>(
        custody::checkRecord(path, std::nullopt, [&](std::size_t, std::string_view line, std::string_view) {
            if (text::jsonFieldText(line, "event") != "\"step\"" || text::jsonFieldText(line, "what") != "\"bag\"" ||
                text::jsonFieldText(line, "letter") != wantedLetter ||
                text::jsonFieldText(line, "outcome") != "\"done\"")
                return;
            // Takes off the two quotes: a raw value of 6 characters, "1042" with its quotes, gives
            // the 4 between them. The size test keeps size() - 2 from wrapping round.
            if (const auto value = text::jsonFieldText(line, "bag"); value && value->size() >= 2)
                bag = std::string(value->substr(1, value->size() - 2));
        }));
    return bag;
}

// Does single steps for runPlan and holds the record file open for the whole run. It keeps
// references to the plan and the streams, so these must outlive it; the file and the run's
// identifier are its own.
class Conductor {
public:
    Conductor(const Plan& plan, tool::Input& in, tool::Output& out, tool::Output& err, custody::RecordFile steps,
              std::string run)
        : plan_(plan),
          in_(in),
          out_(out),
          err_(err),
          answers_(in, out),
          recordPath_(plan.resolve(plan.record.value)),
          steps_(std::move(steps)),
          run_(std::move(run)) {}

    // Does `step`; the failure, in words, when it was not done.
    std::expected<void, std::string> conduct(const Step& step) {
        // doStep fills in this line as it goes, so what was learnt before a failure, such as a bag
        // number, is recorded with the failed step too.
        custody::RecordedStep line = lineOf(step);
        auto done = doStep(step, line);
        line.outcome = done ? "done" : "failed";
        if (!done) line.note = done.error();
        // A step is done once its line is in the record, and not before.
        if (auto appended = append(line); !appended)
            return std::unexpected(done ? appended.error() : done.error() + "; " + appended.error());
        return done;
    }

    // The check of the room every run makes before its first step, whichever it is: a
    // production run does not begin on a machine with a network interface up.
    std::expected<void, std::string> checkRoom() {
        // A failure to list the interfaces stops a practice run as well: an unknown state is not
        // taken for being cut off.
        auto up = networkInterfacesUp();
        if (!up) return std::unexpected(up.error());
        if (up->empty()) return {};
        custody::RecordedStep line;
        line.plan = plan_.sha256;
        line.run = run_;
        line.what = "network-check";
        line.network = describeInterfaces(*up);
        // Only the refusal is recorded here; in practice mode the line is dropped and a warning is
        // shown. The append's result is ignored because the run is refused either way, and runPlan
        // then records its ending.
        if (plan_.mode.value == Mode::production) {
            line.outcome = "refused";
            line.note = "a production ceremony runs off every network";
            static_cast<void>(append(line));
            return std::unexpected("network interfaces are " + line.network +
                                   ": a production ceremony runs off every network");
        }
        say("warning: network interfaces are " + line.network + " (a practice run goes on; a production run stops)");
        return {};
    }

    // Step lines and the run's ending both pass through here, so they get their time at the moment
    // of writing and go through the one open file.
    std::expected<void, std::string> append(const custody::RecordedStep& line) {
        auto appended = steps_.append(custody::stepEntry(line, tool::sys::now()));
        if (!appended) return std::unexpected(appended.error());
        return {};
    }

    // show writes to the output and say to the error stream, with the program's name in front. A
    // failed write is ignored in both and does not fail a step.
    void show(std::string_view text) { static_cast<void>(out_.write(text)); }
    void say(std::string_view text) {
        static_cast<void>(err_.write(std::string(kProgramName) + ": " + std::string(text) + "\n"));
    }

private:
    // Sets what is known before the step is done. doStep adds the findings, and conduct the
    // outcome and the note.
    custody::RecordedStep lineOf(const Step& step) const {
        custody::RecordedStep line;
        line.plan = plan_.sha256;
        line.run = run_;
        line.number = static_cast<std::size_t>(step.number);
        line.actor = step.actor.name;
        line.what = std::string(recordNameOf(step.kind));
        line.letter = step.actor.letter;
        return line;
    }

    // Folds two cases into one failure: no answer could be read, or the answer was no. The second
    // repeats the question, so the note in the record shows what was denied.
    std::expected<void, std::string> confirmed(std::string_view question) {
        auto yes = answers_.confirm(question);
        if (!yes) return std::unexpected(yes.error());
        if (!*yes) return std::unexpected("not confirmed: " + std::string(question));
        return {};
    }

    std::expected<void, std::string> runProgram(const Step& step) {
        // A person types at the programs only at a terminal; a piped answer file is not theirs.
        const ChildOutcome outcome = runCommand(plan_.directory, step.command, step.input, in_.isTerminal());
        if (!outcome.succeeded) return std::unexpected(outcome.failure);
        return {};
    }

    // Returns success or the reason for failure and never writes to the record itself; findings go
    // into line, which conduct appends. Each finding must therefore be set before the return that
    // could follow it.
    std::expected<void, std::string> doStep(const Step& step, custody::RecordedStep& line) {
        const std::string who = actorText(step.actor);
        switch (step.kind) {
            case StepKind::imageCheck:
                line.witness = step.actor.name;
                return confirmed(who + ", the image's SHA-256 equals the plan's " +
                                 (plan_.image ? plan_.image->value : ""));
            case StepKind::networkCheck: {
                auto up = networkInterfacesUp();
                if (!up) return std::unexpected(up.error());
                // The interfaces and the manifest's hash are put in the line before the mode is
                // looked at, so a production step that fails here still records what was found.
                line.network = describeInterfaces(*up);
                auto manifest = imageManifestSha256();
                if (!manifest) return std::unexpected(manifest.error());
                line.imageManifest = *manifest;
                show("Network : " + line.network + "\n");
                if (!manifest->empty())
                    show("Image   : " + std::string(kImageManifest) + "  SHA-256 " + *manifest + "\n");
                if (up->empty()) return {};
                if (plan_.mode.value == Mode::production)
                    return std::unexpected("network interfaces are " + line.network +
                                           ": a production ceremony runs off every network");
                say("warning: network interfaces are " + line.network +
                    " (a practice run goes on; a production run stops)");
                return {};
            }
            case StepKind::attendance:
                return confirmed(who + ", everyone named is present and identified");
            case StepKind::program:
                return runProgram(step);
            case StepKind::receipt: {
                if (auto ran = runProgram(step); !ran) return ran;
                auto received = confirmed(who + ", you received your form and its KCV is the one written");
                // Three states reach the record: unset when the program failed and nobody was
                // asked, true when receipt was confirmed, false when it was not.
                line.receipt = received.has_value();
                return received;
            }
            case StepKind::bag: {
                auto bag =
                    answers_.bagNumber(who + ", bag number of form " + letterText(step.actor.letter.value_or('?')));
                if (!bag) return std::unexpected(bag.error());
                line.bag = *bag;
                return {};
            }
            case StepKind::bagCheck: {
                const char letter = step.actor.letter.value_or('?');
                // Only lines named "bag" count for this lookup, so numbers typed at earlier bag
                // checks never become the one to compare with.
                const std::string before = recordedBag(recordPath_, letter);
                auto bag = answers_.bagNumber(who + ", the number on your bag");
                if (!bag) return std::unexpected(bag.error());
                line.bag = *bag;
                // With 1042 recorded and 1024 typed, the step fails at once without asking about
                // the bag's state, and its line keeps 1024. With nothing recorded there is nothing
                // to compare, so the holder is sent to the paper and the step goes on.
                if (!before.empty() && before != *bag)
                    return std::unexpected("bag number " + *bag + " is not the one recorded for form " +
                                           letterText(letter) + " (" + before + ")");
                if (before.empty())
                    show("The record holds no bag number for form " + letterText(letter) +
                         ": compare it with the paper.\n");
                return confirmed(who + ", the bag is intact, with no sign of tampering");
            }
            case StepKind::confirmation: {
                line.witness = step.actor.name;
                return confirmed(who + ", " + step.expect);
            }
        }
        // Reached only by a value outside the cases above; it fails the step, so such a step is
        // never recorded as done.
        return std::unexpected(std::string("a step of an unknown kind"));
    }

    const Plan& plan_;
    tool::Input& in_;
    tool::Output& out_;
    tool::Output& err_;
    Answers answers_;
    std::string recordPath_;
    // The file is moved in from runPlan, so after construction append is the one way this run
    // writes to the record.
    custody::RecordFile steps_;
    std::string run_;
};

// The command and the expectation appear only when they are not empty. A confirmation's
// expectation is also the question put to the person in doStep.
std::string stepText(const Step& step) {
    std::string text = "\nStep " + std::to_string(step.number) + " (" + std::string(nameOf(step.part)) + ")  " +
                       actorText(step.actor) + "\n  " + step.words + "\n";
    if (const std::string line = shellLine(step); !line.empty()) text += "  $ " + line + "\n";
    if (!step.expect.empty()) text += "  Expect: " + step.expect + "\n";
    return text;
}

}  // namespace

// These names are stored in records and read back: recordedBag looks for "bag", and checkRoom
// writes "network-check" by hand. Changing one here would part new lines from existing ones and
// from those uses.
std::string_view recordNameOf(StepKind kind) {
    switch (kind) {
        case StepKind::imageCheck:
            return "image-check";
        case StepKind::networkCheck:
            return "network-check";
        case StepKind::attendance:
            return "attendance";
        case StepKind::program:
            return "program";
        case StepKind::receipt:
            return "receipt";
        case StepKind::bag:
            return "bag";
        case StepKind::bagCheck:
            return "bag-check";
        case StepKind::confirmation:
            return "confirmation";
    }
    return "step";
}

// The order matters: refusals up to the opening of the record leave no line in it, while every
// return after the opening line is written goes through end, so that the run gets its ending.
int runPlan(const Plan& plan, const RunRequest& request, tool::Input& in, tool::Output& out, tool::Output& err) {
    // Returns the failure status so that a refusal can be reported and returned in one statement.
    const auto say = [&](const std::string& text) {
        static_cast<void>(err.write(std::string(kProgramName) + ": " + text + "\n"));
        return tool::kExitFailure;
    };
    const std::vector<Step> steps = request.part ? stepsOf(plan, *request.part) : stepsOf(plan);
    if (steps.empty())
        return say("the plan has no " + std::string(request.part ? nameOf(*request.part) : "step") + " part to run");
    auto first = steps.begin();
    // 0 means from the start. The number is matched against step.number, not used as an index,
    // because the steps of a single part need not begin at 1.
    if (request.from != 0) {
        first = std::ranges::find_if(steps, [&](const Step& s) { return s.number == request.from; });
        if (first == steps.end())
            return say("step " + std::to_string(request.from) + " is not one of the steps to run (" +
                       std::to_string(steps.front().number) + " to " + std::to_string(steps.back().number) + ")");
    }
    // A practice run may take its answers from a pipe; a production run is turned away here,
    // before the record is opened.
    if (plan.mode.value == Mode::production && !in.isTerminal())
        return say("a production ceremony runs at a terminal, and standard input is none");
    // Both programs must be there before anything is recorded.
    for (const char* program : {"keysplit", "keysplit-combine"})
        if (auto found = programBeside(program); !found) return say(found.error());

    // A record whose chain is broken takes no more: whatever is added would be vouched for by
    // a chain nobody can trust.
    const std::string recordPath = plan.resolve(plan.record.value);
    // A missing file is let through, since a first run has no record yet; other errors stop the
    // run.
    if (auto head = recordHead(recordPath, plan.record.value);
        !head && !(head.error().ends_with("No such file or directory")))
        return say("the record cannot be trusted: " + head.error());

    // The run is marked in the record by a line of its own, which every step line of the run
    // names ("run"), and by a line that ends it; a run killed on the way has no ending, and
    // the minutes say so. (No "started" line: -check-record, run as a step of the ceremony,
    // would show the ceremony's own run as one that never ended.)
    auto stepFile = custody::RecordFile::open(recordPath);
    if (!stepFile) return say(stepFile.error());
    custody::RecordedStep begun;
    begun.plan = plan.sha256;
    begun.what = "run";
    begun.arguments = request.arguments;
    auto begunLine = stepFile->append(custody::stepEntry(begun, tool::sys::now()));
    if (!begunLine) return say(begunLine.error());
    // stepFile is moved from here on and must not be used again. The SHA-256 of the line just
    // written becomes the run's identifier.
    Conductor conductor(plan, in, out, err, std::move(*stepFile), begunLine->sha256);

    // Ends the run: reports the failure if there is one, appends the "run-ended" line and returns
    // the status to exit with. It should be called once for a run.
    const auto end = [&](int status, const std::string& failure) {
        custody::RecordedStep ended;
        ended.plan = plan.sha256;
        ended.run = begunLine->sha256;
        ended.what = "run-ended";
        ended.status = status;
        ended.note = failure;
        if (!failure.empty()) say(failure);
        // An ending that cannot be written turns even a success into a failure, which is why the
        // last lines of runPlan test the status that end returns.
        if (auto written = conductor.append(ended); !written) {
            say(written.error());
            status = tool::kExitFailure;
        }
        return status;
    };
    if (plan.mode.value == Mode::practice)
        conductor.show("PRACTICE ceremony \"" + plan.ceremony.value + "\": nothing made here is for use\n");
    // The room is checked by the run's first step, or here when the run begins after it.
    if (first->kind != StepKind::networkCheck)
        if (auto room = conductor.checkRoom(); !room) return end(tool::kExitFailure, room.error());
    for (auto step = first; step != steps.end(); ++step) {
        // The whole chain is checked again before each step, since the record may have changed
        // during the last one. A break stops the run before the step is shown or begun.
        auto head = recordHead(recordPath, plan.record.value);
        if (!head)
            return end(tool::kExitFailure, "step " + std::to_string(step->number) +
                                               " not begun: the record cannot be trusted: " + head.error());
        conductor.show("\n" + *head);
        conductor.show(stepText(*step));
        if (auto done = conductor.conduct(*step); !done) {
            // A failed step is not skipped: if step 7 fails, the message names -from 7, which
            // begins a new run at that same step.
            return end(tool::kExitFailure, "step " + std::to_string(step->number) + " failed: " + done.error() +
                                               "; after putting it right, go on with -run " + plan.path + " -from " +
                                               std::to_string(step->number));
        }
        conductor.show("Step " + std::to_string(step->number) + " done\n");
    }
    // The ending is written before the head is shown, so the SHA-256 on the screen already covers
    // the "run-ended" line.
    const int status = end(tool::kExitSuccess, {});
    if (status == tool::kExitSuccess) {
        if (auto head = recordHead(recordPath, plan.record.value)) conductor.show("\n" + *head);
        conductor.show("Steps " + std::to_string(first->number) + " to " + std::to_string(steps.back().number) +
                       " done\n");
    }
    return status;
}

}  // namespace keysplit::ceremony
