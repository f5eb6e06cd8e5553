// Threshold shares as keysplit writes them, in its report or on its forms, read line by line
// beside the components of an ordinary split:
//   Scheme  : shamir, any 3 of 5          (report)   # Scheme:      shamir, any 3 of 5  (form)
//   # Custodian:   B, components 1 and 3  (an XOR-set form: whose components follow; a
//                                          Custodian line of other text is passed over)
//   "  B Share: <hex>", "  B KCV : <hex>"                                 (Shamir)
//   "  1 Part: <hex>", "  1 Held: B, C", "  1 KCV : <hex>"                (XOR sets)
//   "Checked : every 3 of 5 form the key (10 sets)"  (the report's last line, passed over)
//   "# Share KCV:   SHA-256" (form), "Shares  : KCV by SHA-256" (report): how the shares'
//   KCVs were made (ShareKcv); without either line, as 1.2 and earlier made them
// A value too long for a form's line goes on in the next, indented to its digits.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"
#include "keysplit/threshold.hpp"

namespace keysplit::combine {

// One share or XOR component read, with the KCV its lines give.
struct ThresholdValue {
    std::size_t custodian;  // 0 for A: the Share line's letter, or the holder of an XOR component
    std::size_t number;     // Shamir: x (custodian + 1); XOR sets: the component's number
    SecretBytes value;
    std::optional<Kcv> kcv;
    std::string where;  // the place of its line ("forms/B.txt line 14")
};

struct ThresholdInput {
    Threshold threshold;
    std::vector<ThresholdValue> values;  // in the order read
    // How the Shamir shares' KCVs were made: sha256 where a "# Share KCV:   SHA-256" (form) or
    // "Shares  : KCV by SHA-256" (report) line said so; asKey for what 1.2 and earlier wrote.
    ShareKcv shareKcv = ShareKcv::asKey;
};

class ThresholdLines {
public:
    // Takes `line`, found at `where`, when it is one of the lines above (or continues a
    // value); returns nothing for any other line, which the caller reads as it always did.
    // Faults, without the place (the caller puts it first):
    //   Scheme xor, any 2 of 3, but forms/A.txt line 3 says shamir, any 2 of 3
    //   a Scheme line that is not "shamir|xor, any K of N" (with checkThreshold's reason)
    //   a Share line, but no Scheme line before it             (Part lines of numbers likewise)
    //   a Share line, but the scheme is xor                     (a numbered Part line: shamir)
    //   share B given twice (first on line 4)                   component 2 of B given twice
    //   share B: <decodeGroupedHex error>                       (component 2 likewise)
    //   component 7 is not one of the 3 of any 2 of 3
    //   component 2 is held by A and C, not by A and B          (a Held line that differs)
    //   component 2 is not B's: it is held by A and C           (with a Custodian line)
    //   KCV line of B before its Share line                     a second KCV line for B
    //   KCV of B: <error>, KCV of B is not 6 hex digits
    //   a Share KCV line that does not say SHA-256
    std::optional<std::expected<void, std::string>> take(std::string_view line, const std::string& where);

    // Whether `line` could be one that take() reads: decided here, inline, so that input of
    // ordinary components never calls into the threshold reader's code.
    bool mayTake(std::string_view line) const noexcept {
        const auto digit = [&](std::size_t i) { return line.size() > i && line[i] >= '0' && line[i] <= '9'; };
        return threshold_.has_value() || line.starts_with("Scheme  : ") || line.starts_with("# Scheme:") ||
               line.starts_with("# Custodian:") || line.starts_with("# Share KCV:") || line.starts_with("Shares  : ") ||
               (line.size() > 11 && line.starts_with("  ") && line.substr(3, 8) == " Share: ") ||
               (line.starts_with(" ") && (digit(1) || digit(2)));
    }

    // True once a Scheme line was read: the input is one of threshold shares.
    bool active() const noexcept { return threshold_.has_value(); }

    // What was read; "no share read" when nothing but a Scheme line came.
    std::expected<ThresholdInput, std::string> finish() &&;

private:
    std::expected<void, std::string> takeScheme(std::string_view text, const std::string& where);
    std::expected<void, std::string> takeValue(std::size_t custodian, std::size_t number, std::string_view hex,
                                               std::size_t column, const std::string& where);
    std::expected<void, std::string> takeKcv(std::size_t custodian, std::size_t number, std::string_view hex,
                                             std::size_t column);
    std::string nameOf(std::size_t custodian, std::size_t number) const;

    std::optional<Threshold> threshold_;
    std::string thresholdText_;
    std::string thresholdAt_;
    std::vector<std::uint16_t> holders_;    // XOR sets
    std::optional<std::size_t> custodian_;  // of the form being read (its Custodian line)
    ShareKcv shareKcv_ = ShareKcv::asKey;
    std::vector<ThresholdValue> values_;
    bool open_ = false;           // the last value may go on in the next line
    std::size_t openColumn_ = 0;  // where its digits began
};

}  // namespace keysplit::combine
