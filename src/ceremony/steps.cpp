/*
 * Turns a plan into the ordered steps of its split and its load, each with an actor, words, blanks
 * and, for some, a command. stepsOf picks the part and its first number; splitSteps and loadSteps
 * fill a StepList between a shared opening and closing, with arguments from splitCommand and
 * loadCommand. feed settles whether forms reach a command as operands or through a pipe, and
 * shellLine writes either out for a shell. Both parts take a form's path from formOf, so the load
 * looks for the same files the receipts checked.
 */
#include "ceremony/steps.hpp"

#include <algorithm>

namespace keysplit::ceremony {
namespace {

// A plan without an administrator gives an empty name, not a failure; the script then prints the
// role alone.
Actor administrator(const Plan& plan) {
    const Person* p = plan.administrator();
    return {Role::administrator, p != nullptr ? p->name.value : std::string(), std::nullopt};
}

// The first witness the plan returns is the actor of all the witness's steps, however many there
// are.
Actor witness(const Plan& plan) {
    const auto witnesses = plan.witnesses();
    return {Role::witness, witnesses.empty() ? std::string() : witnesses.front()->name.value, std::nullopt};
}

// The letter is kept even when no custodian has it, so the step still says whose form it concerns.
Actor custodian(const Plan& plan, char letter) {
    const Person* p = plan.custodian(letter);
    return {Role::custodian, p != nullptr ? p->name.value : std::string(), letter};
}

std::string letterText(char letter) {
    return std::string(1, letter);
}

// The form of custodian `letter` in the forms' folder, as keysplit names it.
FormInput formOf(const Plan& plan, char letter) {
    const Person* p = plan.custodian(letter);
    // A form counts as sealed exactly when its custodian has an OpenPGP key, the same test by
    // which splitCommand adds -recipient. The two must stay alike, or the paths here would not
    // match how the forms were written. Custodian A in folder "forms" has forms/A.txt.asc with a
    // key and forms/A.txt without.
    const bool sealed = p != nullptr && p->openpgp.has_value();
    std::string folder = plan.custody->forms.value;
    // The slash is added only where it is missing. An empty folder gets none, as "/A.txt" would
    // point at the root of the file system.
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return {letter, folder + letterText(letter) + (sealed ? ".txt.asc" : ".txt"), sealed};
}

// Every command of a ceremony appends to its record, marked with the plan it follows.
void recordOptions(const Plan& plan, std::vector<std::string>& command) {
    command.insert(command.end(), {"-record", plan.record.value, "-record-plan", plan.sha256});
}

// Needs the plan's key and custody parts and, unless the key is generated, the key's block and
// kbpk, all dereferenced unchecked.
std::vector<std::string> splitCommand(const Plan& plan) {
    const KeyPart& key = *plan.key;
    const CustodyPart& custody = *plan.custody;
    const auto custodians = plan.custodians();
    std::vector<std::string> c{"keysplit"};
    if (key.source.value == KeySource::generate) {
        c.insert(c.end(), {"-generate", std::to_string(key.length.value), "-key-type", key.type.value});
    } else {
        c.insert(c.end(), {"-input-tr31", key.block->value, "-kbpk-file", key.kbpk->value});
    }
    c.insert(c.end(), {"-parts", std::to_string(custodians.size())});
    // With xorAll all the parts are needed, so -parts is enough. Otherwise the threshold and
    // scheme follow: Shamir with 2 of 3 gives -parts 3 -threshold 2 -scheme shamir, and xorSets is
    // passed as "xor".
    if (custody.scheme.value != Scheme::xorAll)
        c.insert(c.end(), {"-threshold", std::to_string(custody.threshold.value), "-scheme",
                           custody.scheme.value == Scheme::shamir ? "shamir" : "xor"});
    c.insert(c.end(), {"-forms", custody.forms.value, "-label", key.label.value});
    // Walks the letters from A by the number of custodians: three give A, B and C, stopping before
    // D. This relies on the plan's letters running from A without a gap.
    for (char letter = 'A'; letter < static_cast<char>('A' + custodians.size()); ++letter) {
        const Person* p = plan.custodian(letter);
        // Only custodians with an OpenPGP key get a -recipient, as in A=KEY. formOf expects a
        // plain .txt form from the others.
        if (p != nullptr && p->openpgp) c.insert(c.end(), {"-recipient", letterText(letter) + "=" + p->openpgp->value});
    }
    recordOptions(plan, c);
    return c;
}

// Needs the plan's load and custody parts. The forms are not added here: loadSteps passes them to
// feed once this command is in place.
std::vector<std::string> loadCommand(const Plan& plan) {
    const LoadPart& load = *plan.load;
    const CustodyPart& custody = *plan.custody;
    std::vector<std::string> c{"keysplit-combine"};
    // The counts are given only for typed input. When forms are fed, their number follows from the
    // custodians present.
    if (load.input.value == LoadInput::terminal) {
        // Typed at the terminal: the program asks for each component (or share) in turn.
        if (custody.scheme.value == Scheme::shamir)
            c.insert(c.end(), {"-threshold", std::to_string(custody.threshold.value), "-parts",
                               std::to_string(plan.custodians().size())});
        else if (custody.scheme.value == Scheme::xorAll)
            c.insert(c.end(), {"-parts", std::to_string(plan.custodians().size())});
    }
    // All destinations go into one command, in the plan's order, so the key is formed once for all
    // of them.
    for (const Delivery& d : load.deliver) {
        switch (d.to) {
            case DeliverTo::pkcs11:
                c.insert(c.end(), {"-pkcs11-module", d.module.value, "-pkcs11-token", d.token.value, "-pkcs11-label",
                                   d.label.value, "-pkcs11-pin-file", d.pinFile.value});
                // Options the plan leaves out are not passed at all, rather than passed empty; the
                // same holds for the wrap options below.
                if (d.usage) c.insert(c.end(), {"-pkcs11-usage", d.usage->value});
                if (d.id) c.insert(c.end(), {"-pkcs11-id", d.id->value});
                break;
            case DeliverTo::tr31:
                c.insert(c.end(), {"-tr31", d.header.value, "-kbpk-file", d.kbpk.value});
                // One -tr31-block for each block, in the plan's order; with no blocks the option
                // does not appear.
                for (const auto& block : d.blocks) c.insert(c.end(), {"-tr31-block", block.value});
                break;
            case DeliverTo::wrap:
                c.insert(c.end(), {"-wrap-for", d.service.value, "-wrap-key", d.key.value, "-wrap-out", d.out.value});
                if (d.wrapScheme) c.insert(c.end(), {"-wrap-scheme", d.wrapScheme->value});
                if (d.keyId) c.insert(c.end(), {"-wrap-key-id", d.keyId->value});
                if (d.ca) c.insert(c.end(), {"-wrap-ca", d.ca->value});
                break;
        }
    }
    recordOptions(plan, c);
    return c;
}

// Gives a command its forms: plain ones as file operands, which keysplit-combine reads in
// order; sealed ones through a pipe, each opened by its custodian's key (a mix: all piped).
void feed(Step& step, std::vector<FormInput> forms) {
    // One sealed form is enough to send them all through the pipe, plain ones too, so that their
    // order is kept in a single stream. The command itself then stays as it was.
    if (std::ranges::any_of(forms, [](const FormInput& f) { return f.sealed; })) {
        step.input = std::move(forms);
        return;
    }
    // The paths are appended to the command, so the caller must have set it first: assigning the
    // command afterwards would drop them.
    for (const FormInput& f : forms) step.command.push_back(f.path);
}

// Collects the steps of one part and numbers them as they are added, so the order of the add calls
// is the order of the ceremony.
class StepList {
public:
    StepList(Part part, int first) : part_(part), next_(first) {}

