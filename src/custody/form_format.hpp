// The layout of keysplit's forms, defined once for the program that writes them and the one
// that reads them: the names of the "#" header lines, the column their values begin in, and
// the width of the labels before a part's, share's or check value's hex.
//
//   # Key type:    AES, 16 bytes          a header line: "# ", the name, ":", padded to
//   # KCV method:  CMAC                   column kHeaderWidth + 1, then the value
//     B Part: 0123 4567 ...               a value line: a label of kValueLabelWidth columns
//
// A "#" line whose name is none of these is the custodian's own (a name written in, a
// note): readers pass over it, in every kind of form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace keysplit::custody::form {

// The names of the header lines, in the order the forms give them.
inline constexpr std::string_view kKey = "Key";               // the label (-label)
inline constexpr std::string_view kComponent = "Component";   // "B of 3": component forms
inline constexpr std::string_view kScheme = "Scheme";         // "shamir, any 2 of 3": share forms
inline constexpr std::string_view kCustodian = "Custodian";   // "B, share x = 2": share forms
inline constexpr std::string_view kKeyType = "Key type";      // "AES, 16 bytes"
inline constexpr std::string_view kParity = "Parity";         // "odd"
inline constexpr std::string_view kKcvMethod = "KCV method";  // "ECB" or "CMAC"
inline constexpr std::string_view kShareKcv = "Share KCV";    // "SHA-256": how Shamir shares' KCVs are made
inline constexpr std::string_view kEcbKcv = "ECB KCV";        // the key's, beside a CMAC KCV
inline constexpr std::string_view kMacRange = "MAC range";
inline constexpr std::string_view kMacMode = "MAC mode";
inline constexpr std::string_view kMacIv = "MAC IV";
inline constexpr std::string_view kZeroSecret = "Zero secret";
inline constexpr std::string_view kCreated = "Created";
inline constexpr std::string_view kMadeBy = "Made by";

// "# Zero secret: ": the longest name's line, where every header value begins.
inline constexpr std::size_t kHeaderWidth = 15;

// "  B Part: ", "  1 KCV : ", "Key KCV : ": the label before a value's hex.
inline constexpr std::size_t kValueLabelWidth = 10;

// "# <name>:" padded with spaces to kHeaderWidth columns (one space at least), without the
// value or the end of the line.
inline std::string headerLabel(std::string_view name) {
    std::string label = "# " + std::string(name) + ":";
    label.append(label.size() < kHeaderWidth ? kHeaderWidth - label.size() : 1, ' ');
    return label;
}

// A whole header line: headerLabel(name), `value`, a line feed.
inline std::string headerLine(std::string_view name, std::string_view value) {
    return headerLabel(name) + std::string(value) + "\n";
}

// A header line read back: its name and its value, spaces and tabs around the value left out.
struct HeaderLine {
    std::string_view name;
    std::string_view value;
};

// The name and value of `line` ("# <name>: <value>", as headerLine writes it, whatever the
// padding), or nothing when `line` is no "#" line with a colon.
inline std::optional<HeaderLine> readHeaderLine(std::string_view line) {
    if (!line.starts_with("# ")) return std::nullopt;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t\r");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    value = value.substr(0, value.find_last_not_of(" \t\r") + 1);
    return HeaderLine{line.substr(2, colon - 2), value};
}

}  // namespace keysplit::custody::form
