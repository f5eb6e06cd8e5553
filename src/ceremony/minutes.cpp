/*
 * Turns a plan and the record of its ceremony into minutes: a document and a list of faults. The
 * builder first picks out the record lines that carry the plan's SHA-256, then judges the record,
 * because the faults are printed right under the title, and then adds one section after another to
 * the same document. Sections on what the plan achieved read only the picked lines; those on runs,
 * exceptions and deviations also go through the whole record, so that lines of another plan or of
 * none still show.
 */
#include "ceremony/minutes.hpp"

#include <algorithm>
#include <map>

#include "ceremony/runner.hpp"
#include "ceremony/steps.hpp"
#include "custody/record_check.hpp"

namespace keysplit::ceremony {
namespace {

// Limits the command list and the deviations to these two programs. The exceptions don't use it,
// so a failed ending of another program is still listed there.
bool isProgram(const RecordEntry& e) {
    return e.program == "keysplit" || e.program == "keysplit-combine";
}

std::string joined(const std::vector<std::string>& words, std::string_view between = " ") {
    std::string text;
    // The separator depends on whether `text` is still empty, not on the position, so empty words
    // at the front leave no separator behind.
    for (const std::string& word : words) text += (text.empty() ? "" : std::string(between)) + word;
    return text;
}

std::string actorText(const Actor& actor) {
    // A person without a name in the plan appears under the role; the letter, if there is one,
    // follows in brackets.
    std::string text = actor.name.empty() ? std::string(nameOf(actor.role)) : actor.name;
    if (actor.letter) text += " (" + std::string(1, *actor.letter) + ")";
    return text;
}

std::string lineText(const RecordEntry& e) {
    // The number the record itself gives the line, not the index in `entries`, so that a reader
    // can find it in the file.
    return std::to_string(e.line);
}

// A record's time as the minutes show it: "2026-12-18 12:37:34Z", which a narrow column can
// break between the date and the time.
std::string timeText(std::string_view time) {
    std::string shown(time);
    // Only the exact form 2026-12-18T12:37:34Z, 20 characters with the T at index 10, is changed.
    // Anything else is shown as the record has it.
    if (shown.size() == 20 && shown[10] == 'T') shown[10] = ' ';
    return shown;
}

// Builds one set of minutes. It holds references to the plan and the record and pointers into the
// record's entries, so both must outlive it and the entries must not change meanwhile.
class MinutesBuilder {
public:
    MinutesBuilder(const Plan& plan, const CeremonyRecord& record)
        : plan_(plan),
          record_(record),
          steps_(stepsOf(plan)),
          minutes_{Document(PageSetup{.title = plan.ceremony.value,
                                      .document = "Minutes",
                                      .planSha256 = plan.sha256,
                                      .practice = plan.mode.value == Mode::practice,
                                      .paper = plan.paper.value,
                                      .date = plan.date.value}),
                   {}} {
        // Keeps the record's order, which the searches for a last line rely on. Lines with no plan
        // or another one stay out.
        for (const RecordEntry& e : record.entries)
            if (e.plan == plan.sha256) ours_.push_back(&e);
    }

    // To be called once: it moves the result out at the end, and the sections add to what is
    // already there.
    Minutes build() {
        // Must come before the loop over the faults below, or the warnings would be missing from
        // the document while still in the returned list.
        judge();
        Document& d = minutes_.document;
        d.banner(plan_.mode.value == Mode::practice ? "PRACTICE" : "PRODUCTION");
        d.heading("Minutes of " + plan_.ceremony.value);
        for (const std::string& fault : minutes_.faults) d.paragraph("WARNING: " + fault, TextStyle::bold);
        d.paragraph(plan_.date.value + ", " + plan_.place.value + ". Plan " + plan_.path + ", SHA-256 " + plan_.sha256 +
                    ". Record " + record_.path + ".");
        d.paragraph("Every time is the record's, in UTC. What is not in the record is not shown as done.",
                    TextStyle::small);
        steps();
        commands();
        checkValues();
        forms();
        destinations();
        exceptions();
        deviations();
        // The head and the signatures on a page of their own: the signed page anchors the record.
        d.pageBreak();
        head();
        d.heading("Signatures");
        std::vector<std::string> names;
        // The signers are the plan's people, whether or not the record mentions them.
        for (const Person& p : plan_.people)
            names.push_back(p.name.value + " (" + std::string(nameOf(p.role.value)) + ")");
        d.signatures(std::move(names));
        // A member is not moved on return by itself; without std::move the whole document would be
        // copied.
        return std::move(minutes_);
    }

private:
    // Fills the faults. A broken record and a foreign one are separate findings and can both
    // apply: a fault after 12 readable lines, none of them of this plan, gives two warnings. An
    // empty record gives one, either its fault or that it holds no line.
    void judge() {
        if (!record_.fault.empty()) {
            minutes_.faults.push_back(
                "the record cannot be vouched for: " + record_.fault +
                (record_.entries.empty()
                     ? std::string()
                     : ". Only the " + std::to_string(record_.entries.size()) + " lines before the fault are shown."));
        }
        if (!record_.entries.empty() && ours_.empty())
            minutes_.faults.push_back("the record is not this plan's: none of its " +
                                      std::to_string(record_.entries.size()) + " lines carries the plan's SHA-256 " +
                                      plan_.sha256);
        else if (record_.entries.empty() && record_.fault.empty())
            minutes_.faults.push_back("the record holds no line");
    }

