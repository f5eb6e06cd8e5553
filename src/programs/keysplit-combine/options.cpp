/*
 * Turns the command line into checked settings in two steps. combineOptions holds the one table of
 * options; readRequest parses the arguments against it and hands over what was written, with
 * whether certain options were given at all; readSettings then checks the values and stops at the
 * first one it can't accept. Check parameters that were given are stored with the name of their
 * option, and those that were not stay unset, so that a form can still supply them. The files
 * behind -kbpk-file and -pkcs11-pin-file are not read here: only their paths are passed on.
 */
#include "options.hpp"

#include <algorithm>
#include <string>

#include "custody/record.hpp"
#include "text/unicode.hpp"
#include "tool/secret_text.hpp"

namespace keysplit::combine {
namespace {

// Every refusal in readSettings goes through here, so they all carry the same false flag and
// differ only in their message.
tool::OptionFailure fail(std::string message) {
    return tool::OptionFailure{false, std::move(message)};
}

// The longest key of each type: an output range that fails on it fails on every key.
std::size_t longestKey(KeyType keyType) {
    // 32 bytes is an AES-256 key, 24 a triple-length TDES key; a type other than aes is taken as
    // DES.
    return keyType == KeyType::aes ? 32 : 24;
}

}  // namespace

// A new option needs an entry here at its place in the name order, a field in Request that
// readRequest fills by the same name, and a check in readSettings if its value can be wrong. The
// names are matched as strings, so a renamed option must be renamed in readRequest too.
const tool::OptionSet& combineOptions() {
    // In name order, the order of the usage text: nothing is sorted at start.
    static constexpr tool::OptionDefinition kDefinitions[] = {
        {.name = "block-mode",
         .kind = tool::OptionKind::text,
         .help = "block mode (ECB/CBC) of the report's MACs",
         .textDefault = "ECB"},
        {.name = "check-record",
         .kind = tool::OptionKind::text,
         .help = "check the chain of the ceremony record FILE and print its number of entries, every run\n"
                 "that started and never ended, and its last line's SHA-256, or the first fault (status 1);\n"
                 "given alone or with -record-head"},
        {.name = "iv",
         .kind = tool::OptionKind::text,
         .help = "IV in hex string format of the report's MACs in CBC block mode (use zeros if not specified)"},
        {.name = "kbpk-file",
         .kind = tool::OptionKind::text,
         .help = "file holding the key block protection key (KBPK) in hex on one line, readable by its owner only"},
        {.name = "kcv-method",
         .kind = tool::OptionKind::text,
         .help = "KCV method (ECB/CMAC), if not specified ECB for DES keys and CMAC for AES keys"},
        {.name = "key-type", .kind = tool::OptionKind::text, .help = "key type (AES/DES)"},
        {.name = "output-range",
         .kind = tool::OptionKind::text,
         .help = "output range of the report's MACs, as given to keysplit (MACs are checked only with it)"},
        {.name = "parity",
         .kind = tool::OptionKind::text,
         .help = "parity of every byte of every component (odd), DES keys only; the formed key is set to it"},
        {.name = "parts",
         .kind = tool::OptionKind::integer,
         .help = "number of components (2-9): how many a terminal asks for (it asks for the number if not\n"
                 "given), or how many the input must hold"},
        {.name = "pkcs11-by-value",
         .kind = tool::OptionKind::flag,
         .help = "allow the key into the token by value (in clear across the module's interface) where\n"
                 "the token offers no RSA-OAEP unwrapping or refuses it; refused otherwise"},
        {.name = "pkcs11-id", .kind = tool::OptionKind::text, .help = "ID of the new key object in hex"},
        {.name = "pkcs11-label",
         .kind = tool::OptionKind::text,
         .help = "label of the new key object (printable ASCII, at most 64 bytes, not used on the token)"},
        {.name = "pkcs11-list",
         .kind = tool::OptionKind::flag,
         .help = "list the slots of the -pkcs11-module and their tokens (label, manufacturer, model, serial)\n"
                 "and end; given with -pkcs11-module alone"},
        {.name = "pkcs11-module",
         .kind = tool::OptionKind::text,
         .help = "also load the key into a PKCS#11 token through this module, e.g.\n"
                 "/usr/lib/softhsm/libsofthsm2.so; needs -pkcs11-token and -pkcs11-label"},
        {.name = "pkcs11-pin-file",
         .kind = tool::OptionKind::text,
         .help = "file holding the token's user PIN on one line, readable by its owner only (if not\n"
                 "given, the PIN is asked for at the terminal)"},
        {.name = "pkcs11-token", .kind = tool::OptionKind::text, .help = "label of the token to load the key into"},
        {.name = "pkcs11-usage",
         .kind = tool::OptionKind::text,
         .help = "what the key may do in the token, a comma-separated list of\n"
                 "encrypt,decrypt,wrap,unwrap,sign,verify,derive; wrap and unwrap do not go with encrypt\n"
                 "or decrypt",
         .textDefault = "encrypt,decrypt"},
        {.name = "print-key", .kind = tool::OptionKind::flag, .help = "also print the formed key"},
        {.name = "receipt",
         .kind = tool::OptionKind::flag,
         .help = "check one component (a form, a report's part, or typed) against its own KCV and MAC\n"
                 "lines, as its custodian does on receiving it; forms no key"},
        {.name = "record",
         .kind = tool::OptionKind::text,
         .help = "append this run's start and end to the ceremony record FILE (JSON Lines, no key material;\n"
                 "FILE is the user's own, mode 600), and print the SHA-256 of the line that ends it"},
        {.name = "record-head",
         .kind = tool::OptionKind::text,
         .help = "with -check-record: the SHA-256 of a line the record must hold (as a run printed it);\n"
                 "prints how many lines follow it"},
        {.name = "record-plan",
         .kind = tool::OptionKind::text,
         .help = "with -record: the SHA-256 (64 hex digits) of the ceremony plan this run is part of,\n"
                 "carried by every line the run appends to the record"},
        {.name = "threshold",
         .kind = tool::OptionKind::integer,
         .help = "at a terminal, form the key from any this many of the -parts custodians' Shamir\n"
                 "shares (keysplit -threshold), typed one by one; forms and share lines say it themselves"},
        {.name = "tr31",
         .kind = tool::OptionKind::text,
         .help = "also print the key as a TR-31 key block with this 16-character header, e.g. D0000K0AB00E0000\n"
                 "(version B for a TDES KBPK, D for an AES one); needs -kbpk-file"},
        {.name = "tr31-block",
         .kind = tool::OptionKind::text,
         .help = "add an optional block to the -tr31 key block (repeatable, in order): KC (the key's\n"
                 "KCV), KP (the KBPK's KCV), TS (time stamp), or an ID and its data, e.g. KSFFFF00A0200001E00000\n"
                 "for the block KS18FFFF00A0200001E00000: the length is filled in, so leave it out (other\n"
                 "TR-31 tools take the ID, the length and the data)"},
        {.name = "wrap-ca",
         .kind = tool::OptionKind::text,
         .help = "file of the root certificate(s) the -wrap-key certificate is verified up to\n"
                 "(aws-payment-cryptography)"},
        {.name = "wrap-for",
         .kind = tool::OptionKind::text,
         .help = "also wrap the key for a cloud service into the file -wrap-out: aws-kms, gcp-kms, azure-mhsm\n"
                 "or aws-payment-cryptography; needs -wrap-key and -wrap-out"},
        {.name = "wrap-key",
         .kind = tool::OptionKind::text,
         .help = "file of the service's RSA wrapping public key (PEM, DER or base64 DER), or for\n"
                 "aws-payment-cryptography its certificate (PEM or base64 PEM, intermediates after it)"},
        {.name = "wrap-key-id",
         .kind = tool::OptionKind::text,
         .help = "key identifier (URL) of the key-exchange key (azure-mhsm)"},
        {.name = "wrap-out",
         .kind = tool::OptionKind::text,
         .help = "file to write the wrapped key to (new, mode 600): raw bytes, a .byok file\n"
                 "(azure-mhsm) or upper-case hex (aws-payment-cryptography)"},
        {.name = "wrap-scheme",
         .kind = tool::OptionKind::text,
         .help = "wrapping scheme by the service's name, e.g. RSAES_OAEP_SHA_1 (default: the service's first)"},
        {.name = "zero-secret",
         .kind = tool::OptionKind::flag,
         .help = "the report's MACs were made with -zero-secret"},
    };
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const tool::OptionSet options(kDefinitions,
                                         "[file ...]\n"
                                         "files of components, reports or forms, read in order as one input (- is\n"
                                         "standard input); standard input if none is given");
    return options;
}

// Judges only what the option table can judge; a failure of the parser is passed on unchanged. The
// designated initialisers below must follow the order in which Request declares its fields, so a
// new field goes at the same place in both.
std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args) {
    auto values = combineOptions().read(args);
    if (!values) return std::unexpected(std::move(values.error()));
    // The "given" fields tell an option written out from its default: -block-mode ECB and no
    // -block-mode give the same text, but only the first sets blockModeGiven. For the same reason
    // token.anyGiven asks isGiven for -pkcs11-usage, which has a default text. The record options
    // are optionals, so an empty value still counts as given. The two "alone" fields are true for
    // an empty command line as well, since all_of holds on an empty list: they mean something only
    // beside pkcs11List or checkRecord. With -pkcs11-list -parts 3, pkcs11ListAlone is false
    // because of "parts".
    return Request{
        .parts = values->integer("parts"),
        .partsGiven = values->isGiven("parts"),
        .zeroSecret = values->flag("zero-secret"),
        .printKey = values->flag("print-key"),
        .receipt = values->flag("receipt"),
        .keyType = values->text("key-type"),
        .kcvMethod = values->text("kcv-method"),
        .blockMode = values->text("block-mode"),
        .blockModeGiven = values->isGiven("block-mode"),
        .iv = values->text("iv"),
        .outputRange = values->text("output-range"),
        .parity = values->text("parity"),
        .files = values->operands(),
        .threshold = values->integer("threshold"),
        .tr31 = values->text("tr31"),
        .kbpkFile = values->text("kbpk-file"),
        .tr31Blocks = values->given("tr31-block"),
        .token = {.module = values->text("pkcs11-module"),
                  .token = values->text("pkcs11-token"),
                  .pinFile = values->text("pkcs11-pin-file"),
                  .label = values->text("pkcs11-label"),
                  .id = values->text("pkcs11-id"),
                  .usage = values->text("pkcs11-usage"),
                  .byValue = values->flag("pkcs11-by-value"),
                  .anyGiven = values->isGiven("pkcs11-token") || values->isGiven("pkcs11-pin-file") ||
                              values->isGiven("pkcs11-by-value") || values->isGiven("pkcs11-label") ||
                              values->isGiven("pkcs11-id") || values->isGiven("pkcs11-usage")},
        .pkcs11List = values->flag("pkcs11-list"),
        .pkcs11ListAlone =
            values->operands().empty() &&
            std::ranges::all_of(values->givenOptions(),
                                [](std::string_view name) { return name == "pkcs11-list" || name == "pkcs11-module"; }),
        .wrap = {.service = values->text("wrap-for"),
                 .keyFile = values->text("wrap-key"),
                 .out = values->text("wrap-out"),
                 .scheme = values->text("wrap-scheme"),
                 .keyId = values->text("wrap-key-id"),
                 .ca = values->text("wrap-ca"),
                 .anyGiven = values->isGiven("wrap-key") || values->isGiven("wrap-out") ||
                             values->isGiven("wrap-scheme") || values->isGiven("wrap-key-id") ||
                             values->isGiven("wrap-ca")},
        .record = values->isGiven("record") ? std::optional(values->text("record")) : std::nullopt,
        .recordPlan = values->isGiven("record-plan") ? std::optional(values->text("record-plan")) : std::nullopt,
        .checkRecord = values->isGiven("check-record") ? std::optional(values->text("check-record")) : std::nullopt,
        .recordHead = values->isGiven("record-head") ? std::optional(values->text("record-head")) : std::nullopt,
        .checkRecordAlone =
            values->operands().empty() &&
            std::ranges::all_of(values->givenOptions(),
                                [](std::string_view name) { return name == "check-record" || name == "record-head"; }),
    };
}

