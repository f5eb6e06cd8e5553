/*
 * Builds the text of the check-value lines and hands it back; nothing here prints it or computes a
 * check value. Verdicts arrive already decided in CheckedValues, except in ecbKcvLine, which
 * compares its two values itself. For the report and receipt lines, label supplies the start and
 * verdict the usual ending, so their layouts agree, while terminalLines words its own. The results
 * are ordinary strings, apart from keyLine's, which carries the key.
 */
#include "report.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "text/hex.hpp"

namespace keysplit::combine {
namespace {

std::string label(std::optional<std::size_t> index, std::string_view what) {
    // With a three-letter `what`, both forms come to ten characters: "Key KCV : " and, for index
    // 0, "  A KCV : ".
    if (!index) return "Key " + std::string(what) + " : ";
    return std::string("  ") + componentLetter(*index) + " " + std::string(what) + " : ";
}

// `expected` is read only on a mismatch; an unchecked value adds nothing to its line.
std::string verdict(Verdict v, std::span<const std::uint8_t> expected) {
    switch (v) {
        case Verdict::unchecked:
            return {};
        case Verdict::match:
            return "  ok";
        case Verdict::mismatch:
            return "  MISMATCH (expected " + text::hexUpper(expected) + ")";
    }
    return {};
}

// In the place of a MAC that is not shown.
std::string hiddenMac(std::optional<std::size_t> index) {
    return "not shown (under a zero key it gives " + componentName(index) + " away)";
}

}  // namespace

std::string checkLines(std::optional<std::size_t> index, const CheckedValues& checked, const ExpectedValues& expected,
                       MacShown macShown, std::string_view kcvMethod) {
    std::string out;
    if (checked.mac && macShown == MacShown::no) {
        out += label(index, "MAC");
        // verdict is not used for a hidden MAC, because its mismatch text would print the expected
        // MAC in hex.
        if (!expected.mac)
            out += hiddenMac(index);
        else
            out += checked.macVerdict == Verdict::match ? "ok" : "MISMATCH";
        out += '\n';
    } else if (checked.mac) {
        out += label(index, "MAC") + text::hexUpper(*checked.mac);
        if (expected.mac) out += verdict(checked.macVerdict, *expected.mac);
        out += '\n';
    }
    out += label(index, "KCV") + text::hexUpper(checked.kcv);
    if (!kcvMethod.empty()) out += " (" + std::string(kcvMethod) + ")";
    if (expected.kcv) out += verdict(checked.kcvVerdict, *expected.kcv);
    out += '\n';
    return out;
}

std::string ecbKcvLine(const Kcv& kcv, const Kcv& expected) {
    return label(std::nullopt, "KCV") + text::hexUpper(kcv) + " (ECB)" +
           verdict(kcv == expected ? Verdict::match : Verdict::mismatch, expected) + "\n";
}

std::string receiptLines(std::size_t index, const CheckedValues& checked, const ExpectedValues& expected,
                         bool macShown) {
    std::string out;
    // An expected MAC with none computed gets no line, so the result is empty when no KCV is
    // expected either.
    if (expected.mac && checked.mac) {
        if (macShown)
            out +=
                label(index, "MAC") + text::hexUpper(*checked.mac) + verdict(checked.macVerdict, *expected.mac) + "\n";
        else
            out += label(index, "MAC") + (checked.macVerdict == Verdict::match ? "ok" : "MISMATCH") + "\n";
    }
    if (expected.kcv)
        out += label(index, "KCV") + text::hexUpper(checked.kcv) + verdict(checked.kcvVerdict, *expected.kcv) + "\n";
    return out;
}

SecretBytes keyLine(const SecretBytes& key) {
    constexpr std::string_view kLabel = "Key     : ";
    // A 16-byte key takes 10 + 32 + 1 = 43 bytes: label, two digits per byte, line feed. The
    // writes below go through a bare pointer with no bounds check, so this sum must change with
    // them.
    SecretBytes line(kLabel.size() + 2 * key.size() + 1);  // sized once: growing would leave copies behind
    char* out = reinterpret_cast<char*>(line.data());
    out = std::copy(kLabel.begin(), kLabel.end(), out);
    out = text::encodeHexUpper(key, out);
    *out = '\n';
    return line;
}

std::string terminalLines(std::optional<std::size_t> index, const CheckedValues& checked, MacShown macShown) {
    std::string out;
    if (checked.mac)
        out += "MAC of " + componentName(index) + ": " +
               (macShown == MacShown::yes ? text::hexUpper(*checked.mac) : hiddenMac(index)) + "\n";
    out += "KCV of " + componentName(index) + ": " + text::hexUpper(checked.kcv) + "\n";
    return out;
}

}  // namespace keysplit::combine
