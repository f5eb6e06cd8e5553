// Reading and checking keysplit's report, for the tests and the fuzz targets: the report's
// exact shape, the XOR of its parts, and each MAC against the cipher.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/cipher.hpp"

namespace keysplit_test {

using Bytes = std::vector<std::uint8_t>;

// Reads upper-case hexadecimal, two digits per byte, the only form the programs print.
inline std::optional<Bytes> fromUpperHex(std::string_view s) {
    if (s.size() % 2 != 0) return std::nullopt;
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes bytes;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        const int high = digit(s[i]);
        const int low = digit(s[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

// The lines of a text in which every line ends with a line feed; nullopt if the last does not.
inline std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// One labelled value of the report: "<label><upper-case hex>".
struct ReportLine {
    std::string label;
    Bytes value;
};

// A report as printed: an empty line, then for each part X in order "  X Part: " and
// "  X MAC : " (and, when asked for, "  X KCV : "), then "Key MAC : " (and "Key KCV : ").
// A report of KCVs only has no MAC lines at all; a report of parts written to forms has
// "  X Form: <path>" in place of each part line.
struct Report {
    std::vector<Bytes> parts;        // empty when the parts went into forms
    std::vector<std::string> forms;  // the path on each "  X Form: " line
    std::vector<Bytes> partMacs;     // each empty in a report without MAC lines
    std::vector<Bytes> partKcvs;     // empty unless the report has KCV lines
    Bytes keyMac;                    // empty in a report without MAC lines
    std::optional<Bytes> keyKcv;
};

// Parses `lines` as a whole report; returns the fault found, or the report.
inline std::expected<Report, std::string> parseReport(std::span<const std::string_view> lines) {
    Report r;
    if (lines.empty() || !lines[0].empty()) return std::unexpected(std::string("no empty first line"));
    std::size_t at = 1;
    const auto take = [&](std::string_view label) -> std::optional<Bytes> {
        if (at >= lines.size() || !lines[at].starts_with(label)) return std::nullopt;
        auto value = fromUpperHex(lines[at].substr(label.size()));
        if (value) ++at;
        return value;
    };
    const bool macs = lines.size() > 2 && lines[2].starts_with("  A MAC : ");
    const std::size_t kcvLine = macs ? 3 : 2;
    const bool kcv = lines.size() > kcvLine + 1 && lines[kcvLine].starts_with("  A KCV : ");
    const bool forms = lines.size() > 1 && lines[1].starts_with("  A Form: ");
    for (char letter = 'A'; at < lines.size() && lines[at].starts_with(std::string("  ") + letter); ++letter) {
        const std::string prefix = std::string("  ") + letter + " ";
        if (forms) {
            if (!lines[at].starts_with(prefix + "Form: ") || lines[at].size() == prefix.size() + 6)
                return std::unexpected("bad form line of part " + std::string(1, letter));
            r.forms.emplace_back(lines[at].substr(prefix.size() + 6));
            ++at;
        } else {
            auto part = take(prefix + "Part: ");
            if (!part) return std::unexpected("bad part line of part " + std::string(1, letter));
            r.parts.push_back(std::move(*part));
        }
        auto mac = macs ? take(prefix + "MAC : ") : std::optional<Bytes>(Bytes{});
        if (!mac) return std::unexpected("bad MAC line of part " + std::string(1, letter));
        r.partMacs.push_back(std::move(*mac));
        if (kcv) {
            auto check = take(prefix + "KCV : ");
            if (!check) return std::unexpected("bad KCV line of part " + std::string(1, letter));
            r.partKcvs.push_back(std::move(*check));
        }
    }
    auto keyMac = macs ? take("Key MAC : ") : std::optional<Bytes>(Bytes{});
    if (!keyMac) return std::unexpected(std::string("bad key MAC line"));
    r.keyMac = std::move(*keyMac);
    if (kcv) {
        r.keyKcv = take("Key KCV : ");
        if (!r.keyKcv) return std::unexpected(std::string("bad key KCV line"));
    }
    if (at != lines.size()) return std::unexpected(std::string("lines after the report"));
    return r;
}

// How the MACs of a run are made.
struct MacCipher {
    std::string keyType;    // "AES" or "DES"
    std::string blockMode;  // "ECB" or "CBC"
    bool zeroSecret = false;
    Bytes iv = {};
};

// Checks what holds for every report of a split of `key`: the parts are each as long as the
// key and XOR to it in the bits of `keyBits` (0xFE for odd-parity DES parts, whose bit 0 is
// a parity bit), and each MAC is bytes [macFrom, macFrom + MAC length) of its part (or of
// the key) encrypted by the cipher (a report of KCVs alone has no MACs, and the block mode
// and IV are not used). Returns the first fault found, or an empty text.
inline std::string checkSplit(const Report& r, std::span<const std::uint8_t> key, const MacCipher& c,
                              std::size_t macFrom, std::uint8_t keyBits = 0xFF) {
    const std::size_t macLength = r.keyMac.size();
    const auto macOf = [&](std::span<const std::uint8_t> data, const Bytes& mac) -> std::string {
        if (mac.size() != macLength) return "MACs of different lengths";
        if (macLength == 0) return {};  // a report of KCVs alone: no MAC, nothing encrypted
        const auto encrypted = keysplit::encryptBytesWithBlockAndMode(c.zeroSecret, data, c.iv, c.keyType, c.blockMode);
        if (!encrypted) return "the cipher refuses a reported array: " + encrypted.error();
        if (encrypted->size() < macFrom + macLength) return "MAC beyond the encrypted output";
        if (!std::equal(mac.begin(), mac.end(), encrypted->begin() + static_cast<std::ptrdiff_t>(macFrom)))
            return "a MAC is not the selected bytes of its encrypted array";
        return {};
    };
    if (r.parts.size() < 2) return "fewer than two parts";
    Bytes xored(key.size());
    for (std::size_t i = 0; i < r.parts.size(); ++i) {
        if (r.parts[i].size() != key.size())
            return "part " + std::string(1, static_cast<char>('A' + i)) + " is not as long as the key";
        for (std::size_t j = 0; j < key.size(); ++j) xored[j] ^= r.parts[i][j];
        if (auto fault = macOf(r.parts[i], r.partMacs[i]); !fault.empty())
            return "part " + std::string(1, static_cast<char>('A' + i)) + ": " + fault;
    }
    for (std::size_t j = 0; j < key.size(); ++j)
        if (((xored[j] ^ key[j]) & keyBits) != 0) return "the parts do not XOR to the key";
    if (auto fault = macOf(key, r.keyMac); !fault.empty()) return "key: " + fault;
    return {};
}

}  // namespace keysplit_test