    // The last line of step `number` in the record, if any.
    const RecordEntry* stepLine(int number) const {
        // The last line wins, so a step that failed and was then repeated counts as done in the
        // steps and the deviations. The failed try still appears among the exceptions.
        const RecordEntry* found = nullptr;
        for (const RecordEntry* e : ours_)
            if (e->event == "step" && e->step == static_cast<std::size_t>(number)) found = e;
        return found;
    }

    // Whether the run is, word for word, the command of some step in the plan.
    bool matchesStep(const RecordEntry& e) const {
        // Steps without a command are ruled out first, as front() and begin() + 1 need at least
        // one word. std::equal with both ends given compares the lengths too, so one argument
        // more, fewer or in another place is no match.
        return std::ranges::any_of(steps_, [&](const Step& s) {
            return !s.command.empty() && s.command.front() == e.program &&
                   std::equal(s.command.begin() + 1, s.command.end(), e.arguments.begin(), e.arguments.end());
        });
    }

    void steps() {
        Document& d = minutes_.document;
        d.heading("Steps");
        Table t{
            {{"Step", 0.8}, {"Part", 0.8}, {"Actor", 2}, {"What", 4.4}, {"Time (UTC)", 1.7}, {"Outcome", 1.2}}, {}, 0};
        // The plan leads, not the record: each planned step gets a row, with "-" and "not done"
        // where no line was found. Details the record holds for a step are added to the plan's own
        // words.
        for (const Step& s : steps_) {
            const RecordEntry* e = stepLine(s.number);
            std::string what = s.words;
            if (e != nullptr && !e->bag.empty()) what += " Bag number: " + e->bag + ".";
            if (e != nullptr && !e->network.empty()) what += " Network: " + e->network + ".";
            if (e != nullptr && !e->imageManifest.empty()) what += " Image manifest SHA-256 " + e->imageManifest + ".";
            if (e != nullptr && !e->witness.empty()) what += " Confirmed by " + e->witness + ".";
            if (e != nullptr && !e->note.empty()) what += " " + e->note + ".";
            t.rows.push_back({{std::to_string(s.number)},
                              {std::string(nameOf(s.part))},
                              {actorText(s.actor)},
                              {what},
                              {e != nullptr ? timeText(e->time) : "-"},
                              {e != nullptr ? e->outcome : "not done"}});
        }
        d.table(std::move(t));
    }

