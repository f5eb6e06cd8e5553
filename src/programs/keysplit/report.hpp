// The report of a successful split.
#pragma once

#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::split {

// An empty line, then "  X Part: <hex>" and "  X MAC : <hex>" for each part X in A, B, C
// order, then "Key MAC : <hex>"; upper-case hexadecimal, every line ending in a line feed.
// When the codes hold KCVs, "  X KCV : <6 hex>" follows each part's MAC line and
// "Key KCV : <6 hex>" the key's.
// The text holds the parts, so it lives in wiped memory.
SecretBytes formatReport(const PartCodes& codes);

}  // namespace keysplit::split
