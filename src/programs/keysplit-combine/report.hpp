// What the program prints: check-value lines with keysplit's ten-character labels.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "keysplit/combine.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

// Whether a MAC's value may be shown: not when it is made under a zero key, which gives the
// component or key away, and the key is not to be shown anyway (-print-key).
enum class MacShown { no, yes };

// The lines of component `index` (its MAC line, when there is a MAC, then its KCV line), or
// of the key when `index` is nullopt:
//   "  A MAC : <hex>" / "  A KCV : <hex>" / "Key MAC : <hex>" / "Key KCV : <hex>"
// each followed by "  ok" when the expected value matched, by
// "  MISMATCH (expected <hex>)" when it did not, and by nothing when none was expected;
// upper-case hexadecimal, every line ending in a line feed. A MAC not shown (MacShown::no)
// leaves no hex in its line: "  A MAC : ok", "  A MAC : MISMATCH", or, when none was expected,
// "  A MAC : not shown (under a zero key it gives component A away)".
// With a `kcvMethod` named ("CMAC"), the KCV line says it after the value, for a KCV that
// stands beside another method's: "Key KCV : 95189A (CMAC)  ok".
std::string checkLines(std::optional<std::size_t> index, const CheckedValues& checked, const ExpectedValues& expected,
                       MacShown macShown, std::string_view kcvMethod = {});

// The key's ECB KCV, beside a KCV by CMAC, against the one the forms give:
// "Key KCV : F5E54C (ECB)  ok", or "Key KCV : F5E54C (ECB)  MISMATCH (expected 9F1E2D)".
std::string ecbKcvLine(const Kcv& kcv, const Kcv& expected);

// The lines of a receipt check for component `index`: only the values that were expected
// (its MAC line, then its KCV line), each with its verdict, as checkLines writes them. A MAC
// that must not be shown (`macShown` false: it would give the component away) stands as
// "  A MAC : ok" or "  A MAC : MISMATCH", without either value.
std::string receiptLines(std::size_t index, const CheckedValues& checked, const ExpectedValues& expected,
                         bool macShown);

// "Key     : <hex>\n". The text holds the key, so it lives in wiped memory.
SecretBytes keyLine(const SecretBytes& key);

// The check values as a terminal shows them while a custodian enters components:
// "KCV of component A: CAEBAA" (and "MAC of component A: ..."), or "KCV of the key: ...".
// A MAC not shown reads "MAC of component A: not shown (under a zero key it gives component
// A away)".
std::string terminalLines(std::optional<std::size_t> index, const CheckedValues& checked, MacShown macShown);

}  // namespace keysplit::combine
