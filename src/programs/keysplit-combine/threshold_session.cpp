/*
 * Forms a key from K of N shares, typed one by one at a terminal or already read from piped text,
 * and can also confirm shares by their KCVs without forming a key. Both forming paths turn their
 * input into a CustodianShare list, pass it to formThresholdKey, and hand the key to finishFormed
 * with a comma-separated list of the names whose check values differed. A differing KCV only adds
 * a name to that list, while malformed input returns through fail. The terminal path prints each
 * share's line once its entry is settled; the piped path gathers its lines in one string and
 * prints them late.
 */
#include "threshold_session.hpp"

#include <algorithm>
#include <string>

#include "destination.hpp"
#include "keysplit/parity.hpp"
#include "keysplit/threshold.hpp"
#include "report.hpp"
#include "text/as_text.hpp"
#include "text/hex.hpp"
#include "tool/exit_status.hpp"

namespace keysplit::combine {
namespace {

// "  B " for a Shamir share, "  2 " or " 12 " for an XOR component: the first four columns
// of its lines.
std::string labelOf(const Threshold& threshold, const ThresholdValue& value) {
    if (threshold.scheme == Scheme::shamir) return std::string("  ") + componentLetter(value.custodian) + " ";
    const std::string digits = std::to_string(value.number);
    // Pads the number to three columns: 2 gives two spaces, 12 gives one. The min keeps the
    // unsigned subtraction from wrapping when a number has more than three digits.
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
        // The separator depends on what follows: " and " before the last letter, a comma before
        // the others. One letter gets none, and two give "A and C".
        if (i > 0) out += i + 1 == custodians.size() ? " and " : ", ";
        out += componentLetter(custodians[i]);
    }
    return out;
}

// The KCV line of a value, with its verdict against its form; `mismatched` notes a mismatch.
std::expected<std::string, std::string> kcvLine(const ThresholdInput& input, const ThresholdValue& value,
                                                const CheckSpec& params, std::string& mismatched) {
    // The method must be the one the form's KCV was made with, or a correct share would be
    // reported as a mismatch.
    const Threshold& threshold = input.threshold;
    // A Shamir share by the method its form names; an XOR component as the key it is.
    const auto kcv = threshold.scheme == Scheme::shamir
                         ? shareKcv(value.value, params.keyType, params.kcvMethod, input.shareKcv)
                         : computeKcv(value.value, params.keyType, params.kcvMethod);
    if (!kcv) return std::unexpected(nameOf(threshold, value) + ": " + kcv.error());
    std::string line = labelOf(threshold, value) + "KCV : " + text::hexUpper(*kcv);
    // A value whose lines gave no KCV is printed with the computed one and no verdict, and does
    // not count as a mismatch.
    if (value.kcv) {
        if (*value.kcv == *kcv) {
            line += "  ok";
        } else {
            line += "  MISMATCH (expected " + text::hexUpper(*value.kcv) + ")";
            // The caller passes the same string for every value, so it grows in reading order, for
            // example to "A, C".
            mismatched += (mismatched.empty() ? "" : ", ") + nameOf(threshold, value);
        }
    }
    return line + "\n";
}

// Odd parity where the forms say it: in every XOR component, or in the key formed from
// Shamir shares. Errors name the first byte without it (a parity bit is no key bit):
//   "component 2: byte 3 does not have odd parity"
//   "the formed key: byte 3 does not have odd parity, but the forms say odd"
std::expected<void, std::string> checkOddParity(const ThresholdInput& input, std::span<const std::uint8_t> key) {
    // Gives the position counted from 1, as the messages show it, or nothing when every byte has
    // odd parity.
    const auto firstEven = [](std::span<const std::uint8_t> bytes) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            if (!hasOddParity(bytes.subspan(i, 1))) return i + 1;
        return std::nullopt;
    };
    // For XOR sets the key is not looked at: components of odd parity can form a key without it,
    // so each component is judged by itself.
    if (input.threshold.scheme == Scheme::xorSets) {
        for (const ThresholdValue& value : input.values)
            if (const auto byte = firstEven(value.value))
                return std::unexpected("component " + std::to_string(value.number) + ": byte " + std::to_string(*byte) +
                                       " does not have odd parity");
        return {};
    }
    if (const auto byte = firstEven(key))
        return std::unexpected("the formed key: byte " + std::to_string(*byte) +
                               " does not have odd parity, but the forms say odd");
    return {};
}

