#include "report.hpp"

#include <algorithm>
#include <string_view>

#include "text/hex.hpp"

namespace keysplit::split {
namespace {

constexpr std::string_view kLetters = "ABC";
constexpr std::size_t kLabelWidth = 10;  // "  A Part: ", "  A MAC : ", "Key MAC : ", "  A KCV : "

char* put(char* out, std::string_view s) {
    return std::copy(s.begin(), s.end(), out);
}

}  // namespace

SecretBytes formatReport(const PartCodes& codes) {
    const std::size_t parts = std::min(codes.parts.size(), kLetters.size());
    std::size_t size = 1 + kLabelWidth + 2 * codes.keyMac.size() + 1;
    for (std::size_t i = 0; i < parts; ++i)
        size += 2 * (kLabelWidth + 1) + 2 * (codes.parts[i].size() + codes.partMacs[i].size());
    const bool kcv = codes.keyKcv.has_value() && codes.partKcvs.size() >= parts;
    if (kcv) size += (parts + 1) * (kLabelWidth + 2 * kKcvLength + 1);

    SecretBytes report(size);  // sized once: growing would leave copies behind
    char* out = reinterpret_cast<char*>(report.data());
    out = put(out, "\n");
    for (std::size_t i = 0; i < parts; ++i) {
        const char letter[] = {' ', ' ', kLetters[i], ' ', '\0'};
        out = put(out, letter);
        out = put(out, "Part: ");
        out = text::encodeHexUpper(codes.parts[i], out);
        out = put(out, "\n");
        out = put(out, letter);
        out = put(out, "MAC : ");
        out = text::encodeHexUpper(codes.partMacs[i], out);
        out = put(out, "\n");
        if (kcv) {
            out = put(out, letter);
            out = put(out, "KCV : ");
            out = text::encodeHexUpper(codes.partKcvs[i], out);
            out = put(out, "\n");
        }
    }
    out = put(out, "Key MAC : ");
    out = text::encodeHexUpper(codes.keyMac, out);
    out = put(out, "\n");
    if (kcv) {
        out = put(out, "Key KCV : ");
        out = text::encodeHexUpper(*codes.keyKcv, out);
        put(out, "\n");
    }
    return report;
}

}  // namespace keysplit::split