// The first failure ends the checks, so of two bad values only the one checked earlier is
// reported. The order also carries data: the key type is read before the parity rule, -parts
// before -threshold, and the key block, token and wrap settings before the -receipt rules that
// test them. The IV is decoded after all of these, so its warnings are not written for a command
// line that they refuse.
std::expected<Settings, tool::OptionFailure> readSettings(const Request& r, tool::Lines& warnings) {
    Settings settings{.given = {},
                      .parts = std::nullopt,
                      .parity = ParityRule::any,
                      .printKey = r.printKey,
                      .receipt = r.receipt,
                      .files = r.files,
                      .keyBlock = std::nullopt,
                      .token = std::nullopt,
                      .wrap = std::nullopt,
                      .threshold = std::nullopt};
    CheckParameters& given = settings.given;
    // Without -key-type the field stays unset, and the rules below that depend on the type are
    // skipped, not judged against a default.
    if (!r.keyType.empty()) {
        const auto keyType = parseKeyType(r.keyType);
        if (!keyType) return std::unexpected(fail("key type (-key-type) not supported (should be AES or DES)"));
        given.keyType = Said<KeyType>{*keyType, "-key-type"};
    }

    if (r.partsGiven) {
        // Compared as signed numbers before the cast to size_t: -1 is refused here as too small,
        // while after the cast it would be a huge count. The message spells the range out, so it
        // has to change together with the two constants.
        if (r.parts < static_cast<std::int64_t>(kMinComponents) || r.parts > static_cast<std::int64_t>(kMaxComponents))
            return std::unexpected(fail("number of components (-parts) must be 2 to 9"));
        settings.parts = static_cast<std::size_t>(r.parts);
    }

    if (!r.kcvMethod.empty()) {
        // An absent method is left unset and not replaced by a default here, because the default
        // depends on the key type (ECB for DES, CMAC for AES), which may not be known yet.
        const auto kcvMethod = parseKcvMethod(r.kcvMethod);
        if (!kcvMethod) return std::unexpected(fail("KCV method (-kcv-method) not supported (should be ECB or CMAC)"));
        given.kcvMethod = Said<KcvMethod>{*kcvMethod, "-kcv-method"};
    }

    if (!r.parity.empty()) {
        // Compared in upper case, so odd, Odd and ODD are all accepted.
        if (text::toUpperSimple(r.parity) != "ODD")
            return std::unexpected(fail("parity (-parity) not supported (should be odd)"));
        // Refuses only a key type that the options themselves say is not DES. With -parity odd and
        // no -key-type the rule is accepted here, before the type is known.
        if (given.keyType && given.keyType->value != KeyType::des)
            return std::unexpected(fail("parity (-parity) odd is for DES keys only"));
        settings.parity = ParityRule::odd;
    }

    // Parsed even when the option is absent, as the table's default text ECB is then read. It is
    // stored only when given: a default stored as if the user had said it would be
    // indistinguishable from a real choice when a form names another mode.
    const auto blockMode = parseBlockMode(r.blockMode);
    if (!blockMode) return std::unexpected(fail("block mode (-block-mode) not supported (should be ECB or CBC)"));
    if (r.blockModeGiven) given.blockMode = Said<BlockMode>{*blockMode, "-block-mode"};
    // Only true is ever stored: an absent flag means that the options say nothing, not that they
    // say false.
    if (r.zeroSecret) given.zeroSecret = Said<bool>{true, "-zero-secret"};
    if (!r.outputRange.empty()) given.outputRange = Said<std::string>{std::string(r.outputRange), "-output-range"};

    // True when exactly one of the two has a value: -tr31 without -kbpk-file compares false with
    // true and is refused, while both or neither pass. An empty value counts as not given.
    if (r.tr31.empty() != r.kbpkFile.empty())
        return std::unexpected(fail("key block options (-tr31, -kbpk-file) must be given together"));
    if (!r.tr31.empty()) {
        auto header = checkKeyBlockHeader(r.tr31);
        if (!header) return std::unexpected(fail("TR-31 header (-tr31): " + header.error()));
        // The requested blocks are added to the header in place, so this has to happen before the
        // header is moved into the settings.
        if (auto blocks = readOptionalBlockRequests(r.tr31Blocks, *header); !blocks)
            return std::unexpected(fail(blocks.error()));
        settings.keyBlock = KeyBlockOutput{std::move(*header), r.kbpkFile, {}};
    } else if (!r.tr31Blocks.empty()) {
        // Only reached when both -tr31 and -kbpk-file are absent, since one without the other was
        // refused above.
        return std::unexpected(fail("optional block (-tr31-block) needs -tr31 and -kbpk-file"));
    }
    // Refused whether or not -check-record is beside it, so a run that checks a record must be
    // told apart from the Request before this function is called.
    if (r.recordHead) return std::unexpected(fail("record head (-record-head) goes with -check-record"));
    // The parsed plan is only tested and then dropped: Settings has no field for it or for the
    // record's path, which both stay in the Request. A malformed plan without -record is reported
    // for its digits first.
    if (r.recordPlan && !custody::recordPlanOf(*r.recordPlan))
        return std::unexpected(fail(std::string(custody::kRecordPlanNotHex)));
    if (r.recordPlan && !r.record) return std::unexpected(fail(std::string(custody::kRecordPlanAlone)));
    // Called even without -pkcs11-module, because it also refuses token options given without a
    // module; it gives nullopt when no token is asked for.
    auto token = readTokenOptions(r.token);
    if (!token) return std::unexpected(fail(std::move(token.error())));
    settings.token = std::move(*token);
    // (Ceremony code is called only for its ceremony: a plain run never maps it in.)
    if (!r.wrap.service.empty() || r.wrap.anyGiven) {
        // Also reached when only a companion option such as -wrap-out was given, so that it is
        // judged and not silently dropped.
        auto wrap = readWrapOptions(r.wrap);
        if (!wrap) return std::unexpected(fail(std::move(wrap.error())));
        settings.wrap = std::move(*wrap);
    }
    // Zero stands for no threshold, so the value itself is tested here, unlike -parts, which has
    // its own given flag.
    if (r.threshold != 0) {
        if (r.threshold < 2 || r.threshold > 9) return std::unexpected(fail("threshold (-threshold) must be 2 to 9"));
        // The presence of -parts is tested before its value is read. -parts 5 -threshold 3 passes;
        // -parts 3 -threshold 4 is refused, as four shares can't come from three custodians. The
        // cast can't wrap, because the range check above has already excluded negative values.
        if (!settings.parts || *settings.parts < static_cast<std::size_t>(r.threshold))
            return std::unexpected(
                fail("threshold (-threshold) needs the number of custodians (-parts), at least as many"));
        // Of the MAC options only -output-range is tested, since the MACs are checked only when it
        // is given.
        if (settings.parity == ParityRule::odd || !r.outputRange.empty() || r.receipt)
            return std::unexpected(
                fail("threshold (-threshold) shares are checked by their KCVs: -parity, the MAC "
                     "options and -receipt do not go with it"));
        settings.threshold = static_cast<std::size_t>(r.threshold);
    }
    // No file at all passes too: the component then comes from standard input.
    if (r.receipt && r.files.size() > 1)
        return std::unexpected(fail("receipt (-receipt) checks one component: give one file at most"));
    // Tests the settings built above and not the raw options, so it has to stay after the key
    // block and token steps. -threshold needs no mention, as its own check has already refused it
    // together with -receipt.
    if (r.receipt && (r.partsGiven || r.printKey || settings.keyBlock || settings.token))
        return std::unexpected(
            fail("receipt (-receipt) forms no key: -parts, -print-key, -tr31 and -pkcs11-module do not go with it"));
    if (r.receipt && settings.wrap)
        return std::unexpected(fail("receipt (-receipt) forms no key: -wrap-for does not go with it"));

    // Decoded as keysplit decodes it, so that the same options give the same MACs.
    if (!r.iv.empty()) given.iv = Said<SecretBytes>{tool::decodeHexOrOwnBytes(r.iv, "IV (-iv)", "IV", warnings), "-iv"};
    // Checked before any component is read when the options say enough: a custodian should
    // not type a component in vain.
    if (given.keyType && given.outputRange) {
        // The dereference of the MAC specification below counts on the key type and the output
        // range both being set, which the enclosing condition ensures.
        const auto checks = checkSpecOf(given);
        const SecretBytes probe(longestKey(given.keyType->value));
        // Only success or failure matters; the MAC itself is thrown away. Passing is not a promise
        // for shorter keys: for AES the probe has 32 bytes, so a range that it allows may still
        // fail once a 16-byte key is formed.
        if (auto mac = computeMac(probe, *checks->mac); !mac)
            return std::unexpected(fail("MAC options: " + mac.error()));
    }
    return settings;
}

}  // namespace keysplit::combine
