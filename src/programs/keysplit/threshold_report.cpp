/*
 * Words the report of a threshold split and the phrases it shares with the forms: the scheme line
 * and the lists of holders. formatThresholdReport hands emit to measuredText, which supplies the
 * sink that takes the text. Whether paths of forms are given decides if secret values appear in
 * the report or only the places where they were written.
 */
#include <algorithm>

#include "keysplit/combine.hpp"
#include "text/hex.hpp"
#include "text_buffers.hpp"
#include "threshold_codes.hpp"

namespace keysplit::split {
namespace {

// "  1 " or " 12 ": a component's number in the four columns a letter's label takes.
std::string numberLabel(std::size_t number) {
    const std::string digits = std::to_string(number);
    return std::string(digits.size() < 3 ? 3 - digits.size() : 0, ' ') + digits + " ";
}

// The bytes go to the sink as they are, so no buffer of digits is left here to wipe.
template <class Sink>
void line(Sink& sink, std::string_view label, std::span<const std::uint8_t> hex) {
    sink.put(label);
    sink.hex(hex);
    sink.put("\n");
}

template <class Sink>
void emit(const ThresholdCodes& codes, std::span<const std::string> formPaths, Sink& sink) {
    sink.put("\nScheme  : ");
    sink.put(schemeLine(codes.threshold));
    sink.put("\n");
    if (codes.shareKcv == ShareKcv::sha256) {
        sink.put("Shares  : KCV by ");
        sink.put(kShareKcvSha256);
        sink.put("\n");
    }
    const bool shamir = codes.threshold.scheme == Scheme::shamir;
    for (std::size_t c = 0; c < codes.custodians.size(); ++c) {
        const std::string letter = std::string("  ") + componentLetter(c) + " ";
        // A path takes the place of the share, so `formPaths` must be empty or name a form for
        // every custodian: a Shamir share without a path is printed.
        if (c < formPaths.size()) {
            sink.put(letter + "Form: ");
            sink.put(formPaths[c]);
            sink.put("\n");
        } else if (shamir) {
            line(sink, letter + "Share: ", codes.custodians[c].values.front().value);
        }
        if (shamir) line(sink, letter + "KCV : ", codes.kcvs[c]);
    }
    // A component has several holders, so components are listed once each by number instead of
    // under each custodian.
    if (!shamir) {
        for (std::size_t j = 0; j < codes.holders.size(); ++j) {
            const std::string label = numberLabel(j + 1);
            if (formPaths.empty()) line(sink, label + "Part: ", codes.component(j + 1));
            sink.put(label + "Held: " + holderList(codes.holders[j]) + "\n");
            line(sink, label + "KCV : ", codes.kcvs[j]);
        }
    }
    line(sink, "Key KCV : ", codes.keyKcv);
    sink.put(checkedLine(codes));
}

}  // namespace

// Numbers start at 1. The first holder's copy is returned by reference, so it lives only as long
// as these codes; an unknown number gives an empty value, static so that the reference stays
// valid.
const SecretBytes& ThresholdCodes::component(std::size_t number) const {
    for (const CustodianShare& custodian : custodians)
        for (const ShareValue& value : custodian.values)
            if (value.number == number) return value.value;
    static const SecretBytes none;
    return none;
}

std::string schemeLine(const Threshold& threshold) {
    return std::string(schemeName(threshold.scheme)) + ", any " + std::to_string(threshold.k) + " of " +
           std::to_string(threshold.n);
}

// Bit c stands for custodian c, counted from 0: mask 6 (binary 110) gives "B, C".
std::string holderList(std::uint16_t mask) {
    std::string out;
    for (std::size_t c = 0; c < kMaxCustodians; ++c)
        if (((static_cast<unsigned>(mask) >> c) & 1u) != 0)
            out += (out.empty() ? "" : ", ") + std::string(1, componentLetter(c));
    return out;
}

std::string checkedLine(const ThresholdCodes& codes) {
    return "Checked : every " + std::to_string(codes.threshold.k) + " of " + std::to_string(codes.threshold.n) +
           " form the key (" + std::to_string(codes.checkedSets) + (codes.checkedSets == 1 ? " set)\n" : " sets)\n");
}

SecretBytes formatThresholdReport(const ThresholdCodes& codes, std::span<const std::string> formPaths) {
    return measuredText([&](auto& sink) { emit(codes, formPaths, sink); });
}

}  // namespace keysplit::split
