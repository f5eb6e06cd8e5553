/*
 * Reads command-line words against a table of definitions and builds the usage and error texts
 * from the same table. OptionSet keeps the table in name order; read() makes one value slot per
 * definition in that order, then walks the words and overwrites slots. It returns either the
 * OptionValues, which are asked by name, or an OptionFailure with what was read until then, which
 * failureText() turns into text.
 */
#include "tool/option_set.hpp"

#include <algorithm>
#include <cstdlib>

#include "text/integer.hpp"
#include "text/quote.hpp"

namespace keysplit::tool {
namespace {

// Matches whole words exactly: "yes", "tRUE" and the empty value of `-v=` are errors. The error
// text ends read()'s message, after the colon.
std::expected<bool, std::string_view> parseBool(std::string_view s) {
    for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"})
        if (s == word) return true;
    for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"})
        if (s == word) return false;
    return std::unexpected(std::string_view("parse error"));
}

OptionFailure fail(std::string message) {
    OptionFailure failure;
    failure.message = std::move(message);
    return failure;
}

OptionFailure helpRequest() {
    OptionFailure failure;
    failure.helpRequested = true;
    return failure;
}

OptionFailure versionRequest() {
    OptionFailure failure;
    failure.versionRequested = true;
    return failure;
}

std::string str(std::string_view s) {
    return std::string(s);
}

}  // namespace

// std::get throws std::bad_variant_access when the option was defined with another kind, so the
// accessor must match the definition.
std::int64_t OptionValues::integer(std::string_view name) const {
    return std::get<std::int64_t>(find(name));
}
std::string_view OptionValues::text(std::string_view name) const {
    return std::get<std::string_view>(find(name));
}
bool OptionValues::flag(std::string_view name) const {
    return std::get<bool>(find(name));
}

// Picks from the pairs read() appends, one for each text value taken: after `-f a -f b` this gives
// a and b, while the slot holds only b. Other kinds add no pair.
std::vector<std::string_view> OptionValues::given(std::string_view name) const {
    std::vector<std::string_view> texts;
    for (const auto& [option, text] : givenTexts_)
        if (option == name) texts.push_back(text);
    return texts;
}

// Does not go through find(), so a name outside the table gives false instead of an abort.
bool OptionValues::isGiven(std::string_view name) const {
    return std::find(givenNames_.begin(), givenNames_.end(), name) != givenNames_.end();
}

const OptionValues::Value& OptionValues::find(std::string_view name) const {
    // A few dozen options at most, most of other lengths than the name: a scan that compares
    // lengths first does fewer and cheaper comparisons than a binary search ordering names.
    const auto it = std::find_if(values_.begin(), values_.end(), [name](const auto& v) { return v.first == name; });
    // Asking for an option that was never defined is a programming error, not user input.
    if (it == values_.end()) std::abort();
    return it->second;
}

namespace {

// Sorted by name: the usage text lists them so.
bool byName(const OptionDefinition& a, const OptionDefinition& b) {
    return a.name < b.name;
}

}  // namespace

OptionSet::OptionSet(std::span<const OptionDefinition> definitions, std::string_view operandsHelp)
    : definitions_(definitions), operandsHelp_(operandsHelp) {
    // A table written in name order costs one comparison an option here, at every start.
    if (!std::is_sorted(definitions_.begin(), definitions_.end(), byName)) {
        sorted_.assign(definitions.begin(), definitions.end());
        std::sort(sorted_.begin(), sorted_.end(), byName);
        definitions_ = sorted_;
    }
}

// sorted_ is declared before definitions_, so the vector is moved in before the span is taken.
// Sorting in place keeps the storage, and with it the span, valid.
OptionSet::OptionSet(std::vector<OptionDefinition> definitions, std::string_view operandsHelp)
    : sorted_(std::move(definitions)), definitions_(sorted_), operandsHelp_(operandsHelp) {
    if (!std::is_sorted(sorted_.begin(), sorted_.end(), byName)) std::sort(sorted_.begin(), sorted_.end(), byName);
}

std::expected<OptionValues, OptionFailure> OptionSet::read(std::span<const char* const> args) const {
    OptionValues values;
    std::size_t i = 0;
    // What was read until word `i`, where reading stopped, goes with the failure.
    const auto stop = [&](OptionFailure failure) {
        // `values` is moved away below, so the caller must return at once. `i` is captured by
        // reference and gives the position at the time of the call.
        values.leftOverStart_ = i;
        values.leftOver_ = args.subspan(i);
        failure.readSoFar = std::move(values);
        return std::unexpected(std::move(failure));
    };
    values.values_.reserve(definitions_.size());
    // Slots follow table order because the lookup below uses a definition's index as its slot's
    // index.
    for (const auto& d : definitions_) {
        switch (d.kind) {
            case OptionKind::integer:
                values.values_.emplace_back(d.name, d.integerDefault);
                break;
            case OptionKind::text:
                values.values_.emplace_back(d.name, d.textDefault);
                break;
            case OptionKind::flag:
                values.values_.emplace_back(d.name, d.flagDefault);
                break;
        }
    }

    for (; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::string_view rest = arg.substr(1);
        if (rest[0] == '-') {
            if (rest.size() == 1) {  // "--" ends the options and is consumed
                values.endedByDoubleDash_ = true;
                ++i;
                break;
            }
            rest.remove_prefix(1);
        }
        // Catches `---x`, where a dash is left after two are removed, and `-=x`, which has no
        // name.
        if (rest.empty() || rest[0] == '-' || rest[0] == '=')
            return stop(fail("bad flag syntax: " + text::quoteIfUnprintable(arg)));

        std::string_view name = rest;
        std::string_view value;
        bool attached = false;
        // Splits at the first '=' only: `-f=a=b` gives name f and value `a=b`, and `-f=` an
        // attached empty value.
        if (const auto eq = rest.find('='); eq != std::string_view::npos) {
            name = rest.substr(0, eq);
            value = rest.substr(eq + 1);
            attached = true;
        }

        const auto def = std::find_if(definitions_.begin(), definitions_.end(),
                                      [&](const OptionDefinition& d) { return d.name == name; });
        if (def == definitions_.end()) {
            if (name == "h" || name == "help") return stop(helpRequest());
            if (name == "version") return stop(versionRequest());
            return stop(fail("flag provided but not defined: " + text::quoteIfUnprintable("-" + str(name))));
        }
        auto& slot = values.values_[static_cast<std::size_t>(def - definitions_.begin())].second;

        // An option counts as given once its value is read: one whose value is missing or
        // wrong is not, so that what was read before an error names no file it did not give.
        if (def->kind == OptionKind::flag) {
            // A bare flag never takes the next word: in `-v false`, v becomes true and `false`
            // ends the reading as the first leftover word. Turning it off needs `-v=false`.
            if (!attached) {
                slot = true;
                values.givenNames_.push_back(def->name);
                continue;
            }
            const auto b = parseBool(value);
            if (!b)
                return stop(
                    fail("invalid boolean value " + text::quote(value) + " for -" + str(name) + ": " + str(b.error())));
            slot = *b;
            values.givenNames_.push_back(def->name);
            continue;
        }

        if (!attached) {
            // Checked before the index moves, so that args[++i] stays in range. In `-f -v` with a
            // text option f, f gets the value "-v" and v keeps its default.
            if (i + 1 == args.size()) return stop(fail("flag needs an argument: -" + str(name)));
            value = args[++i];
        }
        if (def->kind == OptionKind::text) {
            slot = value;
            values.givenNames_.push_back(def->name);
            values.givenTexts_.emplace_back(def->name, value);
            continue;
        }
        const auto n = text::parsePrefixed(value);
        if (!n) {
            const std::string_view why = n.error() == text::IntegerError::syntax ? "parse error" : "value out of range";
            return stop(fail("invalid value " + text::quote(value) + " for flag -" + str(name) + ": " + str(why)));
        }
        slot = *n;
        values.givenNames_.push_back(def->name);
    }
    // For `-v -- x` with a flag v, the "--" at index 1 moved i to 2, so only x is left over. When
    // the words ran out, i equals args.size() and the span is empty.
    values.leftOverStart_ = i;
    values.leftOver_ = args.subspan(i);
    return values;
}

std::string OptionSet::usage(std::string_view program) const {
    std::string out = "Usage of " + str(program) + ":\n";
    for (const auto& d : definitions_) {
        out += "  -";
        out += d.name;
        if (d.kind == OptionKind::integer) out += " int";
        if (d.kind == OptionKind::text) out += " string";
        out += '\n';

        std::string_view help = d.help;
        // Indents each line of the help and leaves the last one without a line feed, so that a
        // default can follow on the same line.
        for (;;) {
            const auto nl = help.find('\n');
            out += "    \t";
            out += help.substr(0, nl);
            if (nl == std::string_view::npos) break;
            out += '\n';
            help.remove_prefix(nl + 1);
        }
        if (d.kind == OptionKind::integer && d.integerDefault != 0)
            out += " (default " + std::to_string(d.integerDefault) + ")";
        if (d.kind == OptionKind::text && !d.textDefault.empty())
            out += " (default " + text::quote(d.textDefault) + ")";
        if (d.kind == OptionKind::flag && d.flagDefault) out += " (default true)";
        out += '\n';
    }
    if (!operandsHelp_.empty()) {
        std::string_view help = operandsHelp_;
        std::size_t nl = help.find('\n');
        out += "  " + str(help.substr(0, nl)) + "\n";
        // Runs once per line feed in the text: "FILE\nread in order" gives "  FILE" and then an
        // indented "read in order".
        while (nl != std::string_view::npos) {
            help.remove_prefix(nl + 1);
            nl = help.find('\n');
            out += "    \t" + str(help.substr(0, nl)) + "\n";
        }
    }
    return out;
}

// A version request has an empty message and would get a blank line before the usage;
// answerOptionFailure answers it without coming here.
std::string OptionSet::failureText(const OptionFailure& why, std::string_view program) const {
    std::string text = why.helpRequested ? std::string() : why.message + "\n";
    text += usage(program);
    return text;
}

}  // namespace keysplit::tool
