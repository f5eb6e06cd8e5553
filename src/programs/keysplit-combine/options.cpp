#include "options.hpp"

#include <string>

#include "text/unicode.hpp"
#include "tool/secret_text.hpp"

namespace keysplit::combine {
namespace {

tool::OptionFailure fail(std::string message) {
    return tool::OptionFailure{false, std::move(message)};
}

// The longest key of each type: an output range that fails on it fails on every key.
std::size_t longestKey(KeyType keyType) {
    return keyType == KeyType::aes ? 32 : 24;
}

}  // namespace

const tool::OptionSet& combineOptions() {
    static const tool::OptionSet options(
        {
            {.name = "key-type", .kind = tool::OptionKind::text, .help = "key type (AES/DES)"},
            {.name = "parts",
             .kind = tool::OptionKind::integer,
             .help = "number of components (2-9): how many a terminal asks for (it asks for the number if not\n"
                     "given), or how many the input must hold"},
            {.name = "kcv-method",
             .kind = tool::OptionKind::text,
             .help = "KCV method (ECB/CMAC), if not specified ECB for DES keys and CMAC for AES keys"},
            {.name = "parity",
             .kind = tool::OptionKind::text,
             .help = "parity of every byte of every component (odd), DES keys only; the formed key is set to it"},
            {.name = "print-key", .kind = tool::OptionKind::flag, .help = "also print the formed key"},
            {.name = "block-mode",
             .kind = tool::OptionKind::text,
             .help = "block mode (ECB/CBC) of the report's MACs",
             .textDefault = "ECB"},
            {.name = "zero-secret",
             .kind = tool::OptionKind::flag,
             .help = "the report's MACs were made with -zero-secret"},
            {.name = "iv",
             .kind = tool::OptionKind::text,
             .help = "IV in hex string format of the report's MACs in CBC block mode (use zeros if not specified)"},
            {.name = "output-range",
             .kind = tool::OptionKind::text,
             .help = "output range of the report's MACs, as given to keysplit (MACs are checked only with it)"},
            {.name = "tr31",
             .kind = tool::OptionKind::text,
             .help = "also print the key as a TR-31 key block with this 16-character header, e.g. D0000K0AB00E0000\n"
                     "(version B for a TDES KBPK, D for an AES one); needs -kbpk-file"},
            {.name = "tr31-block",
             .kind = tool::OptionKind::text,
             .help = "add an optional block to the -tr31 key block (repeatable, in order): KC (the key's\n"
                     "KCV), KP (the KBPK's KCV), TS (time stamp), or an ID and its data, e.g. KSFFFF00A0200001E00000"},
            {.name = "kbpk-file",
             .kind = tool::OptionKind::text,
             .help = "file holding the key block protection key (KBPK) in hex on one line, readable by its owner only"},
        },
        "[file ...]\n"
        "files of components, reports or forms, read in order as one input (- is\n"
        "standard input); standard input if none is given");
    return options;
}

std::expected<Request, tool::OptionFailure> readRequest(std::span<const char* const> args) {
    auto values = combineOptions().read(args);
    if (!values) return std::unexpected(std::move(values.error()));
    return Request{
        .parts = values->integer("parts"),
        .partsGiven = values->isGiven("parts"),
        .zeroSecret = values->flag("zero-secret"),
        .printKey = values->flag("print-key"),
        .keyType = values->text("key-type"),
        .kcvMethod = values->text("kcv-method"),
        .blockMode = values->text("block-mode"),
        .iv = values->text("iv"),
        .outputRange = values->text("output-range"),
        .parity = values->text("parity"),
        .files = values->operands(),
        .tr31 = values->text("tr31"),
        .kbpkFile = values->text("kbpk-file"),
        .tr31Blocks = values->given("tr31-block"),
    };
}

CheckSpec Settings::checkSpec() const {
    CheckSpec params{.keyType = keyType, .kcvMethod = kcvMethod, .mac = std::nullopt};
    if (macs) params.mac = MacSpec{keyType, blockMode, zeroSecret, iv, outputRange};
    return params;
}

std::expected<Settings, tool::OptionFailure> readSettings(const Request& r, tool::Lines& warnings) {
    if (r.keyType.empty()) return std::unexpected(fail("key type (-key-type) not specified"));
    const auto keyType = parseKeyType(r.keyType);
    if (!keyType) return std::unexpected(fail("key type (-key-type) not supported (should be AES or DES)"));

    std::optional<std::size_t> parts;
    if (r.partsGiven) {
        if (r.parts < static_cast<std::int64_t>(kMinComponents) || r.parts > static_cast<std::int64_t>(kMaxComponents))
            return std::unexpected(fail("number of components (-parts) must be 2 to 9"));
        parts = static_cast<std::size_t>(r.parts);
    }

    std::optional<KcvMethod> kcvMethod = defaultKcvMethod(*keyType);
    if (!r.kcvMethod.empty()) kcvMethod = parseKcvMethod(r.kcvMethod);
    if (!kcvMethod) return std::unexpected(fail("KCV method (-kcv-method) not supported (should be ECB or CMAC)"));

    ParityRule parity = ParityRule::any;
    if (!r.parity.empty()) {
        if (text::toUpperSimple(r.parity) != "ODD")
            return std::unexpected(fail("parity (-parity) not supported (should be odd)"));
        if (*keyType != KeyType::des) return std::unexpected(fail("parity (-parity) odd is for DES keys only"));
        parity = ParityRule::odd;
    }

    const auto blockMode = parseBlockMode(r.blockMode);
    if (!blockMode) return std::unexpected(fail("block mode (-block-mode) not supported (should be ECB or CBC)"));

    Settings settings{
        .keyType = *keyType,
        .kcvMethod = *kcvMethod,
        .parts = parts,
        .parity = parity,
        .printKey = r.printKey,
        .macs = !r.outputRange.empty(),
        .zeroSecret = r.zeroSecret,
        .blockMode = *blockMode,
        .iv = {},
        .outputRange = r.outputRange,
        .files = r.files,
        .keyBlock = std::nullopt,
    };
    if (r.tr31.empty() != r.kbpkFile.empty())
        return std::unexpected(fail("key block options (-tr31, -kbpk-file) must be given together"));
    if (!r.tr31.empty()) {
        auto header = checkKeyBlockHeader(r.tr31);
        if (!header) return std::unexpected(fail("TR-31 header (-tr31): " + header.error()));
        if (auto blocks = readOptionalBlockRequests(r.tr31Blocks, *header); !blocks)
            return std::unexpected(fail(blocks.error()));
        settings.keyBlock = KeyBlockOutput{std::move(*header), r.kbpkFile, {}};
    } else if (!r.tr31Blocks.empty()) {
        return std::unexpected(fail("optional block (-tr31-block) needs -tr31 and -kbpk-file"));
    }
    if (!settings.macs) {
        // Without a range no MAC is made: the other MAC options would be silently ignored.
        if (*blockMode != BlockMode::ecb || !r.iv.empty() || r.zeroSecret)
            return std::unexpected(fail("MAC options (-block-mode, -iv, -zero-secret) need -output-range"));
        return settings;
    }
    // Decoded as keysplit decodes it, so that the same options give the same MACs.
    if (!r.iv.empty()) settings.iv = tool::decodeHexOrOwnBytes(r.iv, "IV (-iv)", "IV", warnings);
    // Checked before any component is read: a custodian should not type a component in vain.
    const SecretBytes probe(longestKey(*keyType));
    if (auto mac = computeMac(probe, *settings.checkSpec().mac); !mac)
        return std::unexpected(fail("MAC options: " + mac.error()));
    return settings;
}

}  // namespace keysplit::combine
