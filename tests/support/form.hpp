// Reading a component form as a custodian's tools would: "#" lines, the component's report
// lines with the hex in groups of four digits (a long component continued on the next line
// at the same column), and the key's MAC (when there are MACs) and KCV lines.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/report.hpp"

namespace keysplit_test {

struct Form {
    std::vector<std::string> header;   // the "#" lines before the component
    std::vector<std::string> trailer;  // the "#" lines after it
    char letter = 0;
    Bytes part;
    Bytes mac;  // empty without a MAC line
    Bytes kcv;
    Bytes keyMac;  // empty without a key MAC line
    Bytes keyKcv;
    std::size_t widest = 0;  // the longest line, in bytes
};

// Parses a whole form; returns the first fault found, or the form.
inline std::expected<Form, std::string> parseForm(std::string_view text) {
    const auto lines = linesOf(text);
    if (!lines || lines->empty()) return std::unexpected(std::string("no lines, or no line feed at the end"));
    Form f;
    std::size_t at = 0;
    for (const auto line : *lines) f.widest = std::max(f.widest, line.size());
    while (at < lines->size() && (*lines)[at].starts_with("#")) f.header.emplace_back((*lines)[at++]);
    if (at == lines->size() || (*lines)[at].size() < 10 || !(*lines)[at].starts_with("  ") ||
        (*lines)[at].substr(3, 7) != " Part: ")
        return std::unexpected(std::string("no part line after the header"));
    f.letter = (*lines)[at][2];
    const std::string prefix = std::string("  ") + f.letter + " ";
    // The part: groups of four digits separated by single spaces, over one or more lines.
    std::string digits;
    for (bool first = true; at < lines->size() && ((*lines)[at].starts_with(prefix + "Part: ") ||
                                                   (!first && (*lines)[at].starts_with("          ")));
         first = false) {
        std::string_view groups = (*lines)[at++].substr(10);
        while (!groups.empty()) {
            const auto space = groups.find(' ');
            const auto group = groups.substr(0, space);
            if (group.size() != 4 && space != std::string_view::npos) return std::unexpected(std::string("bad group"));
            digits += group;
            groups = space == std::string_view::npos ? std::string_view() : groups.substr(space + 1);
            if (space != std::string_view::npos && groups.empty())
                return std::unexpected(std::string("trailing space"));
        }
    }
    const auto part = fromUpperHex(digits);
    if (!part || part->empty()) return std::unexpected(std::string("the part is not hex"));
    f.part = *part;
    const auto take = [&](std::string_view label, Bytes& into, bool optional) -> bool {
        if (at < lines->size() && (*lines)[at].starts_with(label)) {
            auto value = fromUpperHex((*lines)[at].substr(label.size()));
            if (!value || value->empty()) return false;
            into = std::move(*value);
            ++at;
            return true;
        }
        return optional;
    };
    if (!take(prefix + "MAC : ", f.mac, true)) return std::unexpected(std::string("bad MAC line"));
    if (!take(prefix + "KCV : ", f.kcv, false)) return std::unexpected(std::string("bad or missing KCV line"));
    if (!take("Key MAC : ", f.keyMac, true)) return std::unexpected(std::string("bad key MAC line"));
    if (!take("Key KCV : ", f.keyKcv, false)) return std::unexpected(std::string("bad or missing key KCV line"));
    while (at < lines->size() && (*lines)[at].starts_with("#")) f.trailer.emplace_back((*lines)[at++]);
    if (at != lines->size()) return std::unexpected("unexpected line: " + std::string((*lines)[at]));
    if (f.trailer.empty()) return std::unexpected(std::string("no closing lines"));
    return f;
}

}  // namespace keysplit_test
