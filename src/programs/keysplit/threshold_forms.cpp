/*
 * Turns a finished threshold split into plain text forms, one for each custodian, built in memory
 * and handed back for the caller to write. One loop over the custodians fills a FormText with the
 * header lines, then the share or the components with their check values, then the key's check
 * value and the receipt lines. The helpers before it only format: grouped hex, check value lines,
 * number columns and lists. The order of `codes.kcvs` differs between the two schemes, and each
 * branch of the loop indexes it in its own way.
 */
#include "threshold_forms.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "custody/form_format.hpp"
#include "keysplit/combine.hpp"
#include "text/hex.hpp"
#include "text_buffers.hpp"

namespace keysplit::split {
namespace {

using custody::form::headerLabel;
using custody::form::headerLine;
namespace form = custody::form;
constexpr std::size_t kColumns = 80;
constexpr std::size_t kGroupDigits = 4;

// "0123 4567 89AB ...", in lines of equal numbers of groups that fit after the label; the
// lines after the first indented to the label's width.
void putGroupedLines(FormText& form, std::string_view label, std::span<const std::uint8_t> value) {
    std::array<char, 2 * 32> digits{};  // the longest key is 32 bytes
    const std::size_t count = std::min(2 * value.size(), digits.size());
    text::encodeHexUpper(value.first(count / 2), digits.data());
    const std::size_t groups = (count + kGroupDigits - 1) / kGroupDigits;
    // A line of n groups takes 5n - 1 columns, as no space follows its last group, hence the + 1.
    // After the 11 characters of "  B Share: " that gives 70 / 5 = 14 groups, and 11 + 69 is
    // exactly 80.
    const std::size_t perLineMax = (kColumns - label.size() + 1) / (kGroupDigits + 1);
    const std::size_t lines = (groups + perLineMax - 1) / perLineMax;
    // Spreads the groups over the lines instead of filling the first: a 32-byte value has 16
    // groups, needs 2 lines and prints as 8 and 8, not 14 and 2. An empty value needs 0 lines; the
    // 1 avoids a division by zero, and the loop then puts nothing, not even a line end.
    const std::size_t perLine = lines == 0 ? 1 : (groups + lines - 1) / lines;
    const std::string indent(label.size(), ' ');
    for (std::size_t g = 0; g < groups; ++g) {
        if (g % perLine == 0) form.put(g == 0 ? label : std::string_view(indent));
        const std::size_t from = g * kGroupDigits;
        form.put(std::string_view(digits.data() + from, std::min(kGroupDigits, count - from)));
        form.put(g + 1 == groups || (g + 1) % perLine == 0 ? "\n" : " ");
    }
    // The buffer held the share in readable digits, which would otherwise stay on the stack after
    // the return.
    secureWipe(digits.data(), digits.size());
}

void putKcvLine(FormText& form, std::string_view label, const Kcv& kcv) {
    std::array<char, 2 * kKcvLength> digits{};
    text::encodeHexUpper(kcv, digits.data());
    form.put(label);
    form.put(std::string_view(digits.data(), digits.size()));
    form.put("\n");
}

// Pads to three columns and adds a space: 7 gives "  7 ", 12 gives " 12 ". That is as wide as "  B
// ", so both schemes' lines align.
std::string numberLabel(std::size_t number) {
    const std::string digits = std::to_string(number);
    return std::string(digits.size() < 3 ? 3 - digits.size() : 0, ' ') + digits + " ";
}

// "A, B, C".
std::string everybody(std::size_t n) {
    std::string out;
    for (std::size_t c = 0; c < n; ++c) out += (c == 0 ? "" : ", ") + std::string(1, componentLetter(c));
    return out;
}

// "1 and 3", "1, 2 and 4".
std::string numbers(const CustodianShare& custodian) {
    std::string out;
    for (std::size_t i = 0; i < custodian.values.size(); ++i) {
        if (i > 0) out += i + 1 == custodian.values.size() ? " and " : ", ";
        out += std::to_string(custodian.values[i].number);
    }
    return out;
}

}  // namespace

// Under Shamir each custodian must hold a value, since `front()` is read, and `kcvs` runs in the
// order of the custodians. Under XOR `kcvs` and `holders` run in the order of the component
// numbers, which start at 1.
std::vector<custody::FormFile> buildThresholdForms(const ThresholdCodes& codes, const FormHeader& header) {
    const bool shamir = codes.threshold.scheme == Scheme::shamir;
    const std::string created = utcTimestamp(header.created);
    const std::string scheme = schemeLine(codes.threshold);
    std::vector<custody::FormFile> forms;
    forms.reserve(codes.custodians.size());
    for (const CustodianShare& custodian : codes.custodians) {
        const std::string letter(1, componentLetter(custodian.custodian));
        FormText form(4096 + header.keyBlock.size());
        form.put("# keysplit key share form: for its custodian's eyes only\n#\n");
        if (!header.label.empty()) form.put(headerLine(form::kKey, header.label));
        form.put(headerLine(form::kScheme, scheme));
        form.put(headerLine(form::kCustodian,
                            letter + (shamir ? ", share x = " + std::to_string(custodian.values.front().number)
                                             : (custodian.values.size() == 1 ? ", component " : ", components ") +
                                                   numbers(custodian))));
        form.put(headerLine(form::kKeyType, std::string(keyTypeName(codes.keyType)) + ", " +
                                                std::to_string(header.keyLength) + " bytes"));
        // Put as it stands, so the text must bring its own "# " prefixes and line ends; an empty
        // one adds nothing.
        form.put(header.keyBlock);
        if (header.oddParity) form.put(headerLine(form::kParity, "odd"));
        form.put(headerLine(form::kKcvMethod, codes.method == KcvMethod::ecb ? "ECB" : "CMAC"));
        // Tells the reader that the KCV method line does not cover the shares' own check values.
        if (shamir && codes.shareKcv == ShareKcv::sha256) form.put(headerLine(form::kShareKcv, kShareKcvSha256));
        if (header.ecbKcv) putKcvLine(form, headerLabel(form::kEcbKcv), *header.ecbKcv);
        form.put(headerLine(form::kCreated, created));
        form.put(headerLine(form::kMadeBy, header.tool));
        form.put("#\n");
        form.put("# Any " + std::to_string(codes.threshold.k) + " of the custodians " + everybody(codes.threshold.n) +
                 " form the key;\n");
        if (shamir) {
            // The share's digits are typed into xxd rather than echoed: a command line would
            // keep them in the shell's history.
            char file[16];
            // gfcombine takes a share's number from the three digits that end its file name, so x
            // = 2 must be in NAME.002. Even a ten-digit number fits the buffer: 5 + 10 and the
            // terminator make 16.
            std::snprintf(file, sizeof file, "NAME.%03u", static_cast<unsigned>(custodian.values.front().number));
            form.put("# this is " + letter + "'s share. gfcombine forms the key too, from the shares'\n");
            form.put("# bytes in files NAME.001 (A), NAME.002 (B), ...: for this share run\n");
            form.put("#   xxd -r -p > " + std::string(file) + "\n");
            form.put("# type the Share digits and Ctrl-D; then  gfcombine -o KEY NAME.*\n#\n");
            putGroupedLines(form, "  " + letter + " Share: ", custodian.values.front().value);
            putKcvLine(form, "  " + letter + " KCV : ", codes.kcvs[custodian.custodian]);
        } else {
            form.put("# these are " + letter + "'s components, each held by others too.\n#\n");
            for (const ShareValue& value : custodian.values) {
                const std::string label = numberLabel(value.number);
                putGroupedLines(form, label + "Part: ", value.value);
                form.put(label + "Held: " + holderList(codes.holders[value.number - 1]) + "\n");
                // Indexed by component, not by custodian: each holder of component 3 gets
                // `kcvs[2]` on the form.
                putKcvLine(form, label + "KCV : ", codes.kcvs[value.number - 1]);
            }
        }
        putKcvLine(form, "Key KCV : ", codes.keyKcv);
        form.put("#\n# Received by custodian " + letter + ":\n#\n");
        form.put("# Name:      ____________________________________________\n#\n");
        form.put("# Signature: ____________________________________________\n#\n");
        form.put("# Date:      ____________________________________________\n");
        // The name must agree with custodianFormNames, which adds ".asc" for sealed forms.
        forms.push_back({letter + ".txt", form.take()});
    }
    return forms;
}

}  // namespace keysplit::split
