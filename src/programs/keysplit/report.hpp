// The report of a successful split.
#pragma once

#include <span>
#include <string>

#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::split {

// An empty line, then "  X Part: <hex>" and "  X MAC : <hex>" for each part X in A, B, C
// order, then "Key MAC : <hex>"; upper-case hexadecimal, every line ending in a line feed.
// When the codes hold KCVs, "  X KCV : <6 hex>" follows each part's MAC line and
// "Key KCV : <6 hex>" the key's. Codes without MACs (a split without an output range) have
// no MAC lines.
// The text holds the parts, so it lives in wiped memory.
SecretBytes formatReport(const SplitCodes& codes);

// The report of a split whose parts went into forms: the same lines, but each part line is
// "  X Form: <formPaths[i]>" instead, so that the report holds no part. `formPaths` has a
// path for each part.
SecretBytes formatReport(const SplitCodes& codes, std::span<const std::string> formPaths);

}  // namespace keysplit::split
