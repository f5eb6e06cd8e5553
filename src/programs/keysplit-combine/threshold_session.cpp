#include "threshold_session.hpp"

#include <algorithm>
#include <string>

#include "key_block_output.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/threshold.hpp"
#include "pkcs11_output.hpp"
#include "report.hpp"
#include "text/hex.hpp"
#include "tool/exit_status.hpp"

namespace keysplit::combine {
namespace {

int fail(Streams streams, std::string_view message) {
    streams.recorder.record().failure = message;
    static_cast<void>(streams.err.write("keysplit-combine: " + std::string(message) + "\n"));
    return tool::kExitFailure;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    text::encodeHexUpper(bytes, out.data());
    return out;
}

// "  B " for a Shamir share, "  2 " or " 12 " for an XOR component: the first four columns
// of its lines.
std::string labelOf(const Threshold& threshold, const ThresholdValue& value) {
    if (threshold.scheme == Scheme::shamir) return std::string("  ") + componentLetter(value.custodian) + " ";
    const std::string digits = std::to_string(value.number);
    return std::string(3 - std::min<std::size_t>(digits.size(), 3), ' ') + digits + " ";
}

// "B" or "component 2", in the closing mismatch line.
std::string nameOf(const Threshold& threshold, const ThresholdValue& value) {
    if (threshold.scheme == Scheme::shamir) return std::string(1, componentLetter(value.custodian));
    return "component " + std::to_string(value.number);
}

// "A, C and D".
std::string letters(std::span<const std::size_t> custodians) {
    std::string out;
    for (std::size_t i = 0; i < custodians.size(); ++i) {
        if (i > 0) out += i + 1 == custodians.size() ? " and " : ", ";
        out += componentLetter(custodians[i]);
    }
    return out;
}

// The KCV line of a value, with its verdict against its form; `mismatched` notes a mismatch.
std::expected<std::string, std::string> kcvLine(const Threshold& threshold, const ThresholdValue& value,
                                                const CheckSpec& params, std::string& mismatched) {
    const auto kcv = computeKcv(value.value, params.keyType, params.kcvMethod);
    if (!kcv) return std::unexpected(nameOf(threshold, value) + ": " + kcv.error());
    std::string line = labelOf(threshold, value) + "KCV : " + hex(*kcv);
    if (value.kcv) {
        if (*value.kcv == *kcv) {
            line += "  ok";
        } else {
            line += "  MISMATCH (expected " + hex(*value.kcv) + ")";
            mismatched += (mismatched.empty() ? "" : ", ") + nameOf(threshold, value);
        }
    }
    return line + "\n";
}

// The length every value has, when it is one a key of the type can have.
std::expected<std::size_t, std::string> checkLengths(const ThresholdInput& input, const CheckParameters& said,
                                                     KeyType keyType) {
    const std::size_t length = input.values.front().value.size();
    for (const ThresholdValue& value : input.values) {
        const std::string name = input.threshold.scheme == Scheme::shamir
                                     ? std::string("share ") + componentLetter(value.custodian)
                                     : "component " + std::to_string(value.number);
        if (!isKeyLength(keyType, value.value.size()))
            return std::unexpected(
                value.where + ": " + name + " is " + std::to_string(value.value.size()) + " bytes; " +
                (keyType == KeyType::aes ? "an AES key is 16, 24 or 32 bytes" : "a DES key is 8, 16 or 24 bytes"));
        if (said.keyLength && value.value.size() != said.keyLength->value)
            return std::unexpected(value.where + ": " + name + " is " + std::to_string(value.value.size()) +
                                   " bytes, but " + said.keyLength->where + " says " +
                                   std::to_string(said.keyLength->value));
        if (value.value.size() != length)
            return std::unexpected(value.where + ": " + name + " is " + std::to_string(value.value.size()) +
                                   " bytes, but " + input.values.front().where + " has " + std::to_string(length));
    }
    return length;
}

// The check values come from the key type and KCV method alone: MAC options have no place.
std::expected<CheckSpec, std::string> kcvSpec(const CheckParameters& parameters) {
    auto params = checkSpecOf(parameters);
    if (!params) return params;
    if (params->mac)
        return std::unexpected(
            std::string("MAC options (-output-range, -block-mode, -iv, -zero-secret) do not go with threshold shares: "
                        "every share is checked by its KCV"));
    return params;
}

}  // namespace

int formFromShares(const Settings& settings, PipedInput& input, Streams streams) {
    const ThresholdInput& shares = *input.threshold;
    const Threshold& threshold = shares.threshold;
    custody::RunRecord& record = streams.recorder.record();
    record.threshold = custody::RecordedThreshold{schemeName(threshold.scheme), threshold.k, threshold.n, {}};
    const auto params = kcvSpec(input.parameters);
    if (!params) return fail(streams, params.error());
    const auto length = checkLengths(shares, input.parameters, params->keyType);
    if (!length) return fail(streams, length.error());
    if (auto fits = checkKeyBlockFits(settings.keyBlock, params->keyType, *length); !fits)
        return fail(streams, fits.error());
    if (auto fits = checkTokenKeyFits(settings.token, params->keyType, *length); !fits)
        return fail(streams, fits.error());
    record.keyType = params->keyType;
    record.kcvMethod = params->kcvMethod;
    record.keyLength = *length;
    record.components = shares.values.size();

    // Each value's KCV against its form; a component held by two custodians once.
    std::string out = "Scheme  : " + std::string(schemeName(threshold.scheme)) + ", any " +
                      std::to_string(threshold.k) + " of " + std::to_string(threshold.n) + "\n";
    std::string mismatched;
    std::vector<std::size_t> shown;
    for (const ThresholdValue& value : shares.values) {
        if (threshold.scheme == Scheme::xorSets && std::find(shown.begin(), shown.end(), value.number) != shown.end() &&
            !value.kcv)
            continue;
        shown.push_back(value.number);
        auto line = kcvLine(threshold, value, *params, mismatched);
        if (!line) return fail(streams, line.error());
        out += *line;
    }

    std::vector<CustodianShare> given;
    for (const ThresholdValue& value : shares.values) {
        auto holder = std::find_if(given.begin(), given.end(),
                                   [&](const CustodianShare& c) { return c.custodian == value.custodian; });
        if (holder == given.end()) holder = given.insert(given.end(), CustodianShare{value.custodian, {}});
        holder->values.push_back({value.number, value.value});
    }
    // The key's KCV on the forms tells which K shares are right when some disagree.
    KeyCheck isKey;
    if (input.key.kcv)
        isKey = [&](std::span<const std::uint8_t> key) {
            const auto kcv = computeKcv(key, params->keyType, params->kcvMethod);
            return kcv && *kcv == *input.key.kcv;
        };
    auto formed = formThreshold(threshold, given, isKey);
    if (!formed) {
        streams.lines.print(out);
        return fail(streams, formed.error());
    }
    for (const std::size_t custodian : formed->disagreeing) {
        out += std::string("  ") + componentLetter(custodian) + " Share: does not agree with the key of " +
               letters(formed->formedBy) + "\n";
        const std::string name(1, componentLetter(custodian));
        if (mismatched != name && !mismatched.starts_with(name + ", ") && !mismatched.ends_with(", " + name) &&
            mismatched.find(", " + name + ", ") == std::string::npos)
            mismatched += (mismatched.empty() ? "" : ", ") + name;
    }
    // The components of an XOR set come from any of their holders: the letters in order.
    if (threshold.scheme == Scheme::xorSets) std::sort(formed->formedBy.begin(), formed->formedBy.end());
    out += "Formed  : by " + letters(formed->formedBy) + "\n";
    for (const std::size_t custodian : formed->formedBy) record.threshold->formedBy += componentLetter(custodian);

    // An HSM forms XOR components with odd parity where they have it: an even number of
    // them XOR to even parity.
    if (threshold.scheme == Scheme::xorSets && parityOf(settings.parity, input.parameters) == ParityRule::odd)
        setOddParity(formed->key);
    const auto keyKcv = checkValues(formed->key, *params, input.key);
    if (!keyKcv) return fail(streams, "the key: " + keyKcv.error());
    record.keyKcv = keyKcv->kcv;
    // Beside the ECB KCV the forms give, a KCV by CMAC says its method.
    const bool besideEcb = params->kcvMethod == KcvMethod::cmac && input.parameters.ecbKcv;
    out += "Key KCV : " + hex(keyKcv->kcv) + (besideEcb ? " (CMAC)" : "");
    if (input.key.kcv)
        out += keyKcv->kcvVerdict == Verdict::match ? "  ok" : "  MISMATCH (expected " + hex(*input.key.kcv) + ")";
    out += "\n";
    bool keyMismatch = keyKcv->kcvVerdict == Verdict::mismatch;
    if (input.parameters.ecbKcv) {
        const auto ecb = computeKcv(formed->key, params->keyType, KcvMethod::ecb);
        if (!ecb) return fail(streams, "the key: " + ecb.error());
        out += ecbKcvLine(*ecb, input.parameters.ecbKcv->value);
        keyMismatch = keyMismatch || *ecb != input.parameters.ecbKcv->value;
    }
    if (keyMismatch) mismatched += (mismatched.empty() ? "" : ", ") + std::string("key");
    if (auto differs = checkKeyBlockFormedKey(settings.keyBlock, formed->key); !differs)
        return fail(streams, differs.error());
    streams.lines.print(out);
    return finishFormed(settings, params->keyType, formed->key, mismatched, streams);
}

int checkShareReceipt(const PipedInput& input, Streams streams) {
    const ThresholdInput& shares = *input.threshold;
    const auto params = kcvSpec(input.parameters);
    if (!params) return fail(streams, params.error());
    std::string out;
    std::string mismatched;
    for (const ThresholdValue& value : shares.values) {
        if (!value.kcv) return fail(streams, "nothing to confirm: no KCV line for " + nameOf(shares.threshold, value));
        auto line = kcvLine(shares.threshold, value, *params, mismatched);
        if (!line) return fail(streams, line.error());
        out += *line;
    }
    streams.lines.print(out);
    if (!mismatched.empty()) return fail(streams, "check values do not match: " + mismatched);
    return tool::kExitSuccess;
}

}  // namespace keysplit::combine
