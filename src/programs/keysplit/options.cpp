/*
 * Defines the command line of the program and turns the arguments into one Request.
 * keysplitOptions holds the table of names, kinds, help texts and defaults; readRequest reads the
 * arguments against it and looks each value up again by its name. Two helpers add what the single
 * values do not show: whether option-like words were left unread, and whether an option outside
 * the first set was used. Values are passed on as read, with no check here of their range or of
 * how they combine.
 */
#include "options.hpp"

#include <algorithm>

namespace keysplit::split {
namespace {

// Yields a value only when both conditions hold: some left-over word starts with a dash, and no
// "--" ended the options. Plain left-over words alone give nothing.
std::optional<IgnoredArguments> ignoredOptions(const tool::OptionValues& values) {
    const auto rest = values.leftOver();
    // A lone "-" counts as option-like too; the null test keeps arg[0] from reading through a null
    // pointer.
    const bool optionLike =
        std::any_of(rest.begin(), rest.end(), [](const char* arg) { return arg != nullptr && arg[0] == '-'; });
    if (!optionLike || values.endedByDoubleDash()) return std::nullopt;
    // The count covers all left-over words, not just those with a dash. If reading stops at "foo"
    // in "-parts 3 foo -kcv", the count is 2 and afterWord is 2: the zero-based index of the first
    // unread word equals the one-based number of the last word read.
    return IgnoredArguments{rest.size(), values.leftOverStart()};
}

// Whether any option beyond the original seven was given.
bool laterOptions(const tool::OptionValues& values) {
    // An option added to the table counts as a later one without any change here. Adding its name
    // to this list would change what laterOptions reports for runs that use it.
    static constexpr std::string_view kOriginal[] = {"block-mode",   "input", "iv",         "key-type",
                                                     "output-range", "parts", "zero-secret"};
    // Looks at the options given, not at their values: "-parts 3" yields false, "-parts 3 -kcv"
    // yields true.
    return std::ranges::any_of(values.givenOptions(), [](std::string_view name) {
        return std::ranges::find(kOriginal, name) == std::end(kOriginal);
    });
}

}  // namespace

// A new option needs an entry here, at its place in the name order, and a lookup under the same
// spelling in readRequest. Only block-mode and parts state a default, so a run that names neither
// gets ECB and 2 parts.
const tool::OptionSet& keysplitOptions() {
    // In name order, the order of the usage text: nothing is sorted at start.
    static constexpr tool::OptionDefinition kDefinitions[] = {
        {.name = "block-mode", .kind = tool::OptionKind::text, .help = "block mode (ECB/CBC)", .textDefault = "ECB"},
        {.name = "forms",
         .kind = tool::OptionKind::text,
         .help = "directory to write each part to a form of its own (A.txt, B.txt, ...), with KCVs;\n"
                 "standard output then shows no part"},
        {.name = "generate",
         .kind = tool::OptionKind::integer,
         .help = "draw a new key of this many bytes (AES 16/32, DES 8/16/24) instead of reading -input;\n"
                 "the key itself is never shown"},
        {.name = "input",
         .kind = tool::OptionKind::text,
         .help = "byte array (in hex string format) to generate parts"},
        {.name = "input-tr31",
         .kind = tool::OptionKind::text,
         .help = "take the key from the TR-31 key block in this file (- for standard input) instead of\n"
                 "-input or -generate; needs -kbpk-file"},
        {.name = "iv",
         .kind = tool::OptionKind::text,
         .help = "IV in hex string format used in CBC block mode (use zeros if not specified)"},
        {.name = "kbpk-file",
         .kind = tool::OptionKind::text,
         .help = "file holding the key block protection key (KBPK) in hex on one line, readable by its owner only"},
        {.name = "kcv",
         .kind = tool::OptionKind::flag,
         .help = "print the key check value (KCV) of each part and of the key"},
        {.name = "kcv-method",
         .kind = tool::OptionKind::text,
         .help = "KCV method (ECB/CMAC), if not specified ECB for DES keys and CMAC for AES keys"},
        {.name = "key-type", .kind = tool::OptionKind::text, .help = "key type (AES/DES)"},
        {.name = "label", .kind = tool::OptionKind::text, .help = "name of the key written on its forms (-forms)"},
        {.name = "output-range",
         .kind = tool::OptionKind::text,
         .help = "output range of encrypted byte array, ex:\n"
                 "  -out-range 4 => first 4 bytes\n"
                 "  -out-range -3 => last 3 bytes\n"
                 "  -out-range 14,15 => byte array index from 14 to 15 (i.e 2 bytes, zero-based index)"},
        {.name = "parity",
         .kind = tool::OptionKind::text,
         .help = "parity of every byte of every part (odd or none), DES keys only; if not specified,\n"
                 "odd for the forms (-forms) of a DES key of odd parity, else none"},
        {.name = "parts",
         .kind = tool::OptionKind::integer,
         .help = "number of parts to generate (2/3)",
         .integerDefault = 2},
        {.name = "recipient",
         .kind = tool::OptionKind::text,
         .help = "seal form X to the OpenPGP public key in FILE, as X=FILE (repeatable, -forms only):\n"
                 "it is written as X.txt.asc, which the custodian opens with gpg --decrypt"},
        {.name = "record",
         .kind = tool::OptionKind::text,
         .help = "append this run's start and end to the ceremony record FILE (JSON Lines, no key material;\n"
                 "FILE is the user's own, mode 600; keysplit-combine -check-record checks it), and print the\n"
                 "SHA-256 of the line that ends it"},
        {.name = "record-plan",
         .kind = tool::OptionKind::text,
         .help = "with -record: the SHA-256 (64 hex digits) of the ceremony plan this run is part of,\n"
                 "carried by every line the run appends to the record"},
        {.name = "scheme",
         .kind = tool::OptionKind::text,
         .help = "how -threshold splits the key: shamir (Shamir's shares over GF(2^8), as gfsplit makes them)\n"
                 "or xor (sets of XOR components, -parts 6 at most); if not specified shamir"},
        {.name = "threshold",
         .kind = tool::OptionKind::integer,
         .help = "any this many of the -parts custodians (2 to 9, letters A to I) form the key, and fewer\n"
                 "learn nothing of it; every share gets a KCV"},
        {.name = "zero-secret", .kind = tool::OptionKind::flag, .help = "use zero values when intialize cipher"},
    };
    // Built on the first call and shared by every later one; the table is static as well, so it
    // lives as long as the set made from it.
    static const tool::OptionSet options(kDefinitions);
    return options;
}

// The texts in the result point into `args`, so the arguments must outlive the Request.
// Overwriting an argument, as keyTexts is meant for, also changes what `input` shows.
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args) {
    auto values = keysplitOptions().read(args);
    if (!values) return std::unexpected(std::move(values.error()));
    // The initializers must keep the order in which Request declares its members, or this does not
    // compile. Where an option's absence matters, isGiven decides and not the text: an empty
    // -record still yields a set optional, and "-block-mode ECB" sets macOptions although the text
    // equals the default.
    return Request{
        .parts = values->integer("parts"),
        .zeroSecret = values->flag("zero-secret"),
        .input = values->text("input"),
        .keyType = values->text("key-type"),
        .blockMode = values->text("block-mode"),
        .iv = values->text("iv"),
        .outputRange = values->text("output-range"),
        .kcv = values->flag("kcv"),
        .kcvMethod = values->text("kcv-method"),
        .parity = values->text("parity"),
        .keyTexts = values->given("input"),
        .ignoredOptions = ignoredOptions(*values),
        .generate = values->integer("generate"),
        .forms = values->text("forms"),
        .label = values->text("label"),
        .recipients = values->given("recipient"),
        .inputTr31 = values->text("input-tr31"),
        .kbpkFile = values->text("kbpk-file"),
        .record = values->isGiven("record") ? std::optional(values->text("record")) : std::nullopt,
        .recordPlan = values->isGiven("record-plan") ? std::optional(values->text("record-plan")) : std::nullopt,
        .optionWords = values->leftOverStart(),
        .laterOptions = laterOptions(*values),
        .threshold = values->integer("threshold"),
        .scheme = values->text("scheme"),
        .macOptions = values->isGiven("block-mode") || values->isGiven("iv") || values->isGiven("output-range") ||
                      values->isGiven("zero-secret"),
    };
}

}  // namespace keysplit::split