    void commands() {
        Document& d = minutes_.document;
        d.heading("Commands run");
        Table t{{{"Line", 0.6}, {"Time (UTC)", 1.4}, {"Command", 7}, {"Status", 0.8}}, {}, 0};
        // Goes through the whole record, so runs of the two programs under another plan are listed
        // as well.
        for (const RecordEntry& e : record_.entries) {
            // These runs are listed by the line that ends them, which carries the status. The
            // ceremony's own runs below are listed by the line that begins them, so the Line
            // column means the end for the first kind and the start for the second.
            if (e.event == "ended" && isProgram(e)) {
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {e.program + " " + joined(e.arguments), false, true},
                                  {e.status ? std::to_string(*e.status) : "?"}});
            } else if (isCeremonyRun(e)) {
                const RecordEntry* ended = endOf(e);
                // "no end" is also shown when the ending line was found but holds no status.
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {"keysplit-ceremony " + joined(e.arguments), false, true},
                                  {ended != nullptr && ended->status ? std::to_string(*ended->status) : "no end"}});
            }
        }
        if (t.rows.empty())
            d.paragraph("No run ended in the record.");
        else
            d.table(std::move(t));
    }

    bool isCeremonyRun(const RecordEntry& e) const {
        // The plan is checked because endOf looks only among this plan's lines; a run of another
        // plan would seem to have no end.
        return e.event == "step" && e.what == "run" && e.plan == plan_.sha256;
    }

    // The line that ends the ceremony's run begun by `begun`, if any.
    const RecordEntry* endOf(const RecordEntry& begun) const {
        // Paired by hash, not by position: the ending line names in `run` the SHA-256 of the line
        // that began it, so runs that overlap in the record are not mixed up.
        for (const RecordEntry* e : ours_)
            if (e->event == "step" && e->what == "run-ended" && e->run == begun.sha256) return e;
        return nullptr;
    }

    // The split's ending: the last keysplit run of this plan that succeeded.
    const RecordEntry* splitRun() const {
        const RecordEntry* found = nullptr;
        for (const RecordEntry* e : ours_)
            if (e->event == "ended" && e->program == "keysplit" && e->status == 0 && !undone(*e)) found = e;
        return found;
    }

    bool undone(const RecordEntry& ending) const {
        // Looks through the whole record and not only `ours_`, so an undoing counts whatever plan
        // its line carries. It points at the ending by that line's SHA-256.
        return std::ranges::any_of(
            record_.entries, [&](const RecordEntry& e) { return e.event == "undone" && e.undoes == ending.sha256; });
    }

    std::vector<const RecordEntry*> loadRuns() const {
        // The runs of keysplit-combine that formed or delivered a key: successful, not undone, and
        // with a token, a TR-31 header, a wrap file or a key's KCV in the record. Runs with
        // -receipt among the arguments are left out even if they show one of these.
        std::vector<const RecordEntry*> runs;
        for (const RecordEntry* e : ours_)
            if (e->event == "ended" && e->program == "keysplit-combine" && e->status == 0 && !undone(*e) &&
                (!e->hsmToken.empty() || !e->tr31Header.empty() || !e->wrapFile.empty() || !e->keyKcv.empty()) &&
                std::ranges::find(e->arguments, "-receipt") == e->arguments.end())
                runs.push_back(e);
        return runs;
    }

    void checkValues() {
        Document& d = minutes_.document;
        d.heading("Check values");
        Table t{{{"What", 3}, {"KCV", 1.2}, {"Line", 0.6}}, {}, 0};
        // Values are only listed here, with the line each comes from; deviations() compares the
        // key's value at the split with those at the loads.
        if (const RecordEntry* split = splitRun()) {
            if (!split->keyKcv.empty())
                t.rows.push_back({{"Key, at the split"}, {split->keyKcv, false, true}, {lineText(*split)}});
            for (const auto& [letter, kcv] : split->componentKcvs)
                t.rows.push_back({{"Form " + letter + ", at the split"}, {kcv, false, true}, {lineText(*split)}});
        }
        for (const RecordEntry* load : loadRuns())
            if (!load->keyKcv.empty())
                t.rows.push_back({{"Key, formed at the load"}, {load->keyKcv, false, true}, {lineText(*load)}});
        if (t.rows.empty())
            d.paragraph("The record holds no check value of this plan.");
        else
            d.table(std::move(t));
    }

    std::string bagsOf(const std::string& letter) const {
        std::vector<std::string> bags;
        // A form can be bagged more than once, so all its completed bag steps are kept in the
        // record's order: "101, then 102" means that 102 came later.
        for (const RecordEntry* e : ours_)
            if (e->event == "step" && e->what == "bag" && e->letter == letter && e->outcome == "done" &&
                !e->bag.empty())
                bags.push_back(e->bag);
        return bags.empty() ? "-" : joined(bags, ", then ");
    }

    void forms() {
        Document& d = minutes_.document;
        d.heading("Forms");
        // The forms come from the split that counts, so those of an undone or replaced split are
        // not listed.
        const RecordEntry* split = splitRun();
        if (split == nullptr || split->forms.empty()) {
            d.paragraph("The record holds no form of this plan.");
            return;
        }
        Table t{
            {{"Form", 0.8}, {"Custodian", 1.5}, {"Path", 1.6}, {"SHA-256", 3}, {"Recipient", 3}, {"Bag", 1.6}}, {}, 0};
        for (const FormEntry& f : split->forms) {
            // The plan looks a custodian up by a single character, so a letter of any other length
            // is not looked up and shows "-", as does one the plan doesn't know.
            const Person* p = f.letter.size() == 1 ? plan_.custodian(f.letter[0]) : nullptr;
            t.rows.push_back({{f.letter},
                              {p != nullptr ? p->name.value : "-"},
                              {f.path, false, true},
                              {f.sha256, false, true},
                              {f.recipient.empty() ? "(clear)" : f.recipient, false, true},
                              {bagsOf(f.letter)}});
        }
        d.table(std::move(t));
    }

    void destinations() {
        Document& d = minutes_.document;
        d.heading("Destinations");
        Table t{{{"Where", 3}, {"What the record says", 5}, {"Line", 0.6}}, {}, 0};
        // One run can deliver to several places, so the three tests are independent and give up to
        // three rows. A run that recorded only a KCV gives none.
        for (const RecordEntry* e : loadRuns()) {
            if (!e->hsmToken.empty()) {
                std::string says = "key \"" + e->hsmKeyLabel + "\"; the token ";
                // Anything but a recorded true reads as not confirmed, so a missing answer is not
                // taken for a yes.
                says += e->hsmKcvConfirmed == true ? "confirmed the KCV" : "did not confirm the KCV";
                if (!e->hsmKcv.empty()) says += " (its KCV " + e->hsmKcv + ")";
                t.rows.push_back({{"PKCS#11 token \"" + e->hsmToken + "\""}, {says}, {lineText(*e)}});
            }
            if (!e->tr31Header.empty())
                t.rows.push_back(
                    {{"TR-31 key block"},
                     {"header " + e->tr31Header + (e->tr31Kc.empty() ? "" : ", KC " + e->tr31Kc), false, true},
                     {lineText(*e)}});
            if (!e->wrapFile.empty())
                t.rows.push_back({{e->wrapService + " import file " + e->wrapFile},
                                  {"SHA-256 " + e->wrapFileSha256, false, true},
                                  {lineText(*e)}});
        }
        if (t.rows.empty())
            d.paragraph("The record holds no delivery of this plan.");
        else
            d.table(std::move(t));
    }

    void exceptions() {
        Document& d = minutes_.document;
        d.heading("Exceptions");
        Table t{{{"Line", 0.6}, {"Time (UTC)", 1.4}, {"What happened", 7}}, {}, 0};
        // Goes through the whole record, and the branches give a line one row at most. Their order
        // matters: a ceremony run that ended with a status other than 0 is reported as stopped,
        // before the general test on the outcome could report it as a plain step.
        for (const RecordEntry& e : record_.entries) {
            if (e.event == "ended" && e.status && *e.status != 0)
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {e.program + " failed (status " + std::to_string(*e.status) + ")" +
                                   (e.failure.empty() ? "" : ": " + e.failure)}});
            else if (e.event == "undone")
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {e.program + " undid its ending" + (e.failure.empty() ? "" : ": " + e.failure)}});
            else if (isCeremonyRun(e) && endOf(e) == nullptr)
                t.rows.push_back(
                    {{lineText(e)},
                     {timeText(e.time)},
                     {"a run of keysplit-ceremony that never ended (killed, or still going): " + joined(e.arguments)}});
            else if (e.event == "step" && e.what == "run-ended" && e.status && *e.status != 0)
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {"keysplit-ceremony stopped (status " + std::to_string(*e.status) + ")" +
                                   (e.note.empty() ? "" : ": " + e.note)}});
            else if (e.event == "step" && !e.outcome.empty() && e.outcome != "done")
                t.rows.push_back({{lineText(e)},
                                  {timeText(e.time)},
                                  {"step " + std::to_string(e.step) + " (" + e.what + ") " + e.outcome +
                                   (e.note.empty() ? "" : ": " + e.note)}});
        }
        // Program runs that started and did not end come from the record check, not from the loop
        // above, so their rows follow the others and can be out of line order. Without a check
        // there are none to add.
        if (record_.check)
            for (const custody::UnendedRun& run : record_.check->unended) {
                if (run.line == 0 || run.line > record_.entries.size()) continue;
                const RecordEntry& e = record_.entries[run.line - 1];  // the started line, as read
                t.rows.push_back(
                    {{lineText(e)},
                     {timeText(e.time)},
                     {"a run of " + e.program + " that never ended (killed, or still going): " + joined(e.arguments) +
                      (e.hsmToken.empty() ? "" : "; a key may be on token " + e.hsmToken)}});
            }
        if (t.rows.empty())
            d.paragraph("None.");
        else
            d.table(std::move(t));
    }

    // Gathers three kinds: planned steps without a "done", runs the plan doesn't contain, and keys
    // whose check value differs from the split's.
    void deviations() {
        Document& d = minutes_.document;
        d.heading("Deviations from the plan");
        std::vector<std::string> found;
        // The step's last line decides, so a step that was done and later recorded with another
        // outcome is a deviation.
        for (const Step& s : steps_) {
            const RecordEntry* e = stepLine(s.number);
            if (e == nullptr || e->outcome != "done")
                found.push_back("Step " + std::to_string(s.number) + " (" + std::string(nameOf(s.part)) + ", " +
                                std::string(recordNameOf(s.kind)) + ") is not recorded as done.");
        }
        // Reads the whole record, because runs without this plan's SHA-256 are just what is wanted
        // here. Failed runs count too: what matters is whether the command was planned, not how it
        // ended.
        for (const RecordEntry& e : record_.entries) {
            if (e.event != "ended" || !isProgram(e)) continue;
            // The order narrows down: no plan, another plan, and only then the comparison with the
            // steps, which means something only for a run under this plan.
            if (e.plan.empty())
                found.push_back("Line " + lineText(e) + ": a run of " + e.program + " that names no plan.");
            else if (e.plan != plan_.sha256)
                found.push_back("Line " + lineText(e) + ": a run of " + e.program + " under another plan (" + e.plan +
                                ").");
            else if (!matchesStep(e))
                found.push_back("Line " + lineText(e) + ": a run of " + e.program +
                                " that is not in the plan: " + joined(e.arguments));
        }
        // Only possible if both sides recorded a KCV. A load without one is passed over, not
        // reported as different.
        if (const RecordEntry* split = splitRun(); split != nullptr && !split->keyKcv.empty())
            for (const RecordEntry* load : loadRuns())
                if (!load->keyKcv.empty() && load->keyKcv != split->keyKcv)
                    found.push_back("Line " + lineText(*load) + ": the key formed has KCV " + load->keyKcv +
                                    ", not the split's " + split->keyKcv + " (line " + lineText(*split) + ").");
        if (found.empty()) {
            d.paragraph("None.");
            return;
        }
        Table t{{{"Deviation", 1}}, {}, 0};
        // The texts are moved into the rows, so `found` holds nothing of use after this loop.
        for (std::string& text : found) t.rows.push_back({{std::move(text)}});
        d.table(std::move(t));
    }

    // Closes the minutes with the hash of the record's last line, so that the signatures on the
    // same page stand for the whole record. Without a completed check it prints the fault instead
    // of a hash.
    void head() {
        Document& d = minutes_.document;
        d.heading("The record these minutes anchor");
        if (record_.check && record_.check->lines != 0) {
            const std::string& sha = record_.check->lastSha256;
            std::string grouped;  // in groups of 16 digits, to be read aloud and compared
            // The 64 digits of a SHA-256 split at 0, 16, 32 and 48 into four groups with three
            // spaces between them.
            for (std::size_t i = 0; i < sha.size(); i += 16) grouped += (i == 0 ? "" : " ") + sha.substr(i, 16);
            d.paragraph(std::to_string(record_.check->lines) + " entries, every prev matches the line before.");
            d.heading("File " + record_.path + ", line " + std::to_string(record_.check->lines), 1);
            d.heading("SHA-256 " + grouped, 1);
            d.paragraph("As keysplit-combine -check-record " + record_.path + " prints it:", TextStyle::small);
            // Mono keeps the line from being wrapped in the text rendering, so it can be compared
            // with the program's output as one piece.
            d.paragraph(custody::recordReportLine(record_.path, record_.check->lines, sha), TextStyle::mono);
        } else if (record_.check) {
            d.paragraph("The record holds no line.", TextStyle::large);
        } else {
            d.paragraph("NO HEAD: " + record_.fault, TextStyle::large);
        }
    }

    const Plan& plan_;
    const CeremonyRecord& record_;
    std::vector<Step> steps_;
    Minutes minutes_;
    // The record's lines that carry this plan's SHA-256, in the record's order; the entries
    // themselves belong to the record.
    std::vector<const RecordEntry*> ours_;
};

}  // namespace

Minutes minutesOf(const Plan& plan, const CeremonyRecord& record) {
    // A new builder for each call, as build() leaves its builder emptied.
    return MinutesBuilder(plan, record).build();
}

}  // namespace keysplit::ceremony
