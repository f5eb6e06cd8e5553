/*
 * Reads a ceremony plan from TOML text into a Plan and stops at the first fault, returned as a
 * PlanError with its place in the file. readPlan takes the bytes from disk and hands them to
 * parsePlan, which runs PlanBuilder's steps in a fixed order: top, people, key, custody, load. The
 * steps share the one Plan under construction, and later steps read what earlier ones stored:
 * custody counts the custodians, load needs the threshold. Values keep the line they came from, so
 * that a fault found by comparing two parts can still point at one of them. Files the plan names
 * are checked here but not opened.
 */
#include "ceremony/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "custody/record.hpp"
#include "plan_reader.hpp"

namespace keysplit::ceremony {
namespace {

using detail::TomlTable;

// A plan is a page or two of text; anything much larger is not one.
constexpr std::size_t kMaxPlanSize = 1 << 20;

// Every step returns its fault as a value, so each caller must test the result and pass the error
// on before it touches the value.
template <class T>
using Result = std::expected<T, PlanError>;

// The value of `key`, which the plan must have.
template <class T>
Result<At<T>> required(const TomlTable& table, std::string_view key, Result<std::optional<At<T>>> value) {
    // Three outcomes are told apart: a read that failed keeps its own error, an absent key becomes
    // "missing", and a present one loses its optional wrapper. Callers can then use the value
    // without a second test.
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(table.fault(key, "missing"));
    return std::move(**value);
}

// Absent and empty are separate faults: without the key the message is "missing", with `place =
// ""` it is "must not be empty".
Result<At<std::string>> requiredText(const TomlTable& table, std::string_view key) {
    auto value = required(table, key, table.text(key));
    if (value && value->value.empty()) return std::unexpected(table.fault(key, "must not be empty"));
    return value;
}

// Leaving the key out is fine and gives nullopt, but writing it with an empty value is a fault. A
// caller that finds a value here therefore knows it has at least one character.
Result<std::optional<At<std::string>>> optionalText(const TomlTable& table, std::string_view key) {
    auto value = table.text(key);
    if (value && *value && (*value)->value.empty()) return std::unexpected(table.fault(key, "must not be empty"));
    return value;
}

// One of `names` (lower case), as written; the result is its index.
Result<At<int>> choice(const TomlTable& table, std::string_view key, std::initializer_list<std::string_view> names,
                       std::optional<int> fallback = std::nullopt) {
    // The callers cast the index straight to an enum, so the order of `names` must be the order of
    // that enum's values. Adding or moving a name in one place without the other would silently
    // change what a plan means.
    auto value = table.text(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
        // A fallback has no line of its own, so it takes the table's. With `paper` left out, the
        // result is index 0, "a4", at the root table's line.
        if (fallback) return At<int>{*fallback, table.line()};
        return std::unexpected(table.fault(key, "missing"));
    }
    // The comparison is exact, case included: `mode = "Practice"` is refused with "must be one of
    // practice, production".
    const auto found = std::ranges::find(names, (*value)->value);
    if (found == names.end()) {
        std::string list;
        for (std::string_view name : names) list += (list.empty() ? "" : ", ") + std::string(name);
        return std::unexpected(table.fault(key, "must be one of " + list));
    }
    return At<int>{static_cast<int>(found - names.begin()), (*value)->line};
}

// An empty string passes, since all_of holds for no characters. Each caller rules that out itself,
// by a length test or by reading the value through optionalText.
bool isHex(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Only what a file name can be: a value of hex digits or decimal digits alone (a KBPK, a PIN)
// that names no file is taken for the secret itself. The message never repeats it.
bool looksLikeSecret(std::string_view value) {
    // "1234" and "cafe" count as secrets, "123" is too short, and "pin.txt" is not hex. A file
    // really named "1234" is still accepted, because this is asked only after stat has found no
    // such file.
    return value.size() >= 4 && isHex(value) && value.find_first_of("/.") == std::string_view::npos;
}

// Fills the Plan one table at a time. Each method checks its table against what is already in the
// plan, and the key, custody and load parts are stored only once they have passed whole, so a part
// that is present in the plan is a complete one.
class PlanBuilder {
public:
    // Holds a reference, not a copy: the Plan must outlive the builder, and its directory must be
    // set first, because the file checks resolve names against it.
    PlanBuilder(Plan& plan) : plan_(plan) {}

    // A file the plan names, which must exist: a regular file unless `directoryToo`.
    Result<At<std::string>> existingFile(const TomlTable& table, std::string_view key, At<std::string> value,
                                         bool secret = false) const {
        // The resolved path serves only the check. The value goes back as the plan wrote it, so
        // whoever opens the file later must call resolve again.
        const std::string path = plan_.resolve(value.value);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // With `secret` set, a missing file may mean that someone typed the PIN or key where
            // its file's name belongs. This test has to come before the general message, which
            // prints the value.
            if (secret && looksLikeSecret(value.value))
                return std::unexpected(
                    table.fault(key,
                                "takes the name of a file holding the secret, and this looks like the secret itself: "
                                "the plan holds no secret (the value is not shown)"));
            return std::unexpected(table.fault(key, "no such file: " + value.value));
        }
        // stat follows symbolic links, so a link to a regular file passes, while a folder, a
        // device or a pipe does not.
        if (!S_ISREG(st.st_mode)) return std::unexpected(table.fault(key, "not a regular file: " + value.value));
        return value;
    }

    // Text first, then the file: a missing or empty key is reported as such and never looked up on
    // disk.
    Result<At<std::string>> requiredFile(const TomlTable& table, std::string_view key, bool secret = false) const {
        auto value = requiredText(table, key);
        if (!value) return value;
        return existingFile(table, key, std::move(*value), secret);
    }

    // An absent key passes as nullopt, but a key that is given must name an existing file, just as
    // a required one must.
    Result<std::optional<At<std::string>>> optionalFile(const TomlTable& table, std::string_view key) const {
        auto value = optionalText(table, key);
        if (!value || !*value) return value;
        auto file = existingFile(table, key, std::move(**value));
        if (!file) return std::unexpected(std::move(file.error()));
        return std::optional(std::move(*file));
    }

    Result<void> top(const TomlTable& root) {
        // The root's list holds the names of the tables as well as of the plain keys. A new
        // top-level table has to be added here, or plans that use it are turned away before its
        // own method runs.
        if (auto ok = root.onlyKeys(
                {"ceremony", "mode", "date", "place", "record", "paper", "image", "people", "key", "custody", "load"});
            !ok)
            return ok;
        auto ceremony = requiredText(root, "ceremony");
        if (!ceremony) return std::unexpected(ceremony.error());
        plan_.ceremony = *ceremony;
        auto mode = choice(root, "mode", {"practice", "production"});
        if (!mode) return std::unexpected(mode.error());
        // Index 0 becomes the first Mode and index 1 the second, so "practice" and "production"
        // must stay in the enum's order.
        plan_.mode = {static_cast<Mode>(mode->value), mode->line};
        auto date = required(root, "date", root.date("date"));
        if (!date) return std::unexpected(date.error());
        plan_.date = *date;
        auto place = requiredText(root, "place");
        if (!place) return std::unexpected(place.error());
        plan_.place = *place;
        auto record = requiredText(root, "record");
        if (!record) return std::unexpected(record.error());
        plan_.record = *record;
        // Has to follow the assignment of plan_.record, which it reads from the plan and not from
        // the table.
        if (auto folder = recordFolder(root); !folder) return folder;
        auto paper = choice(root, "paper", {"a4", "letter"}, 0);
        if (!paper) return std::unexpected(paper.error());
        plan_.paper = {static_cast<Paper>(paper->value), paper->line};
        auto image = optionalText(root, "image");
        if (!image) return std::unexpected(image.error());
        // The digest is stored in lower case whatever the plan used, so "AB12..." and "ab12..."
        // give the same value. Length and digits are both tested: 64 hex digits are the 32 bytes
        // of a SHA-256.
        if (*image) {
            std::string hex = (*image)->value;
            std::ranges::transform(hex, hex.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
            if (hex.size() != 64 || !isHex(hex))
                return std::unexpected(root.fault("image", "must be the image's SHA-256, 64 hex digits"));
            plan_.image = At<std::string>{hex, (*image)->line};
        }
        return {};
    }

    // The record's folder must be there: every run appends to the file, and the first makes it.
    Result<void> recordFolder(const TomlTable& root) const {
        // The folder is taken from the resolved path. "logs/day.rec" in a plan under "/c" gives
        // "/c/logs"; "/day.rec" gives "/", where cutting at the slash would leave nothing; a bare
        // "day.rec" with no plan directory gives ".".
        const std::string path = plan_.resolve(plan_.record.value);
        const auto slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return std::unexpected(root.fault("record", "no such folder: " + folder));
        // A record that does not exist yet is no fault, so a failing stat is passed over here.
        // Something that is there but is not a regular file, such as a folder, is refused.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(root.fault("record", "not a regular file: " + plan_.record.value));
        return {};
    }

    // Reads the participants one by one, checking each against those before it, and leaves the
    // rules about the whole group to rolesComplete. Key, custody and load depend on the result.
    Result<void> people(const TomlTable& root) {
        auto tables = root.tables("people");
        if (!tables) return std::unexpected(tables.error());
        if (!*tables || (*tables)->empty())
            return std::unexpected(root.fault("people", "missing: the plan lists its participants as [[people]]"));
        // Holds indexes and not pointers, because push_back may move the people already stored.
        std::map<char, std::size_t> letters;  // index in plan_.people
        for (const TomlTable& t : **tables) {
            if (auto ok = t.onlyKeys({"name", "role", "letter", "openpgp", "fingerprint"}); !ok) return ok;
            Person person;
            person.line = t.line();
            auto name = requiredText(t, "name");
            if (!name) return std::unexpected(name.error());
            person.name = *name;
            auto role = choice(t, "role", {"administrator", "witness", "custodian"});
            if (!role) return std::unexpected(role.error());
            person.role = {static_cast<Role>(role->value), role->line};
            // Read with text and not optionalText, so that an empty letter reaches the custodian's
            // own check and gets the message about one capital letter, A to I.
            auto letter = t.text("letter");
            if (!letter) return std::unexpected(letter.error());
            auto openpgp = optionalText(t, "openpgp");
            if (!openpgp) return std::unexpected(openpgp.error());
            auto fingerprint = optionalText(t, "fingerprint");
            if (!fingerprint) return std::unexpected(fingerprint.error());
            // The three keys are refused for an administrator or witness, not ignored. This also
            // keeps the rule that a person with a letter is a custodian, on which the lookup by
            // letter rests.
            if (person.role.value != Role::custodian) {
                for (std::string_view key : {"letter", "openpgp", "fingerprint"})
                    if (t.has(key))
                        return std::unexpected(t.fault(key, "is for custodians only, and " + person.name.value +
                                                                " is the " + std::string(nameOf(person.role.value))));
            } else {
                if (!*letter)
                    return std::unexpected(
                        t.fault("letter", "missing: custodian " + person.name.value + " needs a letter, A to I"));
                const std::string& l = (*letter)->value;
                if (l.size() != 1 || l[0] < 'A' || l[0] > 'I')
                    return std::unexpected(t.fault("letter", "must be one capital letter, A to I"));
                // Letters must be unique, since the load names custodians by letter alone and the
                // gap check counts on it. The message gives the earlier holder and that person's
                // line, so both entries can be found.
                if (const auto other = letters.find(l[0]); other != letters.end())
                    return std::unexpected(
                        t.fault("letter", "letter " + l + " is also " + plan_.people[other->second].name.value +
                                              "'s (line " + std::to_string(plan_.people[other->second].line) + ")"));
                person.letter = At<char>{l[0], (*letter)->line};
                if (*openpgp) {
                    auto file = existingFile(t, "openpgp", **openpgp);
                    if (!file) return std::unexpected(file.error());
                    person.openpgp = *file;
                }
                // Fingerprints are often printed in groups, so spaces are dropped and letters
                // raised: "ab12 cd34" becomes "AB12CD34". The length is counted after that, 40
                // digits for a 20-byte fingerprint or 64 for a 32-byte one. Other separators, such
                // as colons, are refused as not hex.
                if (*fingerprint) {
                    if (!*openpgp) return std::unexpected(t.fault("fingerprint", "needs the key's file (openpgp)"));
                    std::string hex;
                    for (char c : (*fingerprint)->value)
                        if (c != ' ') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    if ((hex.size() != 40 && hex.size() != 64) || !isHex(hex))
                        return std::unexpected(
                            t.fault("fingerprint", "must be an OpenPGP fingerprint, 40 or 64 hex digits"));
                    person.fingerprint = At<std::string>{hex, (*fingerprint)->line};
                }
            }
            // Must come before push_back: the size at this moment is the index the person is about
            // to get. The first custodian after one administrator and one witness is stored under
            // index 2.
            if (person.letter) letters[person.letter->value] = plan_.people.size();
            plan_.people.push_back(std::move(person));
        }
        return rolesComplete(root);
    }

    // Checks what only the full list can show: exactly one administrator, at least one witness,
    // and letters without a gap. Having no custodians passes here, and custody refuses it if the
    // plan has that table.
    Result<void> rolesComplete(const TomlTable& root) const {
        const auto count = [&](Role role) {
            return std::ranges::count_if(plan_.people, [&](const Person& p) { return p.role.value == role; });
        };
        // Too many and too few share one message, but not one line. With two administrators or
        // more, the fault points at the role of the second, the first entry that is too many.
        if (count(Role::administrator) != 1) {
            // The second administrator's line, or the people's when there is none.
            int line = root.lineOf("people");
            int seen = 0;
            for (const Person& p : plan_.people)
                if (p.role.value == Role::administrator && ++seen == 2) line = p.role.line;
            return std::unexpected(root.faultAt(
                line, "people",
                "the plan needs exactly one administrator, not " + std::to_string(count(Role::administrator))));
        }
        if (count(Role::witness) == 0)
            return std::unexpected(root.faultAt(root.lineOf("people"), "people", "the plan needs a witness"));
        // Forms are lettered from A on: the custodians' letters run A, B, C... without a gap.
        const auto custodians = plan_.custodians();
        // With n custodians the first n letters must all be taken; since letters are unique, that
        // leaves no room for others. For A, B and D the loop tries A, B and C, finds no C, and
        // reports it at the line of D, the highest letter.
        for (char letter = 'A'; letter < static_cast<char>('A' + custodians.size()); ++letter)
            if (plan_.custodian(letter) == nullptr) {
                // The list cannot be empty here, because the loop body runs only when there is a
                // custodian, and people() has given each custodian a letter, so both dereferences
                // hold.
                const Person* last =
                    *std::ranges::max_element(custodians, {}, [](const Person* p) { return p->letter->value; });
                return std::unexpected(
                    root.faultAt(last->letter->line, "people",
                                 "custodians' letters run from A without a gap, and no custodian has letter " +
                                     std::string(1, letter)));
            }
        return {};
    }

    // Reads the split's key. The source decides the rest: "generate" needs type and length and
    // forbids block and kbpk, while "tr31" needs both files and may state type and length.
    Result<void> key(const TomlTable& root) {
        auto table = root.table("key");
        if (!table) return std::unexpected(table.error());
        // A plan without [key] is allowed, as one that only loads. plan_.key then stays empty,
        // which custody, load and delivery test for.
        if (!*table) return {};
        const TomlTable& t = **table;
        if (auto ok = t.onlyKeys({"label", "type", "length", "source", "block", "kbpk"}); !ok) return ok;
        KeyPart key;
        key.line = t.line();
        auto label = requiredText(t, "label");
        if (!label) return std::unexpected(label.error());
        key.label = *label;
        auto source = choice(t, "source", {"generate", "tr31"});
        if (!source) return std::unexpected(source.error());
        key.source = {static_cast<KeySource>(source->value), source->line};
        auto type = t.text("type");
        if (!type) return std::unexpected(type.error());
        auto length = t.integer("length");
        if (!length) return std::unexpected(length.error());
        if (key.source.value == KeySource::generate) {
            if (!*type) return std::unexpected(t.fault("type", "missing"));
            if (!*length) return std::unexpected(t.fault("length", "missing"));
        }
        // Type has to be settled before length, because the allowed lengths depend on it. Case
        // does not matter: "aes" is stored as "AES", the form that the comparisons below expect.
        if (*type) {
            std::string upper = (*type)->value;
            std::ranges::transform(upper, upper.begin(), [](char c) {
                return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            });
            if (upper != "AES" && upper != "DES") return std::unexpected(t.fault("type", "must be AES or DES"));
            key.type = {upper, (*type)->line};
        }
        // Lengths are in bytes. 32 fits AES but not DES, and 8 fits DES but not AES.
        if (*length) {
            const std::int64_t n = (*length)->value;
            const bool fits =
                key.type.value == "AES" ? (n == 16 || n == 24 || n == 32) : (n == 8 || n == 16 || n == 24);
            if (!fits)
                return std::unexpected(t.fault("length", key.type.value == "AES" ? "an AES key has 16, 24 or 32 bytes"
                                                                                 : "a DES key has 8, 16 or 24 bytes"));
            // Narrower than the check above: an AES key of 24 bytes is accepted when it comes from
            // a TR-31 block, but not when it is to be drawn.
            if (key.source.value == KeySource::generate && key.type.value == "AES" && n == 24)
                return std::unexpected(t.fault("length", "a drawn AES key has 16 or 32 bytes"));
            key.length = **length;
        }
        if (key.source.value == KeySource::tr31) {
            auto block = requiredFile(t, "block");
            if (!block) return std::unexpected(block.error());
            key.block = *block;
            auto kbpk = requiredFile(t, "kbpk", true);
            if (!kbpk) return std::unexpected(kbpk.error());
            key.kbpk = *kbpk;
        } else {
            // Refusing these keys for a drawn key catches a plan that names a block but has the
            // wrong source, which would otherwise draw a new key and ignore the block.
            for (std::string_view name : {"block", "kbpk"})
                if (t.has(name)) return std::unexpected(t.fault(name, "is for source = \"tr31\""));
        }
        plan_.key = std::move(key);
        return {};
    }

    // Settles how the key is shared out and how many custodians are needed to form it. It runs
    // after people and key, since it counts the custodians and asks whether there is a key to
    // split.
    Result<void> custody(const TomlTable& root) {
        auto table = root.table("custody");
        if (!table) return std::unexpected(table.error());
        if (!*table) {
            // Both a split and a load depend on custody. Refusing a load without it is also what
            // lets load() read plan_.custody without a test.
            if (plan_.key) return std::unexpected(root.fault("key", "a split needs [custody]"));
            if (root.has("load"))
                return std::unexpected(root.fault("load", "the load needs [custody]: where the forms are"));
            return {};
        }
        const TomlTable& t = **table;
        if (auto ok = t.onlyKeys({"scheme", "threshold", "forms", "bags"}); !ok) return ok;
        CustodyPart custody;
        custody.line = t.line();
        auto scheme = choice(t, "scheme", {"xor", "shamir", "xor-sets"});
        if (!scheme) return std::unexpected(scheme.error());
        custody.scheme = {static_cast<Scheme>(scheme->value), scheme->line};
        // Signed and 64 bits wide, to be compared with the plan's integers as they are; a negative
        // threshold then fails as too small and does not wrap round to a huge number.
        const auto n = static_cast<std::int64_t>(plan_.custodians().size());
        auto threshold = t.integer("threshold");
        if (!threshold) return std::unexpected(threshold.error());
        // Tested before the schemes' own rules, so that a plan with one custodian hears about its
        // people and not about a threshold that no value could satisfy. The fault carries the line
        // of the people, where the remedy is.
        if (n < 2)
            return std::unexpected(t.faultAt(root.lineOf("people"), "people",
                                             "custody needs two custodians at least, not " + std::to_string(n)));
        // With "xor" the threshold is the number of custodians and need not be written. For three
        // custodians, leaving it out gives 3 at the scheme's line, writing 3 gives the same at its
        // own line, and 2 is refused. Four custodians are refused whatever the threshold.
        if (custody.scheme.value == Scheme::xorAll) {
            if (*threshold && (*threshold)->value != n)
                return std::unexpected(t.fault("threshold",
                                               "with scheme \"xor\" every custodian is needed: leave "
                                               "threshold out or make it " +
                                                   std::to_string(n)));
            if (n > 3)
                return std::unexpected(t.fault("scheme", "\"xor\" is for 2 or 3 custodians, not " + std::to_string(n) +
                                                             ": take \"xor-sets\" or \"shamir\""));
            custody.threshold = {n, *threshold ? (*threshold)->line : custody.scheme.line};
        } else {
            if (!*threshold) return std::unexpected(t.fault("threshold", "missing"));
            // The threshold must lie between 2 and the number of custodians. Three of five under
            // "shamir" passes: 3 is not above 5, not below 2, and 5 is within the limit of 9.
            // Seven custodians under "xor-sets" fail on the limit of 6, whatever the threshold.
            const std::int64_t k = (*threshold)->value;
            if (k > n)
                return std::unexpected(t.fault("threshold", "threshold " + std::to_string(k) + " is more than the " +
                                                                std::to_string(n) + " custodians"));
            if (k < 2) return std::unexpected(t.fault("threshold", "must be 2 at least"));
            const std::int64_t maxN = custody.scheme.value == Scheme::shamir ? 9 : 6;
            if (n > maxN)
                return std::unexpected(t.faultAt(root.lineOf("people"), "people",
                                                 "scheme \"" + std::string(nameOf(custody.scheme.value)) + "\" takes " +
                                                     std::to_string(maxN) + " custodians at most, not " +
                                                     std::to_string(n)));
            custody.threshold = **threshold;
        }
        auto forms = requiredText(t, "forms");
        if (!forms) return std::unexpected(forms.error());
        // Only the text is required. The path is not looked up here, unlike the files that must
        // already exist.
        custody.forms = *forms;
        auto bags = t.boolean("bags");
        if (!bags) return std::unexpected(bags.error());
        // Left out, bags counts as false and takes the table's line, so the field has a value
        // either way.
        custody.bags = *bags ? **bags : At<bool>{false, t.line()};
        // Asks the root whether [load] is there, because load() has not run yet and plan_.load is
        // still empty.
        if (!plan_.key && !root.has("load"))
            return std::unexpected(t.faultAt(t.line(), "custody", "[custody] needs [key] (a split) or [load]"));
        plan_.custody = std::move(custody);
        return {};
    }

    // Reads who is present, how the shares come in and where the key goes. Must run last: it uses
    // the custodians, the threshold and, through delivery, the key's label.
    Result<void> load(const TomlTable& root) {
        auto table = root.table("load");
        if (!table) return std::unexpected(table.error());
        if (!*table) {
            if (!plan_.key) return std::unexpected(root.faultAt(1, "", "the plan has neither [key] nor [load]"));
            return {};
        }
        const TomlTable& t = **table;
        if (auto ok = t.onlyKeys({"present", "input", "deliver"}); !ok) return ok;
        LoadPart load;
        load.line = t.line();
        auto present = t.texts("present");
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::unexpected(t.fault("present", "missing"));
        load.present.line = t.lineOf("present");
        // Each entry has its own line, so a fault in a list spread over several lines points at
        // the letter itself. The length is tested first, so "AB" is not taken for A.
        for (const At<std::string>& letter : **present) {
            if (letter.value.size() != 1 || plan_.custodian(letter.value[0]) == nullptr)
                return std::unexpected(
                    t.faultAt(letter.line, "present", "the plan has no custodian \"" + letter.value + "\""));
            // A letter named twice would count twice towards the threshold: "A", "A" would pass
            // for two custodians when only one is there.
            if (std::ranges::find(load.present.value, letter.value[0]) != load.present.value.end())
                return std::unexpected(
                    t.faultAt(letter.line, "present", "custodian " + letter.value + " is named twice"));
            load.present.value.push_back(letter.value[0]);
        }
        const std::int64_t k = plan_.custody->threshold.value;
        // A minimum, not an exact number: with a threshold of 2, naming A, B and C is fine, and
        // naming only A gives "2 custodians form the key, and 1 is named".
        if (static_cast<std::int64_t>(load.present.value.size()) < k)
            return std::unexpected(t.fault("present", std::to_string(k) + " custodians form the key, and " +
                                                          std::to_string(load.present.value.size()) +
                                                          (load.present.value.size() == 1 ? " is" : " are") +
                                                          " named"));
        auto input = choice(t, "input", {"sealed-forms", "terminal"});
        if (!input) return std::unexpected(input.error());
        load.input = {static_cast<LoadInput>(input->value), input->line};
        auto deliver = t.tables("deliver");
        if (!deliver) return std::unexpected(deliver.error());
        if (!*deliver || (*deliver)->empty())
            return std::unexpected(t.fault("deliver", "missing: where the key goes, as [[load.deliver]]"));
        // One flag for each kind of delivery, indexed by the enum's value. A fourth DeliverTo
        // would need a larger array, or its flag would lie outside this one.
        bool seen[3] = {};
        for (const TomlTable& d : **deliver) {
            auto delivery = this->delivery(d);
            if (!delivery) return std::unexpected(delivery.error());
            auto& once = seen[static_cast<int>(delivery->to)];
            if (once)
                return std::unexpected(
                    d.fault("to", "one run delivers to one " + std::string(nameOf(delivery->to)) + " only"));
            once = true;
            load.deliver.push_back(std::move(*delivery));
        }
        plan_.load = std::move(load);
        return {};
    }

    // Reads one destination. The kind is read first, because each has its own list of permitted
    // keys, and a key that belongs to another kind is refused by that list.
    Result<Delivery> delivery(const TomlTable& d) const {
        Delivery out;
        out.line = d.line();
        auto to = choice(d, "to", {"pkcs11", "tr31", "wrap"});
        if (!to) return std::unexpected(to.error());
        out.to = static_cast<DeliverTo>(to->value);
        if (out.to == DeliverTo::pkcs11) {
            // Has to precede the check of the permitted keys: `pin` is not among them, and the
            // author of the plan would learn only that, not that the PIN belongs in a file.
            if (d.has("pin"))
                return std::unexpected(
                    d.fault("pin", "the plan holds no secret: name the file that holds the PIN (pin-file)"));
            if (auto ok = d.onlyKeys({"to", "module", "token", "label", "pin-file", "usage", "id"}); !ok)
                return std::unexpected(ok.error());
            auto module = requiredFile(d, "module");
            if (!module) return std::unexpected(module.error());
            out.module = *module;
            auto token = requiredText(d, "token");
            if (!token) return std::unexpected(token.error());
            out.token = *token;
            auto label = optionalText(d, "label");
            if (!label) return std::unexpected(label.error());
            // The label may be left out when the plan also splits a key, whose label is then used,
            // with its line. A plan that only loads has no such label and must give one here.
            if (*label) {
                out.label = **label;
            } else if (plan_.key) {
                out.label = plan_.key->label;
            } else {
                return std::unexpected(d.fault("label", "missing"));
            }
            auto pin = requiredFile(d, "pin-file", true);
            if (!pin) return std::unexpected(pin.error());
            out.pinFile = *pin;
            auto usage = optionalText(d, "usage");
            if (!usage) return std::unexpected(usage.error());
            out.usage = *usage;
            auto id = optionalText(d, "id");
            if (!id) return std::unexpected(id.error());
            // Only the digits are checked; an odd number of them, such as "123", passes.
            if (*id && !isHex((*id)->value)) return std::unexpected(d.fault("id", "must be hex digits"));
            out.id = *id;
        } else if (out.to == DeliverTo::tr31) {
            if (auto ok = d.onlyKeys({"to", "header", "kbpk", "blocks"}); !ok) return std::unexpected(ok.error());
            auto header = requiredText(d, "header");
            if (!header) return std::unexpected(header.error());
            // Only the length is checked here, not what the characters say.
            if (header->value.size() != 16)
                return std::unexpected(d.fault("header", "a TR-31 header has 16 characters, e.g. D0000K0AB00E0000"));
            out.header = *header;
            auto kbpk = requiredFile(d, "kbpk", true);
            if (!kbpk) return std::unexpected(kbpk.error());
            out.kbpk = *kbpk;
            auto blocks = d.texts("blocks");
            if (!blocks) return std::unexpected(blocks.error());
            if (*blocks) out.blocks = **blocks;
        } else {
            if (auto ok = d.onlyKeys({"to", "service", "key", "out", "scheme", "key-id", "ca"}); !ok)
                return std::unexpected(ok.error());
            auto service = choice(d, "service", {"aws-kms", "gcp-kms", "azure-mhsm", "aws-payment-cryptography"});
            if (!service) return std::unexpected(service.error());
            // Must list the same names in the same order as the choice above, because the index
            // found there picks the string here. The service is kept as text, and the two tests
            // below compare it with these spellings.
            static constexpr std::string_view kServices[] = {"aws-kms", "gcp-kms", "azure-mhsm",
                                                             "aws-payment-cryptography"};
            out.service = {std::string(kServices[service->value]), service->line};
            auto key = requiredFile(d, "key");
            if (!key) return std::unexpected(key.error());
            out.key = *key;
            // Plain text, not requiredFile: this is the file to be written, so its absence is no
            // fault.
            auto file = requiredText(d, "out");
            if (!file) return std::unexpected(file.error());
            out.out = *file;
            auto scheme = optionalText(d, "scheme");
            if (!scheme) return std::unexpected(scheme.error());
            out.wrapScheme = *scheme;
            auto keyId = optionalText(d, "key-id");
            if (!keyId) return std::unexpected(keyId.error());
            out.keyId = *keyId;
            // Some keys are optional in general but needed by one service: `key-id` by azure-mhsm
            // and, below, `ca` by aws-payment-cryptography. A new service with such a need gets
            // its test here, after the value has been read.
            if (out.service.value == "azure-mhsm" && !out.keyId)
                return std::unexpected(
                    d.fault("key-id", "missing: azure-mhsm needs the key-exchange key's identifier"));
            auto ca = optionalFile(d, "ca");
            if (!ca) return std::unexpected(ca.error());
            out.ca = *ca;
            if (out.service.value == "aws-payment-cryptography" && !out.ca)
                return std::unexpected(d.fault("ca", "missing: aws-payment-cryptography needs the root certificate"));
        }
        return out;
    }

private:
    Plan& plan_;
};

// Gives the folder that the plan's relative names start from: "plans/may.toml" gives "plans",
// "/may.toml" gives "/", and "may.toml" gives ".", which resolve treats as no prefix.
std::string folderOf(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

}  // namespace

// The pointers lead into `people`, in the plan's order and not by letter. They go stale when a
// person is added or the plan is destroyed.
std::vector<const Person*> Plan::custodians() const {
    std::vector<const Person*> out;
    for (const Person& p : people)
        if (p.role.value == Role::custodian) out.push_back(&p);
    return out;
}

// Returns null when nobody has the letter, and callers use that as the test for an unknown
// custodian.
const Person* Plan::custodian(char letter) const {
    for (const Person& p : people)
        if (p.letter && p.letter->value == letter) return &p;
    return nullptr;
}

// The first administrator found, or null. In a plan that parsePlan returned there is exactly one,
// since rolesComplete has counted them.
const Person* Plan::administrator() const {
    for (const Person& p : people)
        if (p.role.value == Role::administrator) return &p;
    return nullptr;
}

std::vector<const Person*> Plan::witnesses() const {
    std::vector<const Person*> out;
    for (const Person& p : people)
        if (p.role.value == Role::witness) out.push_back(&p);
    return out;
}

// Names in a plan are relative to the plan's own folder, not to where the program was started.
// With directory "plans", "pin.txt" becomes "plans/pin.txt", while "/etc/pin.txt" stays as it is.
std::string Plan::resolve(std::string_view p) const {
    if (p.starts_with('/') || directory.empty() || directory == ".") return std::string(p);
    return directory + "/" + std::string(p);
}

std::string PlanError::text() const {
    std::string out = path;
    if (line > 0) out += ":" + std::to_string(line);
    out += ": ";
    if (!key.empty()) out += key + ": ";
    return out + reason;
}

std::expected<Plan, PlanError> parsePlan(std::string_view text, std::string_view path, std::string_view directory) {
    Plan plan;
    plan.path = std::string(path);
    plan.directory = std::string(directory);
    // Taken over the text exactly as given, before parsing, so a changed comment or space changes
    // the digest although the plan means the same.
    plan.sha256 = custody::sha256Hex(text);
    auto document = detail::TomlDocument::parse(text, path);
    if (!document) return std::unexpected(std::move(document.error()));
    const TomlTable root = document->root();
    PlanBuilder builder(plan);
    // The order is part of the logic: people before custody, which counts them; key before custody
    // and delivery, which ask for it; custody before load, which reads its threshold without
    // testing that it is there.
    if (auto ok = builder.top(root); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = builder.people(root); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = builder.key(root); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = builder.custody(root); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = builder.load(root); !ok) return std::unexpected(std::move(ok.error()));
    return plan;
}

std::expected<Plan, PlanError> readPlan(std::string_view path) {
    const std::string name(path);
    // O_CLOEXEC keeps the descriptor from programs started later, and O_NOCTTY keeps a path that
    // names a terminal from becoming the controlling one.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(PlanError{name, 0, "", std::string("cannot open: ") + std::strerror(errno)});
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrives is no failure; the same read
        // is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved before close, which may set errno itself and so replace the reason for the
            // failed read.
            const int error = errno;
            ::close(fd);
            return std::unexpected(PlanError{name, 0, "", std::string("cannot read: ") + std::strerror(error)});
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Tested after each piece and not from the file's stated size, so it also ends a source
        // that never does, such as a device. At most one buffer, 8192 bytes, is held beyond the
        // limit.
        if (text.size() > kMaxPlanSize) {
            ::close(fd);
            return std::unexpected(PlanError{name, 0, "", "larger than a plan can be (1 MiB)"});
        }
    }
    ::close(fd);
    return parsePlan(text, path, folderOf(path));
}

// The names match those that the plan is read with, so a message shows a role as the plan spells
// it. The empty result after the switch is for a value that is none of the enumerators.
std::string_view nameOf(Role role) {
    switch (role) {
        case Role::administrator:
            return "administrator";
        case Role::witness:
            return "witness";
        case Role::custodian:
            return "custodian";
    }
    return "";
}

std::string_view nameOf(Mode mode) {
    return mode == Mode::practice ? "practice" : "production";
}

// Must agree with the spellings that custody() accepts, since its messages quote the scheme by
// this name: xorAll is "xor" in a plan, and xorSets is "xor-sets".
std::string_view nameOf(Scheme scheme) {
    switch (scheme) {
        case Scheme::xorAll:
            return "xor";
        case Scheme::shamir:
            return "shamir";
        case Scheme::xorSets:
            return "xor-sets";
    }
    return "";
}

// Same spellings as the `to` key in the plan, and used in the message about a second delivery of
// one kind.
std::string_view nameOf(DeliverTo to) {
    switch (to) {
        case DeliverTo::pkcs11:
            return "pkcs11";
        case DeliverTo::tr31:
            return "tr31";
        case DeliverTo::wrap:
            return "wrap";
    }
    return "";
}

}  // namespace keysplit::ceremony