// The length every value has, when it is one a key of the type can have.
std::expected<std::size_t, std::string> checkLengths(const ThresholdInput& input, const CheckParameters& said,
                                                     KeyType keyType) {
    // Needs at least one value, since the first one sets the length the others must have.
    const std::size_t length = input.values.front().value.size();
    for (const ThresholdValue& value : input.values) {
        const std::string name = input.threshold.scheme == Scheme::shamir
                                     ? std::string("share ") + componentLetter(value.custodian)
                                     : "component " + std::to_string(value.number);
        // The order decides which message appears: a length no key of the type can have comes
        // first, then one that differs from the stated length, then one that differs from the
        // first value. With AES values of 16 and 24 bytes and no stated length, only the last test
        // refuses the second.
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
    // Refusing here, before any share is asked for or checked, keeps a MAC option from being
    // silently ignored.
    if (params->mac)
        return std::unexpected(
            std::string("MAC options (-output-range, -block-mode, -iv, -zero-secret) do not go with threshold shares: "
                        "every share is checked by its KCV"));
    return params;
}

constexpr int kTries = 3;  // entries of one answer, as for components

std::expected<void, std::string> say(tool::Input& terminal, const std::string& text) {
    if (auto shown = terminal.showOnTerminal(text + "\n"); !shown) return std::unexpected("terminal: " + shown.error());
    return {};
}

// Asks a question until its answer is taken by `read` (nothing: ask again, saying `fault`).
template <class T, class Read>
std::expected<T, std::string> askUntil(tool::Input& terminal, tool::LineReader& reader, const std::string& prompt,
                                       tool::Echo echo, Read read) {
    // Two refused answers are asked again and the third ends the question. A terminal error or the
    // end of input returns at once, whatever the count.
    for (int attempt = 1;; ++attempt) {
        auto answer = tool::ask(terminal, reader, prompt, echo);
        if (!answer) return std::unexpected("terminal: " + answer.error());
        // The outer result holds a terminal error and the inner one is empty at the end of input.
        // Cutting two characters removes the ": " from the prompt, so each prompt must end with
        // it.
        if (!*answer) return std::unexpected("input ended at \"" + prompt.substr(0, prompt.size() - 2) + "\"");
        // The text belongs to the answer of this pass, so `read` must return a value of its own
        // and not a view into it.
        std::expected<T, std::string> taken = read(text::asText(**answer));
        if (taken) return taken;
        if (attempt == kTries)
            return std::unexpected(taken.error() + "; " + std::to_string(kTries) + " entries refused");
        if (auto said = say(terminal, taken.error() + "; enter it again"); !said) return std::unexpected(said.error());
    }
}

// The KCV a form gives, typed; nothing for Enter.
std::expected<std::optional<Kcv>, std::string> askKcv(tool::Input& terminal, tool::LineReader& reader,
                                                      const std::string& what) {
    return askUntil<std::optional<Kcv>>(
        terminal, reader, "Expected KCV of " + what + " (Enter to skip): ", tool::Echo::on,
        [&](std::string_view typed) -> std::expected<std::optional<Kcv>, std::string> {
            // A blank line is a taken answer that holds no KCV, so askUntil stops here and does
            // not count it as a refusal.
            if (typed.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
            auto value = text::decodeGroupedHex(typed);
            if (!value) return std::unexpected("expected KCV of " + what + ": " + value.error());
            // The size must be checked before the copy below, which writes as many bytes as were
            // typed into a Kcv of fixed length.
            if (value->size() != kKcvLength) return std::unexpected("expected KCV of " + what + " is not 6 hex digits");
            Kcv kcv;
            std::copy(value->begin(), value->end(), kcv.begin());
            return std::optional<Kcv>(kcv);
        });
}

// "  B KCV : XXXXXX" with its verdict against `expected`.
std::string verdictLine(std::string_view label, const Kcv& kcv, const std::optional<Kcv>& expected) {
    std::string line = std::string(label) + text::hexUpper(kcv);
    // Without an expected KCV the line ends after the digits, so a skipped check cannot be read as
    // one that passed.
    if (expected) line += *expected == kcv ? "  ok" : "  MISMATCH (expected " + text::hexUpper(*expected) + ")";
    return line + "\n";
}

}  // namespace

// Settings must hold both the threshold and the number of parts, as they are dereferenced at once.
// The dialogue goes to the terminal, while the lines of the result go to streams.lines.
int combineSharesAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader,
                            Streams streams) {
    const Threshold threshold{Scheme::shamir, *settings.threshold, *settings.parts};
    custody::RunRecord& record = streams.recorder.record();
    // The letters of the forming custodians stay empty until formThresholdKey has named them.
    record.threshold = custody::RecordedThreshold{schemeName(threshold.scheme), threshold.k, threshold.n, {}};
    const auto params = kcvSpec(settings.given);
    if (!params) return fail(streams, params.error());
    const Destinations destinations = destinationsOf(settings);
    record.keyType = params->keyType;
    record.kcvMethod = params->kcvMethod;
    // With 5 parts this is 'E', the upper bound for both the prompt and the check of the answer.
    const char last = componentLetter(threshold.n - 1);
    streams.lines.print("Scheme  : " + std::string(schemeName(threshold.scheme)) + ", any " +
                        std::to_string(threshold.k) + " of " + std::to_string(threshold.n) + "\n");
    std::vector<CustodianShare> given;
    std::string mismatched;
    // Only a share that is settled enters `given`, and a letter already in is refused, so the loop
    // ends with exactly K different custodians.
    while (given.size() < threshold.k) {
        const auto custodian = askUntil<std::size_t>(
            terminal, reader, std::string("Whose share is it (A to ") + last + "): ", tool::Echo::on,
            [&](std::string_view typed) -> std::expected<std::size_t, std::string> {
                // A lower-case letter is raised to upper case. An answer that is not a single
                // character becomes '\0', which lies below 'A' and so fails the range test next.
                const char c = typed.size() == 1 && typed[0] >= 'a' && typed[0] <= 'z'
                                   ? static_cast<char>(typed[0] - 'a' + 'A')
                                   : (typed.size() == 1 ? typed[0] : '\0');
                if (c < 'A' || c > last)
                    return std::unexpected(std::string("a share is named by a letter A to ") + last);
                const auto index = static_cast<std::size_t>(c - 'A');
                // The same share twice would count towards K without adding a new point, leaving
                // too few to determine the key.
                for (const CustodianShare& share : given)
                    if (share.custodian == index) return std::unexpected(std::string("share ") + c + " is in already");
                return index;
            });
        if (!custodian) return fail(streams, custodian.error());
        const std::string name = std::string("share ") + componentLetter(*custodian);
        const std::string label = std::string("  ") + componentLetter(*custodian) + " KCV : ";
        // Counts well-formed entries whose KCV may differ from the form's, apart from the tries
        // askUntil allows for malformed ones. After the third there is no offer to type it again,
        // and a mismatch stands.
        for (int entry = 1;; ++entry) {
            auto value = askUntil<SecretBytes>(
                terminal, reader, "Enter " + name + ": ", tool::Echo::off,
                [&](std::string_view typed) -> std::expected<SecretBytes, std::string> {
                    auto decoded = text::decodeGroupedHex(typed);
                    if (!decoded) return std::unexpected(name + ": " + decoded.error());
                    if (!isKeyLength(params->keyType, decoded->size()))
                        return std::unexpected(name + " is " + std::to_string(decoded->size()) + " bytes; " +
                                               (params->keyType == KeyType::aes ? "an AES key is 16, 24 or 32 bytes"
                                                                                : "a DES key is 8, 16 or 24 bytes"));
                    // Shares are combined byte by byte, so all must be as long as the first one
                    // accepted. While `given` is empty there is nothing to compare with.
                    if (!given.empty() && decoded->size() != given.front().values.front().value.size())
                        return std::unexpected(name + " is " + std::to_string(decoded->size()) + " bytes, but share " +
                                               componentLetter(given.front().custodian) + " is " +
                                               std::to_string(given.front().values.front().value.size()));
                    return std::move(*decoded);
                });
            if (!value) return fail(streams, value.error());
            // Later shares must have the first one's length, so one check covers them. A first
            // share that is typed again passes here again, since its length may have changed.
            if (given.empty()) {
                if (auto fits = checkFits(destinations, params->keyType, value->size()); !fits)
                    return fail(streams, fits.error());
            }
            // Starts with the share KCV method that belongs to the key type; the older method is
            // tried below only if the typed KCV differs.
            auto kcv = shareKcv(*value, params->keyType, params->kcvMethod, shareKcvFor(params->keyType));
            if (!kcv) return fail(streams, name + ": " + kcv.error());
            // The computed KCV is shown before the form's is asked for, so that whoever presses
            // Enter can still compare the two by eye.
            if (auto shown = say(terminal, label + text::hexUpper(*kcv)); !shown) return fail(streams, shown.error());
            const auto expected = askKcv(terminal, reader, name);
            if (!expected) return fail(streams, expected.error());
            // A form of 1.2 or earlier gives a DES share's KCV as that of a key.
            if (*expected && **expected != *kcv && shareKcvFor(params->keyType) != ShareKcv::asKey) {
                const auto asKey = shareKcv(*value, params->keyType, params->kcvMethod, ShareKcv::asKey);
                if (!asKey) return fail(streams, name + ": " + asKey.error());
                // The older KCV replaces the computed one only when it matches. Otherwise the
                // mismatch is reported against the KCV already shown on the terminal.
                if (*asKey == **expected) kcv = asKey;
            }
            // Pressing Enter leaves the optional empty, so a skipped check is no mismatch.
            const bool mismatch = *expected && **expected != *kcv;
            if (mismatch && entry < kTries) {
                if (auto said = say(terminal, "The KCV of " + name + " does not match the form."); !said)
                    return fail(streams, said.error());
                auto again = askUntil<bool>(terminal, reader, "Enter " + name + " again? [y/N]: ", tool::Echo::on,
                                            [](std::string_view typed) -> std::expected<bool, std::string> {
                                                // Every answer other than these counts as no and is
                                                // taken, so this question is not repeated for a
                                                // typing slip.
                                                return typed == "y" || typed == "Y" || typed == "yes" ||
                                                       typed == "Yes" || typed == "YES";
                                            });
                if (!again) return fail(streams, again.error());
                // Nothing of this entry has been printed to streams.lines or stored yet, so
                // starting over leaves no trace of it in the result.
                if (*again) continue;
            }
            if (mismatch) mismatched += (mismatched.empty() ? "" : ", ") + std::string(1, componentLetter(*custodian));
            streams.lines.print(verdictLine(label, *kcv, *expected));
            given.push_back({*custodian, {}});
            // The share's x is the custodian's index plus one, so B, index 1, has x = 2. Index 0
            // cannot serve as x, because the polynomial's value at 0 is the secret itself. The
            // value is moved out here and must not be used afterwards.
            given.back().values.push_back({*custodian + 1, std::move(*value)});
            break;
        }
    }
    record.components = given.size();
    record.keyLength = given.front().values.front().value.size();
    // No key check is passed: there are exactly K shares, so there is no other choice of K to try.
    auto formed = formThresholdKey(threshold, given, params->keyType);
    if (!formed) return fail(streams, formed.error());
    for (const std::size_t custodian : formed->formedBy) record.threshold->formedBy += componentLetter(custodian);
    // The finished key is tested against the destinations before its KCV is shown or asked about.
    if (auto fits = checkKey(destinations, formed->key); !fits) return fail(streams, fits.error());
    const auto keyKcv = computeKcv(formed->key, params->keyType, params->kcvMethod);
    if (!keyKcv) return fail(streams, "the key: " + keyKcv.error());
    record.keyKcv = *keyKcv;
    if (auto shown = say(terminal, "Key KCV : " + text::hexUpper(*keyKcv)); !shown) return fail(streams, shown.error());
    const auto expected = askKcv(terminal, reader, "the key");
    if (!expected) return fail(streams, expected.error());
    // A wrong key KCV does not return here; it joins the names of the shares, as in "B, key", and
    // finishFormed receives them all.
    if (*expected && **expected != *keyKcv) mismatched += (mismatched.empty() ? "" : ", ") + std::string("key");
    streams.lines.print("Formed  : by " + letters(formed->formedBy) + "\n" +
                        verdictLine("Key KCV : ", *keyKcv, *expected));
    return finishFormed(settings, destinations, params->keyType, params->kcvMethod, formed->key, mismatched, streams);
}

