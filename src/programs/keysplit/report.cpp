/*
 * Lays out a split's report through one template, which runs twice over the same codes: first into
 * a sink that counts bytes, then into one that writes them. Both passes must put identical text,
 * because the buffer is sized by the first and the second checks no bounds.
 */
#include "report.hpp"

#include <algorithm>
#include <string_view>

#include "text/hex.hpp"
#include "text_buffers.hpp"

namespace keysplit::split {
namespace {

constexpr std::string_view kLetters = "ABC";

// Every label is ten characters wide: "  A Part: ", "  A Form: ", "  A MAC : ", "Key KCV : ".
template <class Sink>
void emit(const SplitCodes& codes, std::span<const std::string> formPaths, Sink& sink) {
    const std::size_t parts = std::min(codes.partCount(), kLetters.size());
    const bool macs = codes.hasMacs();
    // Holds only if each printed part has its KCV, which keeps the index into partKcvs() in range.
    const bool kcv = codes.keyKcv().has_value() && codes.partKcvs().size() >= parts;
    sink.put("\n");
    for (std::size_t i = 0; i < parts; ++i) {
        // The closing '\0' ends the string when put() takes it as a string_view.
        const char letter[] = {' ', ' ', kLetters[i], ' ', '\0'};
        sink.put(letter);
        if (i < formPaths.size()) {
            sink.put("Form: ");
            sink.put(formPaths[i]);
        } else {
            sink.put("Part: ");
            // A 16-byte part's line takes 4 + 6 + 32 + 1 = 43 bytes.
            sink.hex(codes.part(i));
        }
        sink.put("\n");
        if (macs) {
            sink.put(letter);
            sink.put("MAC : ");
            sink.hex(codes.partMac(i));
            sink.put("\n");
        }
        if (kcv) {
            sink.put(letter);
            sink.put("KCV : ");
            sink.hex(codes.partKcvs()[i]);
            sink.put("\n");
        }
    }
    if (macs) {
        sink.put("Key MAC : ");
        sink.hex(codes.keyMac());
        sink.put("\n");
    }
    if (kcv) {
        sink.put("Key KCV : ");
        sink.hex(*codes.keyKcv());
        sink.put("\n");
    }
}

}  // namespace

SecretBytes formatReport(const SplitCodes& codes, std::span<const std::string> formPaths) {
    return measuredText([&](auto& sink) { emit(codes, formPaths, sink); });
}

SecretBytes formatReport(const SplitCodes& codes) {
    // With no paths, each part is printed in hexadecimal.
    return formatReport(codes, {});
}

}  // namespace keysplit::split
