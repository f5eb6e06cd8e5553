// Forms: one text file per component, for its custodian alone to print, file or seal.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custody/form_files.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/part_code.hpp"
#include "text/utc_time.hpp"

namespace keysplit::split {

// The longest label a form takes: its header line then stays within 80 columns.
inline constexpr std::size_t kMaxLabelBytes = 60;

// How the MACs on the forms were made: what checking them later takes.
struct FormMac {
    std::string_view outputRange;  // as given to the split, which has checked it
    BlockMode blockMode;
    std::span<const std::uint8_t> iv;  // CBC only; empty means a zero block
    bool zeroSecret;
};

// What every form of a split says about the key.
struct FormHeader {
    std::string_view label;  // names the key; may be empty
    KeyType keyType;
    std::size_t keyLength;  // bytes
    // Set when every byte of every part has odd parity: keysplit-combine then forms the key
    // with odd parity too, as an HSM does.
    bool oddParity = false;
    KcvMethod kcvMethod;
    // The key's ECB KCV, written after the KCV method when that is CMAC: what tokens and
    // HSM consoles show of an AES key.
    std::optional<Kcv> ecbKcv;
    std::time_t created;
    std::string_view tool;       // the program's name and version
    std::optional<FormMac> mac;  // set when the forms carry MAC lines
    // "# Key block:" lines after the key type's, for a key taken from a key block; or empty.
    std::string_view keyBlock = {};
};

// The failure line for a label that a form cannot carry, or nothing: a label is at most
// kMaxLabelBytes bytes and holds no control character (C0, DEL or C1).
std::optional<std::string> refuseLabel(std::string_view label);

using text::utcTimestamp;

// One form per part, named "A.txt", "B.txt", ... in part order. Each is plain text of at
// most 80 columns: "#" header lines (the label, "Component: B of 3", the key type and length,
// the KCV method, the key's ECB KCV when given; with MACs their range, block mode, IV (CBC only, the zero block written
// out when none was given) and whether the secret was zero; the creation time, the tool),
// so that a form says everything its check values are checked with; then the part's own
// report lines, its hex in groups of four digits ("  B Part: 0123 4567 ..."; a part too
// long for one line goes on in the next, at the same column), its MAC line when the codes
// hold MACs and its KCV line, then "Key MAC : " (with MACs, unless made under a zero key)
// and "Key KCV : ", and "#" lines with room for the custodian's name, signature and date.
// The codes must hold KCVs. Each form holds a part, so it lives in wiped memory.
std::vector<custody::FormFile> buildForms(const SplitCodes& codes, const FormHeader& header);

// The names of the forms of a split into `parts` parts, as buildForms and sealForms give
// them: "A.txt", "B.txt", ... (at most as many as there are letters), ".asc" added to those
// whose letters are in `sealed`.
std::vector<std::string> formNames(std::int64_t parts, std::string_view sealed);

}  // namespace keysplit::split
