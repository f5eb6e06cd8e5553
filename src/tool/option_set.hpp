// A small command-line option reader: named options of three kinds (integer, text, switch)
// with defaults and help texts, the usage text built from them, and the option errors.
// It knows nothing about what the options mean.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace keysplit::tool {

enum class OptionKind { integer, text, flag };

struct OptionDefinition {
    std::string_view name;
    OptionKind kind;
    std::string_view help = {};         // may span several lines
    std::int64_t integerDefault = 0;    // for OptionKind::integer
    std::string_view textDefault = {};  // for OptionKind::text
    bool flagDefault = false;           // for OptionKind::flag
};

// The value of every option after reading: its default unless given. Text values are views
// into the argument strings or the definitions, which must outlive this object.
class OptionValues {
public:
    using Value = std::variant<std::int64_t, std::string_view, bool>;

    std::int64_t integer(std::string_view name) const;
    std::string_view text(std::string_view name) const;
    bool flag(std::string_view name) const;
    // Every value given for the text option `name`, in order (the last is text(name)); views
    // into the argument strings, so that a program can overwrite a secret it was given.
    std::vector<std::string_view> given(std::string_view name) const;
    // True when option `name` was given at least once with a value read (whatever it is): an
    // option whose value was missing or did not parse, ending the reading, is not counted.
    bool isGiven(std::string_view name) const;
    // The arguments left where reading stopped (after a "--", which is consumed), in order:
    // a program that takes operands reads them here; others ignore them.
    std::vector<std::string_view> operands() const { return {leftOver_.begin(), leftOver_.end()}; }

    // Where reading stopped: the arguments from index leftOverStart() of those read on were
    // not read as options (a "--" that ended the options was read, and is not among them).
    // A program ignores them or takes them as operands.
    std::size_t leftOverStart() const noexcept { return leftOverStart_; }
    std::span<const char* const> leftOver() const noexcept { return leftOver_; }
    // True when a "--" ended the options: the user marked what follows as no option.
    bool endedByDoubleDash() const noexcept { return endedByDoubleDash_; }
    // The name of every option given, in the order given (repeated as often as given).
    std::span<const std::string_view> givenOptions() const noexcept { return givenNames_; }

private:
    friend class OptionSet;
    const Value& find(std::string_view name) const;
    std::vector<std::pair<std::string_view, Value>> values_;
    std::vector<std::pair<std::string_view, std::string_view>> givenTexts_;
    std::size_t leftOverStart_ = 0;
    std::span<const char* const> leftOver_;
    bool endedByDoubleDash_ = false;
    std::vector<std::string_view> givenNames_;
};

// Why reading stopped before the options were all read.
struct OptionFailure {
    bool helpRequested = false;     // "-h" or "-help": usage only
    std::string message;            // otherwise: the one-line error, printed before the usage
    bool versionRequested = false;  // "-version": the program's name and version only
    // The options read before reading stopped; their leftOverStart() is the word where it
    // stopped (the word of the error or request), and leftOver() that word and those after.
    OptionValues readSoFar = {};
};

class OptionSet {
public:
    // `operandsHelp`, when not empty, describes what a program takes after its options: the
    // usage text ends with it, as "  <its first line>" and the rest as an option's help.
    // A program's table, a constant array in name order, is used where it lies (it must
    // outlive the set): no code builds it at start. A table in another order is copied and
    // sorted.
    explicit OptionSet(std::span<const OptionDefinition> definitions, std::string_view operandsHelp = {});
    explicit OptionSet(std::vector<OptionDefinition> definitions, std::string_view operandsHelp = {});
    OptionSet(const OptionSet&) = delete;
    OptionSet& operator=(const OptionSet&) = delete;

    // Reads `args` (the arguments after the program path) from left to right. An empty
    // argument, a lone "-" or one that does not begin with "-" ends reading, and so does
    // "--", which is consumed; what is left is in leftOver(). "-name" and "--name" are the
    // same; a value is attached with "=" or, for a non-switch option, taken from the next argument
    // whatever it holds. The last occurrence of an option wins. "-h" and "-help" ask for
    // help and "-version" for the version, with or without a value, unless the definitions
    // use those names; reading stops there.
    std::expected<OptionValues, OptionFailure> read(std::span<const char* const> args) const;

    // "Usage of <program>:", one entry per option in byte-wise order of the names, then the
    // operands' entry if there is one.
    std::string usage(std::string_view program) const;

    // What standard error shows when reading stopped: the usage text, after the error line
    // unless help was asked for.
    std::string failureText(const OptionFailure& why, std::string_view program) const;

private:
    std::vector<OptionDefinition> sorted_;  // a copy of a table given in another order
    std::span<const OptionDefinition> definitions_;
    std::string_view operandsHelp_;
};

}  // namespace keysplit::tool