// The input must hold threshold shares, as the optional is dereferenced without a test. Lengths
// and destinations are checked before any KCV is computed, and the text in `out` is printed
// together with the outcome of forming the key.
int formFromShares(const Settings& settings, PipedInput& input, Streams streams) {
    const ThresholdInput& shares = *input.threshold;
    const Threshold& threshold = shares.threshold;
    // The option is not needed here, since the shares carry their own scheme. When given, it must
    // equal their K, and it goes with Shamir shares only.
    if (settings.threshold && (*settings.threshold != threshold.k || threshold.scheme != Scheme::shamir))
        return fail(streams, "threshold (-threshold) is " + std::to_string(*settings.threshold) +
                                 ", but the shares say " + std::string(schemeName(threshold.scheme)) + ", any " +
                                 std::to_string(threshold.k) + " of " + std::to_string(threshold.n));
    custody::RunRecord& record = streams.recorder.record();
    record.threshold = custody::RecordedThreshold{schemeName(threshold.scheme), threshold.k, threshold.n, {}};
    const auto params = kcvSpec(input.parameters);
    if (!params) return fail(streams, params.error());
    const auto length = checkLengths(shares, input.parameters, params->keyType);
    if (!length) return fail(streams, length.error());
    const Destinations destinations = destinationsOf(settings);
    if (auto fits = checkFits(destinations, params->keyType, *length); !fits) return fail(streams, fits.error());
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
        // If B and C both hold component 2, its second copy is left out unless it has a KCV of its
        // own, which then gets its own verdict. Shamir shares are not skipped.
        if (threshold.scheme == Scheme::xorSets && std::find(shown.begin(), shown.end(), value.number) != shown.end() &&
            !value.kcv)
            continue;
        shown.push_back(value.number);
        auto line = kcvLine(shares, value, *params, mismatched);
        if (!line) return fail(streams, line.error());
        out += *line;
    }

    std::vector<CustodianShare> given;
    for (const ThresholdValue& value : shares.values) {
        // Gathers the values by custodian, in the order each first appears, because one holder of
        // an XOR set may bring several components.
        auto holder = std::find_if(given.begin(), given.end(),
                                   [&](const CustodianShare& c) { return c.custodian == value.custodian; });
        if (holder == given.end()) holder = given.insert(given.end(), CustodianShare{value.custodian, {}});
        // Copied and not moved, because checkOddParity still reads the original values after the
        // key is formed.
        holder->values.push_back({value.number, value.value.clone()});
    }
    // The key's KCV on the forms tells which K shares are right when some disagree.
    KeyCheck isKey;
    // Without a key KCV the function stays empty, and formThresholdKey has no outside sign of
    // which key is right.
    if (input.key.kcv)
        isKey = [&](std::span<const std::uint8_t> key) {
            const auto kcv = computeKcv(key, params->keyType, params->kcvMethod);
            // A KCV that cannot be computed counts as not being the key.
            return kcv && *kcv == *input.key.kcv;
        };
    auto formed = formThresholdKey(threshold, given, params->keyType, isKey);
    if (!formed) {
        // The share verdicts gathered so far are printed before the error, as they may show which
        // share is at fault.
        streams.lines.print(out);
        return fail(streams, formed.error());
    }
    for (const std::size_t custodian : formed->disagreeing) {
        out += std::string("  ") + componentLetter(custodian) + " Share: does not agree with the key of " +
               letters(formed->formedBy) + "\n";
        const std::string name(1, componentLetter(custodian));
        // Looks for the letter as a whole entry: alone, first, last or in the middle of the list.
        // A share whose own KCV already differed is thus not named twice.
        if (mismatched != name && !mismatched.starts_with(name + ", ") && !mismatched.ends_with(", " + name) &&
            mismatched.find(", " + name + ", ") == std::string::npos)
            mismatched += (mismatched.empty() ? "" : ", ") + name;
    }
    // The components of an XOR set come from any of their holders: the letters in order.
    if (threshold.scheme == Scheme::xorSets) std::sort(formed->formedBy.begin(), formed->formedBy.end());
    out += "Formed  : by " + letters(formed->formedBy) + "\n";
    for (const std::size_t custodian : formed->formedBy) record.threshold->formedBy += componentLetter(custodian);

    // Where the forms say odd parity, every XOR component has it (a parity bit changed on a
    // form is refused, as an HSM refuses it) and an HSM sets the key's, since an even number
    // of components XOR to even parity; a key formed from Shamir shares must have it.
    if (parityOf(settings.parity, input.parameters) == ParityRule::odd) {
        // Comes before the parity is set below, so that a byte with a changed parity bit is
        // reported and not quietly corrected.
        if (auto odd = checkOddParity(shares, formed->key); !odd) {
            streams.lines.print(out);
            return fail(streams, odd.error());
        }
        // Components 01 and 02 each have odd parity, but their XOR is 03, which has two bits set.
        // Setting it before checkValues means the check values are computed from the same bytes
        // that finishFormed receives.
        if (threshold.scheme == Scheme::xorSets) setOddParity(formed->key);
    }
    const auto keyKcv = checkValues(formed->key, *params, input.key);
    if (!keyKcv) return fail(streams, "the key: " + keyKcv.error());
    record.keyKcv = keyKcv->kcv;
    // Beside the ECB KCV the forms give, a KCV by CMAC says its method.
    const bool besideEcb = params->kcvMethod == KcvMethod::cmac && input.parameters.ecbKcv;
    out += "Key KCV : " + text::hexUpper(keyKcv->kcv) + (besideEcb ? " (CMAC)" : "");
    if (input.key.kcv)
        out += keyKcv->kcvVerdict == Verdict::match ? "  ok"
                                                    : "  MISMATCH (expected " + text::hexUpper(*input.key.kcv) + ")";
    out += "\n";
    // Kept as a flag and not added to the list at once, because the ECB KCV below may differ as
    // well.
    bool keyMismatch = keyKcv->kcvVerdict == Verdict::mismatch;
    // A second, separate check on the same key: the ECB KCV is computed and compared whatever
    // method the main KCV uses.
    if (input.parameters.ecbKcv) {
        const auto ecb = computeKcv(formed->key, params->keyType, KcvMethod::ecb);
        if (!ecb) return fail(streams, "the key: " + ecb.error());
        out += ecbKcvLine(*ecb, input.parameters.ecbKcv->value);
        keyMismatch = keyMismatch || *ecb != input.parameters.ecbKcv->value;
    }
    // One entry "key" stands for either or both of the key's KCVs.
    if (keyMismatch) mismatched += (mismatched.empty() ? "" : ", ") + std::string("key");
    if (auto fits = checkKey(destinations, formed->key); !fits) return fail(streams, fits.error());
    streams.lines.print(out);
    return finishFormed(settings, destinations, params->keyType, params->kcvMethod, formed->key, mismatched, streams);
}

// Compares each value with the KCV on its own form; no key is formed, so fewer than K shares will
// do.
int checkShareReceipt(const PipedInput& input, Streams streams) {
    const ThresholdInput& shares = *input.threshold;
    const auto params = kcvSpec(input.parameters);
    if (!params) return fail(streams, params.error());
    std::string out;
    std::string mismatched;
    for (const ThresholdValue& value : shares.values) {
        // Each value needs a KCV, and since the lines are held back until the loop ends, one
        // without it stops the check before any verdict is printed.
        if (!value.kcv) return fail(streams, "nothing to confirm: no KCV line for " + nameOf(shares.threshold, value));
        auto line = kcvLine(shares, value, *params, mismatched);
        if (!line) return fail(streams, line.error());
        out += *line;
    }
    streams.lines.print(out);
    // Comes after the printing, so the line of each mismatch, with the expected KCV, is out before
    // the closing error names them.
    if (!mismatched.empty()) return fail(streams, "check values do not match: " + mismatched);
    return tool::kExitSuccess;
}

}  // namespace keysplit::combine
