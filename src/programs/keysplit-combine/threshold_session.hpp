// Forming a key from threshold shares (any K of N custodians), read from forms or from
// keysplit's report: each share checked by its KCV, the key formed from K of them, every
// share beyond K checked against it, the key confirmed by the KCV the forms carry.
#pragma once

#include "input_reader.hpp"
#include "options.hpp"
#include "session.hpp"
#include "tool/secret_input.hpp"

namespace keysplit::combine {

// Forms the key from `input.threshold` (set) and prints, all at once once every check is
// done: the Scheme line, each share's or component's KCV line with its verdict against the
// form, "Formed  : by A, C and D", and the key's KCV line; then the key goes to its
// destinations (finishFormed). A share whose KCV does not match its form, or that does not
// agree with the key formed (named "  D Share: does not agree with the key of A, B and C"),
// fails the run with status 1 and the key goes nowhere. Fewer shares than K, a missing XOR
// component or copies that differ end the run with the library's line (threshold.hpp).
int formFromShares(const Settings& settings, PipedInput& input, Streams streams);

// With -threshold K and -parts N at a terminal: asks whose share comes (a letter A to the
// N-th), the share with the echo off, shows its KCV and asks for the one on its form (Enter
// skips); a share that cannot be used is said by its fault and asked for again, and one whose
// KCV does not match may be entered again (three entries in all). Once K shares are in, the
// key is formed, its KCV shown and asked for, and the lines printed as formFromShares prints
// them; then the key goes to its destinations.
int combineSharesAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams);

// A receipt check (-receipt) of threshold forms: each share's or component's KCV against
// its form's; no key is formed.
int checkShareReceipt(const PipedInput& input, Streams streams);

}  // namespace keysplit::combine
