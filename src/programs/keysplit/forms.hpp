// Forms: one text file per component, for its custodian alone to print, file or seal.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/part_code.hpp"
#include "custody/form_files.hpp"

namespace keysplit::split {

// The longest label a form takes: its header line then stays within 80 columns.
inline constexpr std::size_t kMaxLabelBytes = 60;

// What every form of a split says about the key.
struct FormHeader {
    std::string_view label;  // names the key; may be empty
    KeyType keyType;
    std::size_t keyLength;  // bytes
    KcvMethod kcvMethod;
    std::time_t created;
    std::string_view tool;  // the program's name and version
    // "# Key block:" lines after the key type's, for a key taken from a key block; or empty.
    std::string_view keyBlock = {};
};

// The failure line for a label that a form cannot carry, or nothing: a label is at most
// kMaxLabelBytes bytes and holds no control character (C0, DEL or C1).
std::optional<std::string> refuseLabel(std::string_view label);

// "2026-12-16T08:30:00Z": `t` in UTC as ISO 8601.
std::string utcTimestamp(std::time_t t);

// One form per part, named "A.txt", "B.txt", ... in part order. Each is plain text of at
// most 80 columns: "#" header lines (the label, "Component: B of 3", the key type and length,
// the KCV method, the creation time, the tool), then the part's own report lines, its hex in
// groups of four digits ("  B Part: 0123 4567 ..."; a part too long for one line goes on in
// the next, at the same column), its MAC line when the codes hold MACs and its KCV line,
// then "Key KCV : ", and "#" lines with room for the custodian's name, signature and date.
// The codes must hold KCVs. Each form holds a part, so it lives in wiped memory.
std::vector<custody::FormFile> buildForms(const PartCodes& codes, const FormHeader& header);

}  // namespace keysplit::split
