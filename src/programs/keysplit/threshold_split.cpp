/*
 * Runs a split under threshold custody, from checking the request to showing or writing the
 * result. refuseThresholdRequest comes first and needs no key; splitInCustody relies on its
 * checks. makeCodes then splits the key, proves the shares and computes the check values, and
 * recordCodes copies the facts that are not secret into the run's record. After that the shares go
 * either onto forms or into a printed report, and on the printed path the record is written before
 * any share is shown.
 */
#include "threshold_split.hpp"

#include <algorithm>

#include "keysplit/combine.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/threshold.hpp"
#include "text/as_text.hpp"
#include "text/unicode.hpp"
#include "threshold_codes.hpp"
#include "threshold_forms.hpp"
#include "tool/exit_status.hpp"
#include "tool/held_signals.hpp"
#include "tool/option_answer.hpp"
#include "tool/system_calls.hpp"

namespace keysplit::split {
namespace {

// Failures of the split itself carry false; a record that could not be written and a stop carry
// true, which keeps the two kinds apart for the caller.
std::unexpected<SplitFailure> onOutput(std::string line) {
    return std::unexpected(SplitFailure{std::move(line), false});
}

// A negative number becomes 0 instead of wrapping round to a huge size: -1 gives 0.
std::size_t count(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::size_t>(value);
}

// No scheme given means Shamir. The fallback for an unknown name is not reached once
// refuseThresholdRequest has passed the request, as it refuses such names.
Threshold thresholdOf(const Request& r) {
    return {parseScheme(r.scheme.empty() ? "shamir" : r.scheme).value_or(Scheme::shamir), count(r.threshold),
            count(r.parts)};
}

// The split and its check values, every check of the request passed.
std::expected<ThresholdCodes, std::string> makeCodes(const Request& r, const SecretBytes& key, bool forms) {
    const auto keyType = parseKeyType(r.keyType);
    if (!keyType) return std::unexpected(std::string("key type not supported (should be AES or DES)"));
    if (!isKeyLength(*keyType, key.size()))
        return std::unexpected(
            "the key is " + std::to_string(key.size()) + " bytes; " +
            (*keyType == KeyType::aes ? "an AES key is 16, 24 or 32 bytes" : "a DES key is 8, 16 or 24 bytes"));
    // Both ways give an optional, so the one test below covers a given name that is not known.
    const auto method = r.kcvMethod.empty() ? std::optional(defaultKcvMethod(*keyType)) : parseKcvMethod(r.kcvMethod);
    if (!method) return std::unexpected(std::string("KCV method not supported (should be ECB or CMAC)"));
    const Threshold threshold = thresholdOf(r);
    // "odd", or "none" for none; not given, XOR components on the forms of a DES key of odd
    // parity get odd parity, as HSM consoles take components.
    bool oddParity = false;
    if (!r.parity.empty()) {
        const std::string parity = text::toUpperSimple(r.parity);
        if (parity != "ODD" && parity != "NONE")
            return std::unexpected(std::string("parity not supported (should be odd or none)"));
        // AES keys have no parity bits to set.
        if (parity == "ODD" && *keyType != KeyType::des)
            return std::unexpected(std::string("odd parity is for DES keys only"));
        oddParity = parity == "ODD";
    } else if (threshold.scheme == Scheme::xorSets && *keyType == KeyType::des && forms && hasOddParity(key)) {
        // A key without odd parity (a test vector, say) keeps its parity bits: odd
        // components would form it again with other ones.
        oddParity = true;
    }

    auto custodians = splitThreshold(key, threshold, oddParity);
    if (!custodians) return std::unexpected(std::move(custodians.error()));
    // Every K of the N form the key again before any share is shown or written.
    const auto sets = checkEverySet(key, threshold, *custodians, oddParity);
    if (!sets) return std::unexpected(std::move(sets.error()));
    // Filled by position, so the order must follow the fields of ThresholdCodes. The custodians
    // are moved in here, which is why checkEverySet runs before; from now on they are read through
    // `codes`.
    ThresholdCodes codes{threshold, *keyType, *method, oddParity,    std::move(*custodians),
                         {},        {},       {},      std::nullopt, *sets};
    // Separate from `oddParity`, which is about the components: Shamir shares are not given odd
    // parity, yet their forms must say that the key has it.
    codes.keyOddParity = *keyType == KeyType::des && hasOddParity(key);
    // Set before the loop below, which passes it to shareKcv for each share.
    if (threshold.scheme == Scheme::shamir) codes.shareKcv = shareKcvFor(*keyType);
    const auto kcvOf = [&](std::span<const std::uint8_t> value, KcvMethod by) -> std::expected<Kcv, std::string> {
        return computeKcv(value, *keyType, by);
    };
    if (threshold.scheme == Scheme::shamir) {
        for (const CustodianShare& custodian : codes.custodians) {
            auto kcv = shareKcv(custodian.values.front().value, *keyType, *method, codes.shareKcv);
            if (!kcv) return std::unexpected(std::move(kcv.error()));
            codes.kcvs.push_back(*kcv);
        }
    } else {
        codes.holders = xorSetHolders(threshold.k, threshold.n);
        // One check value per component, in number order, so component j is at `kcvs[j - 1]`,
        // where the forms and the report look for it. `holders` must be filled first, since its
        // size gives the number of components.
        for (std::size_t j = 1; j <= codes.holders.size(); ++j) {
            auto kcv = kcvOf(codes.component(j), *method);
            if (!kcv) return std::unexpected(std::move(kcv.error()));
            codes.kcvs.push_back(*kcv);
        }
    }
    auto keyKcv = kcvOf(key, *method);
    if (!keyKcv) return std::unexpected(std::move(keyKcv.error()));
    codes.keyKcv = *keyKcv;
    // With ECB as the method this value would repeat the key's KCV, so it stays unset and the
    // forms leave out its line.
    if (*method != KcvMethod::ecb) {
        auto ecb = kcvOf(key, KcvMethod::ecb);
        if (!ecb) return std::unexpected(std::move(ecb.error()));
        codes.keyEcbKcv = *ecb;
    }
    return codes;
}

// Takes only check values, counts and names; no share, component or key byte goes into the record.
void recordCodes(custody::RunRecord& record, const ThresholdCodes& codes, std::size_t keyLength) {
    record.keyType = codes.keyType;
    record.kcvMethod = codes.method;
    record.keyLength = keyLength;
    record.keyKcv = codes.keyKcv;
    // Under XOR this counts the distinct components, not the custodians or the copies they hold.
    record.components = codes.threshold.scheme == Scheme::shamir ? codes.custodians.size() : codes.holders.size();
    // Letters name Shamir shares; XOR components have numbers, which the record's list lacks.
    if (codes.threshold.scheme == Scheme::shamir) record.componentKcvs = codes.kcvs;
    record.threshold = custody::RecordedThreshold{
        schemeName(codes.threshold.scheme), codes.threshold.k, codes.threshold.n, {}, codes.checkedSets};
}

// Writes one form per custodian, then the record and the report that names them, all or
// none, as the forms of an ordinary split are written.
std::expected<void, SplitFailure> writeCustodianForms(const Request& r, const ThresholdCodes& codes,
                                                      std::size_t keyLength, std::span<const Recipient> recipients,
                                                      tool::Lines& lines, tool::Output& err,
                                                      custody::RunRecorder& recorder, std::string_view keyBlockLines) {
    // Kept in a local because `header.tool` is a view into it, without its last character; it must
    // outlive the building of the forms.
    const std::string tool = tool::versionText("keysplit");
    const FormHeader header{.label = r.label,
                            .keyType = codes.keyType,
                            .keyLength = keyLength,
                            // Components of odd parity, or Shamir shares of a key that has it.
                            .oddParity = codes.oddParity || codes.keyOddParity,
                            .kcvMethod = codes.method,
                            .ecbKcv = codes.keyEcbKcv,
                            .created = tool::sys::now(),
                            .tool = std::string_view(tool).substr(0, tool.size() - 1),
                            .mac = std::nullopt,
                            .keyBlock = keyBlockLines};
    // The report is made through a callback because it names the paths of the forms, which
    // writeFormSet passes in. With a path for each custodian it holds no shares. The callback
    // refers to `codes`, so it must run before this call returns.
    return writeFormSet(r.forms, buildThresholdForms(codes, header), recipients, recorder, lines, err,
                        [&](std::span<const std::string> paths) { return formatThresholdReport(codes, paths); });
    return {};
}

}  // namespace

std::optional<std::string> refuseThresholdRequest(const Request& r) {
    // 0 means that threshold custody was not asked for; a scheme alone would then have no effect,
    // so it is refused instead of ignored.
    if (r.threshold == 0) {
        if (!r.scheme.empty()) return std::string("scheme (-scheme) is for threshold custody (-threshold)");
        return std::nullopt;
    }
    const auto scheme = parseScheme(r.scheme.empty() ? "shamir" : r.scheme);
    if (!scheme) return std::string("scheme (-scheme) not supported (should be shamir or xor)");
    // Out of range values are shown as they were given, not as they were counted.
    if (r.threshold < 0 || r.threshold > 9)
        return "threshold (-threshold) must be 2 to 9, not " + std::to_string(r.threshold);
    if (r.parts < 0 || r.parts > 9)
        return "threshold custody is for 2 to 9 custodians (-parts), not " + std::to_string(r.parts);
    // Only 0 to 9 get this far, so thresholdOf changes neither number and the message shows what
    // was given.
    if (auto checked = checkThreshold(thresholdOf(r)); !checked) return "threshold (-threshold): " + checked.error();
    if (r.macOptions)
        return std::string(
            "MAC options (-block-mode, -iv, -output-range, -zero-secret) do not go with -threshold: every share is "
            "checked by its KCV");
    // "none" is accepted for Shamir, as it asks for nothing. For XOR the word itself, and whether
    // the key type can have parity, are checked in makeCodes.
    if (!r.parity.empty() && *scheme == Scheme::shamir && text::toUpperSimple(r.parity) != "NONE")
        return std::string("odd parity (-parity) is for XOR components: Shamir shares are not keys");
    return std::nullopt;
}

// With n = 3 and `sealed` "B" this gives A.txt, B.txt.asc and C.txt. A negative n gives no names,
// and one above 9 stops at the nine letters.
std::vector<std::string> custodianFormNames(std::int64_t n, std::string_view sealed) {
    std::vector<std::string> names;
    for (const char letter : kCustodianLetters.substr(0, std::min(count(n), kCustodianLetters.size())))
        names.push_back(std::string(1, letter) + (sealed.find(letter) == std::string_view::npos ? ".txt" : ".txt.asc"));
    return names;
}

std::expected<void, SplitFailure> splitInCustody(const Request& r, std::span<const Recipient> recipients,
                                                 const SecretBytes& key, tool::Lines& lines, tool::Output& err,
                                                 custody::RunRecorder& recorder, std::string_view keyBlockLines) {
    const bool forms = !r.forms.empty();
    // makeCodes is told whether there are forms because the default parity of XOR components of a
    // DES key depends on it.
    const auto codes = makeCodes(r, key, forms);
    if (!codes) return onOutput("threshold split failed: " + codes.error());
    // Must come before both ways out below, since each of them hands on or writes this record.
    recordCodes(recorder.record(), *codes, key.size());
    if (forms) return writeCustodianForms(r, *codes, key.size(), recipients, lines, err, recorder, keyBlockLines);
    // Written before the report, so that no share is shown by a run that left no record.
    if (auto recorded = recorder.write(tool::kExitSuccess); !recorded)
        return std::unexpected(SplitFailure{std::move(recorded.error()), true});  // the shares are not shown
    // The last look for a stop: after this the shares are printed.
    if (const auto stop = tool::RunHold::stopped())
        return std::unexpected(SplitFailure{stop->line() + "; the shares are not shown", true});
    // With no paths the report holds the shares themselves, hence SecretBytes and not a plain
    // string.
    const SecretBytes report = formatThresholdReport(*codes, {});
    lines.print(text::asText(report));
    return {};
}

}  // namespace keysplit::split
