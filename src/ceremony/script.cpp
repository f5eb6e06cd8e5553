/*
 * Builds the printed script as a Document from a plan, adding content in page order: cover,
 * participants, the steps of each part, exception sheets and signatures. scriptOf drives it, and
 * the helpers share only that Document, so the order of their calls is the order on paper. The
 * steps arrive numbered and worded from stepsOf; step lays each one out with its shell line and
 * the rows to fill in by hand. Optional parts of the plan are dereferenced along the way: a plan
 * with a key must also have its custody part.
 */
#include "ceremony/script.hpp"

#include "ceremony/steps.hpp"

namespace keysplit::ceremony {
namespace {

// Changes only a first letter in a to z, whatever the locale: for "witness", 'w' - 'a' + 'A' gives
// 'W'. An empty word comes back empty.
std::string capitalised(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// Leaves out what the actor lacks: a role "custodian" with letter A and a name gives "Custodian A
// (name)", while an empty name drops the brackets as well.
std::string actorText(const Actor& actor) {
    std::string out = capitalised(nameOf(actor.role));
    if (actor.letter) out += " " + std::string(1, *actor.letter);
    if (!actor.name.empty()) out += " (" + actor.name + ")";
    return out;
}

// Needs plan.custody. The threshold is read only for the two schemes that have one; with xorAll
// the count of custodians says it all.
std::string scheme(const Plan& plan) {
    const CustodyPart& c = *plan.custody;
    const auto n = std::to_string(plan.custodians().size());
    switch (c.scheme.value) {
        case Scheme::xorAll:
            return "XOR components: all " + n + " custodians form the key";
        case Scheme::shamir:
            return "Shamir shares: any " + std::to_string(c.threshold.value) + " of " + n;
        case Scheme::xorSets:
            return "sets of XOR components: any " + std::to_string(c.threshold.value) + " of " + n;
    }
    return {};
}

void cover(Document& doc, const Plan& plan, std::string_view version, const std::vector<ProgramHash>& programs) {
    doc.heading(plan.ceremony.value + ": ceremony script");
    doc.paragraph("Date: " + plan.date.value + ". Place: " + plan.place.value + ".");
    doc.banner(plan.mode.value == Mode::practice ? "PRACTICE" : "PRODUCTION");
    if (plan.mode.value == Mode::practice)
        doc.paragraph("A rehearsal: its key is thrown away, and nothing it makes is used.", TextStyle::bold);
    Table facts{{{"", 1.1}, {"", 3}}, {}, 0};
    facts.rows.push_back({{"Plan"}, {plan.path, false, true}});
    facts.rows.push_back({{"Plan SHA-256"}, {plan.sha256, false, true}});
    facts.rows.push_back({{"keysplit version"}, {std::string(version)}});
    // A program whose hash could not be taken keeps its row and shows the error in place of the
    // hash, so the gap is visible on the cover.
    for (const ProgramHash& p : programs)
        facts.rows.push_back(
            {{p.name + " SHA-256"}, {p.sha256.empty() ? "(cannot be read: " + p.error + ")" : p.sha256, false, true}});
    if (plan.image) facts.rows.push_back({{"Ceremony image SHA-256"}, {plan.image->value, false, true}});
    facts.rows.push_back({{"Record"}, {plan.record.value, false, true}});
    doc.table(std::move(facts));

    // One paragraph describes both parts. The key's half ends in a full stop and a space so that
    // the load's half can follow it; a plan with just one of them prints just that half.
    std::string what;
    if (plan.key) {
        what += plan.key->source.value == KeySource::generate
                    ? "A new key \"" + plan.key->label.value + "\" (" + plan.key->type.value + ", " +
                          std::to_string(plan.key->length.value) + " bytes) is drawn"
                    : "The key \"" + plan.key->label.value + "\" is taken from its TR-31 key block";
        what += " and split into forms, " + scheme(plan) + ". ";
    }
    if (plan.load) {
        std::string who;
        // The separator goes in front of each item but the first: letters A and C give "A, C".
        for (char letter : plan.load->present.value) who += (who.empty() ? "" : ", ") + std::string(1, letter);
        what += "Custodians " + who + " form the key again and deliver it (";
        std::string where;
        for (const Delivery& d : plan.load->deliver) where += (where.empty() ? "" : ", ") + std::string(nameOf(d.to));
        what += where + "). ";
    }
    doc.paragraph(what);
    doc.paragraph(
        "Every command runs in the plan's folder, exactly as printed. The administrator reads each step "
        "aloud; the actor does it; the administrator and a witness initial it. A step that does not go as "
        "written stops the ceremony and goes on an exception sheet. No key material is ever written on "
        "this paper: only check values, hashes, bag numbers and fingerprints.");
}

void participants(Document& doc, const Plan& plan) {
    doc.heading("Participants");
    Table table{{{"Role", 1.1}, {"Name", 2}, {"Form", 0.5}, {"OpenPGP fingerprint", 2.4}, {"Initials", 0.9}}, {}, 22};
    for (const Person& p : plan.people) {
        std::string fingerprint;
        if (p.fingerprint) {
            // Groups the fingerprint by four characters for reading aloud. substr stops at the end
            // of the string, so a length that is no multiple of four is still printed whole:
            // "ABCDEF" gives "ABCD EF".
            for (std::size_t i = 0; i < p.fingerprint->value.size(); i += 4)
                fingerprint += (i == 0 ? "" : " ") + p.fingerprint->value.substr(i, 4);
        } else if (p.openpgp) {
            // With no fingerprint in the plan, the name of the OpenPGP key stands in, marked "key
            // " so that it is not taken for a fingerprint.
            fingerprint = "key " + p.openpgp->value;
        }
        table.rows.push_back({{capitalised(nameOf(p.role.value))},
                              {p.name.value},
                              {p.letter ? std::string(1, p.letter->value) : ""},
                              {fingerprint, false, true},
                              {"", true}});
    }
    doc.table(std::move(table));
    if (plan.custody && plan.custody->bags.value) {
        doc.heading("Tamper-evident bags", 2);
        Table bags{{{"Form", 0.6}, {"Custodian", 2}, {"Bag number", 2}, {"Custodian's initials", 1.2}}, {}, 22};
        // The letter is dereferenced unchecked: each person custodians() returns must have one.
        for (const Person* p : plan.custodians())
            bags.rows.push_back({{std::string(1, p->letter->value)}, {p->name.value}, {.write = true}, {"", true}});
        doc.table(std::move(bags));
    }
}

void step(Document& doc, const Step& s) {
    doc.heading("Step " + std::to_string(s.number) + ": " + actorText(s.actor), 2);
    doc.paragraph(s.words);
    if (!s.command.empty()) doc.paragraph(shellLine(s), TextStyle::mono);
    if (!s.expect.empty()) doc.paragraph("Expect: " + s.expect);
    // Rows follow the order of the step's blanks. StepList::add puts Time first, so that is the
    // top row; the sign-off rows come after them.
    Table blanks{{{"", 2}, {"", 3}}, {}, 20};
    for (const Blank& b : s.blanks) blanks.rows.push_back({{b.label}, {.write = true}});
    blanks.rows.push_back({{"Done", true}, {"Administrator's initials", true}});
    blanks.rows.push_back({{""}, {"Witness's initials", true}});
    doc.table(std::move(blanks));
}

void exceptionSheets(Document& doc, int count) {
    for (int i = 1; i <= count; ++i) {
        doc.pageBreak();
        doc.heading("Exception sheet " + std::to_string(i));
        doc.paragraph(
            "For any deviation from the script: what was expected, what happened, and what was done about "
            "it. The administrator and a witness initial each entry.");
        Table sheet{
            {{"Time", 0.8}, {"Step", 0.6}, {"Expected", 2}, {"Happened", 2}, {"Done about it", 2}, {"Initials", 0.9}},
            {},
            90};
        // Each row needs six cells, one for each column above; a change to the columns must be
        // made here too.
        for (int row = 0; row < 5; ++row) sheet.rows.push_back({{""}, {""}, {""}, {""}, {""}, {""}});
        doc.table(std::move(sheet));
    }
}

void closing(Document& doc, const Plan& plan) {
    doc.pageBreak();
    doc.heading("Closing");
    // Relies on both parts ending with the -check-record step that closing in steps.cpp adds: the
    // two values written there are copied here, next to the signatures.
    doc.paragraph("The record's head, as the last step read it (keysplit-combine -check-record " + plan.record.value +
                  "): this paper anchors the record.");
    Table head{{{"", 1.2}, {"", 3}}, {}, 24};
    head.rows.push_back({{"Record line"}, {.write = true}});
    head.rows.push_back({{"Record SHA-256"}, {.write = true}});
    doc.table(std::move(head));
    doc.paragraph(
        "Every participant prints their name and signs: the ceremony was done as this script says, but for "
        "what the exception sheets record.");
    std::vector<std::string> names;
    for (const Person& p : plan.people) names.push_back(capitalised(nameOf(p.role.value)) + ": " + p.name.value);
    doc.signatures(std::move(names));
}

}  // namespace

Document scriptOf(const Plan& plan, std::string_view version, const std::vector<ProgramHash>& programs) {
    Document doc({.title = plan.ceremony.value,
                  .document = "Script",
                  .planSha256 = plan.sha256,
                  .practice = plan.mode.value == Mode::practice,
                  .paper = plan.paper.value,
                  .date = plan.date.value});
    cover(doc, plan, version, programs);
    doc.pageBreak();
    participants(doc, plan);
    // The split comes first, as its steps have the lower numbers. The load's numbers carry on from
    // it, because stepsOf counts the split's steps even when asked for the load alone.
    for (Part part : {Part::split, Part::load}) {
        const auto steps = stepsOf(plan, part);
        // Tested before the page break, so a part the plan lacks leaves neither a blank page nor a
        // lone heading.
        if (steps.empty()) continue;
        doc.pageBreak();
        doc.heading(part == Part::split ? "The split" : "The load");
        for (const Step& s : steps) step(doc, s);
    }
    exceptionSheets(doc, 2);
    closing(doc, plan);
    return doc;
}

}  // namespace keysplit::ceremony