    // The reference returned points into steps_ and holds only until the next add, which may move
    // the vector's contents. Finish a step's command, input and blanks before adding another.
    Step& add(StepKind kind, Actor actor, std::string words, std::string expect = {}) {
        Step step;
        step.number = next_++;
        step.part = part_;
        step.kind = kind;
        step.actor = std::move(actor);
        step.words = std::move(words);
        step.expect = std::move(expect);
        // Each step starts with a Time blank; what callers add comes after it.
        step.blanks.push_back({BlankKind::time, "Time", std::nullopt});
        steps_.push_back(std::move(step));
        return steps_.back();
    }

    // Empties the list into the caller's hands; it is the last call on a StepList.
    std::vector<Step> take() { return std::move(steps_); }

private:
    Part part_;
    // The number the next step gets. It starts from the caller's first number, not from 1, so that
    // the load can carry on from the split.
    int next_;
    std::vector<Step> steps_;
};

// What opens every part, which may be done on a day of its own: the image, the room, the people.
void opening(const Plan& plan, Part part, StepList& steps) {
    // Without an image in the plan this step is absent, not skipped, so the numbers of all later
    // steps are one lower.
    if (plan.image) {
        steps.add(StepKind::imageCheck, witness(plan),
                  "Before the laptop boots, compute the SHA-256 of the ceremony image (sha256sum on the ISO file, on a "
                  "machine of the witness's own) and read it aloud; compare it with the plan's.",
                  "the SHA-256 equals " + plan.image->value);
    }
    steps.add(StepKind::networkCheck, administrator(plan),
              "Check that no network interface but loopback is up (ip -brief link): the ceremony's laptop is off "
              "every network.",
              "only lo is UP");
    std::string names;
    for (const Person& p : plan.people) {
        // At a load, custodians who are not to be present are left out of the roll: with A, B and
        // C in the plan and A and C present, B is not read. People without a letter are always
        // read. The part is tested first because a plan with only a split has no load to
        // dereference.
        if (part == Part::load && p.letter &&
            std::ranges::find(plan.load->present.value, p.letter->value) == plan.load->present.value.end())
            continue;
        names += (names.empty() ? "" : ", ") + p.name.value;
    }
    steps.add(StepKind::attendance, administrator(plan),
              "Read the participants aloud (" + names +
                  "); each shows an identity document and initials their row of the participants table.",
              "everyone named is present");
}

// The last step of every part: the record's head, which the signed paper keeps.
void closing(const Plan& plan, StepList& steps) {
    Step& step = steps.add(StepKind::program, administrator(plan),
                           "Check the record's chain and read its last line aloud; write its line number and the first "
                           "16 digits of its SHA-256.",
                           "\"every prev matches the line before\", no run unended");
    step.command = {"keysplit-combine", "-check-record", plan.record.value};
    // The same two values are written again on the script's closing page, so a change to these
    // blanks belongs there too.
    step.blanks.push_back({BlankKind::text, "Record line", std::nullopt});
    step.blanks.push_back({BlankKind::text, "Record SHA-256 (first 16 digits)", std::nullopt});
}

// Builds the split in the order the work depends on: room and people, an empty folder, the split
// itself, then receipts, the witness's confirmation and the record's head. With an image, three
// custodians and bags, the opening takes steps 1 to 3, the folder 4, the split 5, receipts and
// bags 6 to 11, the confirmation 12 and the record 13.
std::vector<Step> splitSteps(const Plan& plan, int first) {
    StepList steps(Part::split, first);
    opening(plan, Part::split, steps);
    const CustodyPart& custody = *plan.custody;
    const auto custodians = plan.custodians();
    // Comes before the split because the split writes the forms into this folder: a file already
    // there could later be taken for one of them.
    steps.add(StepKind::confirmation, witness(plan),
              "Look at the forms' folder " + custody.forms.value +
                  " (ls -la): it is the ceremony's own, readable by its owner only, and empty.",
              "drwx------ and no file in it");
    {
        std::string words =
            plan.key->source.value == KeySource::generate
                ? "Draw the key (" + plan.key->type.value + ", " + std::to_string(plan.key->length.value) + " bytes)"
                : "Take the key from its TR-31 key block " + plan.key->block->value;
        words +=
            custody.scheme.value == Scheme::xorAll
                ? " and split it into " + std::to_string(custodians.size()) + " components, all of which form it again"
                : " and split it so that any " + std::to_string(custody.threshold.value) + " of the " +
                      std::to_string(custodians.size()) + " custodians form it again";
        words += "; each custodian's form is written to " + custody.forms.value + ". Read every KCV aloud.";
        Step& split = steps.add(StepKind::program, administrator(plan), std::move(words),
                                "a Form and a KCV line for each custodian, \"Key KCV\", and the record's line and "
                                "SHA-256; no key material");
        split.command = splitCommand(plan);
        // One KCV for each form and then the key's own: three custodians make five blanks in this
        // step, Time included. They are what the receipts and the load are compared with.
        for (const Person* p : custodians)
            split.blanks.push_back({BlankKind::kcv, "KCV of form " + letterText(p->letter->value), p->letter->value});
        split.blanks.push_back({BlankKind::kcv, "Key KCV", std::nullopt});
    }
    // Each custodian's receipt is followed at once by their own bag, so one form is checked and
    // put away before the next is taken up.
    for (const Person* p : custodians) {
        const char letter = p->letter->value;
        const FormInput form = formOf(plan, letter);
        Step& receipt = steps.add(
            StepKind::receipt, custodian(plan, letter),
            form.sealed ? "Open your form " + form.path +
                              " with your own key through the pipe (never into a file) and check it against its "
                              "KCV; confirm that you received it."
                        : "Check your form " + form.path + " against its KCV; confirm that you received it.",
            "\"" + letterText(letter) + " KCV : ...  ok\", the KCV written for form " + letterText(letter));
        // The order matters: the command is assigned, the record options are added, and feed comes
        // last. A plain form A ends as keysplit-combine -receipt, the record options, then its
        // path; a sealed one leaves the path out and arrives through the pipe.
        receipt.command = {"keysplit-combine", "-receipt"};
        recordOptions(plan, receipt.command);
        feed(receipt, {form});
        receipt.blanks.push_back({BlankKind::kcv, "KCV of form " + letterText(letter), letter});
        if (custody.bags.value) {
            Step& bag = steps.add(StepKind::bag, custodian(plan, letter),
                                  "Put form " + letterText(letter) +
                                      " (printed, or on its own medium) at once into a numbered tamper-evident bag "
                                      "and seal it; read the bag's number aloud.",
                                  "the bag sealed, its number legible");
            bag.blanks.push_back({BlankKind::bag, "Bag number of form " + letterText(letter), letter});
        }
    }
    steps.add(StepKind::confirmation, witness(plan),
              custody.bags.value ? "Confirm that every custodian checked and received their form, and that every bag "
                                   "number written is the one on the bag."
                                 : "Confirm that every custodian checked and received their form.",
              "every receipt ok");
    closing(plan, steps);
    return steps.take();
}

// Builds the load for the custodians the plan lists as present; the others get no step and their
// forms are not read. The custody part is needed even when the split was done on another day, for
// the scheme, the forms' folder and the bags.
std::vector<Step> loadSteps(const Plan& plan, int first) {
    StepList steps(Part::load, first);
    opening(plan, Part::load, steps);
    const LoadPart& load = *plan.load;
    const CustodyPart& custody = *plan.custody;
    // All the bags are compared before any form is used, so a wrong number or a damaged bag stops
    // the ceremony before the key is formed.
    if (custody.bags.value) {
        for (char letter : load.present.value) {
            Step& step = steps.add(StepKind::bagCheck, custodian(plan, letter),
                                   "Show your bag; the witness compares its number with the one written at the split "
                                   "and checks it is intact before you open it.",
                                   "the number as written at the split; no sign of tampering");
            step.blanks.push_back({BlankKind::bag, "Bag number of form " + letterText(letter), letter});
        }
    }
    std::string who;
    for (char letter : load.present.value) who += (who.empty() ? "" : ", ") + letterText(letter);
    std::string where;
    for (const Delivery& d : load.deliver) {
        where += where.empty() ? "" : ", ";
        switch (d.to) {
            case DeliverTo::pkcs11:
                where += "the token " + d.token.value + " as \"" + d.label.value + "\"";
                break;
            case DeliverTo::tr31:
                where += "a TR-31 key block " + d.header.value;
                break;
            case DeliverTo::wrap:
                where += d.service.value + " import file " + d.out.value;
                break;
        }
    }
    // The same test feed makes, so that the words speak of opening forms into a pipe exactly when
    // the command is given one.
    const bool sealed =
        std::ranges::any_of(load.present.value, [&](char letter) { return formOf(plan, letter).sealed; });
    std::string how;
    // Typed input is tested first: it does not touch the form files, so whether they are sealed
    // makes no difference.
    if (load.input.value == LoadInput::terminal)
        how = "Custodians " + who + " each type their component at the terminal, the echo off";
    else if (sealed)
        how = "Custodians " + who + " each open their own form into the one pipe";
    else
        how = "The forms of custodians " + who + " are read";
    // This reference is used as far as the KCV blanks below. The confirmation added after them may
    // move the steps, so nothing may be done through it from there on.
    Step& form = steps.add(
        StepKind::program, administrator(plan),
        how + "; the key is formed and delivered to " + where + ". Read every KCV aloud.",
        "every custodian's KCV \"ok\", \"Key KCV\" as written at the split, and for each destination its line "
        "(\"Key HSM\" with the token's KCV ok, \"Key TR31\", \"Key wrap\"); the record's line and SHA-256");
    form.command = loadCommand(plan);
    // Despite its name, sealedForms covers plain forms as well: formOf tells which each one is,
    // and feed chooses between operands and pipe. For typed input the step gets neither, which
    // leaves standard input to the terminal.
    if (load.input.value == LoadInput::sealedForms) {
        std::vector<FormInput> forms;
        for (char letter : load.present.value) forms.push_back(formOf(plan, letter));
        feed(form, std::move(forms));
    }
    form.blanks.push_back({BlankKind::kcv, "Key KCV", std::nullopt});
    // Each PKCS#11 delivery adds a blank for the KCV its token reports, so two tokens make two;
    // the other destinations add none.
    for (const Delivery& d : load.deliver)
        if (d.to == DeliverTo::pkcs11) form.blanks.push_back({BlankKind::kcv, "KCV the token confirms", std::nullopt});
    steps.add(StepKind::confirmation, witness(plan),
              "Compare the Key KCV just read with the one written at the split, and every destination's line with the "
              "plan.",
              "the same KCV; every destination as planned");
    if (custody.bags.value) {
        for (char letter : load.present.value) {
            Step& step = steps.add(StepKind::bag, custodian(plan, letter),
                                   "Put your form back at once into a new numbered tamper-evident bag and seal it; "
                                   "read its number aloud.",
                                   "the bag sealed, its number legible");
            step.blanks.push_back({BlankKind::bag, "New bag number of form " + letterText(letter), letter});
        }
    }
    closing(plan, steps);
    return steps.take();
}

// Quoted for a POSIX shell where needed: single quotes, a single quote as '\''.
std::string shellWord(std::string_view word) {
    // An empty word is not plain: unquoted it would vanish from the line and shift the arguments
    // after it, so it becomes ''. The punctuation listed lets options, paths and recipients such
    // as A=KEY stay bare.
    const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_./=:,+@%-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string out = "'";
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string feedOf(const FormInput& form) {
    return form.sealed ? "gpg --quiet --decrypt " + shellWord(form.path) : "cat " + shellWord(form.path);
}

}  // namespace

// The split is built even when only the load is wanted, since its length sets the load's first
// number: after 13 split steps the load begins at 14, and without a split at 1.
std::vector<Step> stepsOf(const Plan& plan, Part part) {
    std::vector<Step> split;
    if (plan.hasSplit()) split = splitSteps(plan, 1);
    if (part == Part::split) return split;
    if (!plan.hasLoad()) return {};
    return loadSteps(plan, static_cast<int>(split.size()) + 1);
}

std::vector<Step> stepsOf(const Plan& plan) {
    std::vector<Step> steps = stepsOf(plan, Part::split);
    std::vector<Step> load = stepsOf(plan, Part::load);
    steps.insert(steps.end(), std::make_move_iterator(load.begin()), std::make_move_iterator(load.end()));
    return steps;
}

// Gives the line to type for a step, with the forms it is fed, or nothing when there is no
// command. Forms passed as operands are already in the command and need no pipe.
std::string shellLine(const Step& step) {
    if (step.command.empty()) return {};
    std::string line;
    if (step.input.size() == 1) {
        line = feedOf(step.input.front()) + " | ";
    } else if (!step.input.empty()) {
        // Several forms are grouped in braces so that all their output enters the one pipe, in
        // order; without them only the last would reach the command. The shell needs the semicolon
        // before the closing brace. A plain A and a sealed C give { cat forms/A.txt; gpg --quiet
        // --decrypt forms/C.txt.asc; } | and then the command.
        line = "{ ";
        for (const FormInput& form : step.input) line += feedOf(form) + "; ";
        line += "} | ";
    }
    // Each argument is quoted by itself, so a label with a space in it still reaches the program
    // as one argument.
    for (std::size_t i = 0; i < step.command.size(); ++i) line += (i == 0 ? "" : " ") + shellWord(step.command[i]);
    return line;
}

std::string_view nameOf(Part part) {
    return part == Part::split ? "split" : "load";
}

}  // namespace keysplit::ceremony
