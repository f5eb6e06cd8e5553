/*
 * Builds, in memory, the text form each custodian of a split key receives, and the names of the
 * files. buildForms writes the shared header from FormHeader, then the custodian's own values from
 * SplitCodes, then the lines to sign; the put helpers append to one FormText a form. formNames and
 * buildForms go through the same letters in the same order, so an index means the same custodian
 * in both. buildForms does not check the label: refuseLabel has to be asked beforehand.
 */
#include "forms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "custody/form_format.hpp"
#include "text/hex.hpp"
#include "text/utc_time.hpp"
#include "text_buffers.hpp"

namespace keysplit::split {
namespace {

// The length of this string is also the limit on forms: formNames and buildForms both cut the
// number of parts to it.
constexpr std::string_view kLetters = "ABC";
using custody::form::headerLabel;
using custody::form::headerLine;
namespace form = custody::form;
// Must stay equal to the width of the part's label and of the blank indent in putPartLines, or
// continued lines lose their alignment.
constexpr std::size_t kLabelWidth = form::kValueLabelWidth;  // "  B Part: "
constexpr std::size_t kColumns = 80;
constexpr std::size_t kGroupDigits = 4;

std::string_view methodName(KcvMethod method) {
    return method == KcvMethod::ecb ? "ECB" : "CMAC";
}

// "0123 4567 89AB ...", in lines of equal numbers of groups that fit after the label.
void putPartLines(FormText& form, std::string_view label, std::span<const std::uint8_t> part) {
    std::array<char, 2 * 64> digits{};  // the longest key the split takes is 64 bytes
    const std::size_t count = std::min(2 * part.size(), digits.size());
    text::encodeHexUpper(part.first(count / 2), digits.data());
    const std::size_t groups = (count + kGroupDigits - 1) / kGroupDigits;
    // The last group on a line needs no space after it, hence the + 1: (80 - 10 + 1) / 5 gives 14
    // groups.
    const std::size_t perLineMax = (kColumns - kLabelWidth + 1) / (kGroupDigits + 1);
    const std::size_t lines = (groups + perLineMax - 1) / perLineMax;
    // Spreads the groups evenly: a 32-byte part has 16 groups, which need two lines and so go 8
    // and 8, not 14 and 2. An empty part has no lines; the loop does not run, so the 0 is never a
    // divisor.
    const std::size_t perLine = lines == 0 ? 0 : (groups + lines - 1) / lines;
    for (std::size_t g = 0; g < groups; ++g) {
        if (g % perLine == 0) form.put(g == 0 ? label : std::string_view("          "));
        const std::size_t from = g * kGroupDigits;
        form.put(std::string_view(digits.data() + from, std::min(kGroupDigits, count - from)));
        form.put(g + 1 == groups || (g + 1) % perLine == 0 ? "\n" : " ");
    }
    // The digits are the part in clear, so they must not stay behind on the stack.
    secureWipe(digits.data(), digits.size());
}

// For short values that fit one line; bytes beyond the 64th would be left out.
void putHexLine(FormText& form, std::string_view label, std::span<const std::uint8_t> bytes) {
    std::array<char, 2 * 64> digits{};
    const std::size_t count = std::min(2 * bytes.size(), digits.size());
    text::encodeHexUpper(bytes.first(count / 2), digits.data());
    form.put(label);
    form.put(std::string_view(digits.data(), count));
    form.put("\n");
    secureWipe(digits.data(), digits.size());
}

// The MAC's parameters, one a line, each named as a person reads it; the IV (not secret) in
// hex.
void putMacLines(FormText& form, KeyType keyType, const FormMac& mac) {
    form.put(headerLine(form::kMacRange, mac.outputRange));
    form.put(headerLine(form::kMacMode, mac.blockMode == BlockMode::ecb ? "ECB" : "CBC"));
    if (mac.blockMode == BlockMode::cbc) {
        const std::array<std::uint8_t, 16> zeroBlock{};
        // An empty IV stands for zeros and is written out at the cipher's block size, 16 bytes for
        // AES and 8 for DES, so the form shows the IV in full.
        const std::span<const std::uint8_t> iv =
            mac.iv.empty() ? std::span(zeroBlock).first(keyType == KeyType::aes ? 16 : 8) : mac.iv;
        putHexLine(form, headerLabel(form::kMacIv), iv);
    }
    form.put(headerLine(form::kZeroSecret, mac.zeroSecret ? "yes" : "no"));
}

}  // namespace

// The label fills one header line, so a line break inside it would split that line. Returns the
// error text, or nothing if the label will do.
std::optional<std::string> refuseLabel(std::string_view label) {
    for (std::size_t i = 0; i < label.size(); ++i) {
        const auto c = static_cast<unsigned char>(label[i]);
        // C2 80 to C2 9F are the control characters U+0080 to U+009F in UTF-8; C2 A0, the no-break
        // space, passes.
        const bool c1 = c == 0xC2 && i + 1 < label.size() && static_cast<unsigned char>(label[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(label[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1)
            return "label (-label) holds a control character at byte " + std::to_string(i + 1);
    }
    if (label.size() > kMaxLabelBytes)
        return "label (-label) is longer than " + std::to_string(kMaxLabelBytes) + " bytes";
    return std::nullopt;
}

std::vector<std::string> formNames(std::int64_t parts, std::string_view sealed) {
    // Negative counts are caught before the cast, which would turn -1 into a huge number and so
    // into three names. With 2 parts and "B" sealed the names are A.txt and B.txt.asc.
    const std::size_t count = parts < 0 ? 0 : std::min(static_cast<std::size_t>(parts), kLetters.size());
    std::vector<std::string> names;
    for (const char letter : kLetters.substr(0, count))
        names.push_back(std::string(1, letter) + (sealed.find(letter) == std::string_view::npos ? ".txt" : ".txt.asc"));
    return names;
}

std::vector<custody::FormFile> buildForms(const SplitCodes& codes, const FormHeader& header) {
    const std::size_t parts = std::min(codes.partCount(), kLetters.size());
    const std::string count = std::to_string(parts);
    const std::string created = utcTimestamp(header.created);
    std::vector<custody::FormFile> forms;
    forms.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        const char letter = kLetters[i];
        FormText form(2048 + header.keyBlock.size());
        form.put("# keysplit key component form: for its custodian's eyes only\n#\n");
        if (!header.label.empty()) form.put(headerLine(form::kKey, header.label));
        form.put(headerLine(form::kComponent, std::string(1, letter) + " of " + count));
        form.put(headerLine(form::kKeyType, std::string(keyTypeName(header.keyType)) + ", " +
                                                std::to_string(header.keyLength) + " bytes"));
        // Goes in unchanged, so it must bring its own line ends.
        form.put(header.keyBlock);
        if (header.oddParity) form.put(headerLine(form::kParity, "odd"));
        form.put(headerLine(form::kKcvMethod, methodName(header.kcvMethod)));
        if (header.ecbKcv) putHexLine(form, headerLabel(form::kEcbKcv), *header.ecbKcv);
        if (header.mac) putMacLines(form, header.keyType, *header.mac);
        form.put(headerLine(form::kCreated, created));
        form.put(headerLine(form::kMadeBy, header.tool));
        form.put("#\n");

        // Ended by a null byte because it is made into a string: for B, "  B " and "Part: " give
        // the ten columns of kLabelWidth.
        const char prefix[] = {' ', ' ', letter, ' ', '\0'};
        putPartLines(form, std::string(prefix) + "Part: ", codes.part(i));
        if (codes.hasMacs()) putHexLine(form, std::string(prefix) + "MAC : ", codes.partMac(i));
        // There may be fewer KCVs than parts; a form without one just lacks the line.
        if (i < codes.partKcvs().size()) putHexLine(form, std::string(prefix) + "KCV : ", codes.partKcvs()[i]);
        // The key's MAC under a zero key would tell every custodian something of the key.
        if (codes.hasMacs() && header.mac && !header.mac->zeroSecret) putHexLine(form, "Key MAC : ", codes.keyMac());
        if (codes.keyKcv()) putHexLine(form, "Key KCV : ", *codes.keyKcv());

        form.put("#\n");
        form.put("# Received by the custodian of component ");
        form.put(std::string_view(&letter, 1));
        form.put(":\n#\n");
        form.put("# Name:      ____________________________________________\n#\n");
        form.put("# Signature: ____________________________________________\n#\n");
        form.put("# Date:      ____________________________________________\n");
        // The text is in clear here, so the name is the plain one even where formNames gives
        // .txt.asc.
        forms.push_back({std::string(1, letter) + ".txt", form.take()});
    }
    return forms;
}

}  // namespace keysplit::split
