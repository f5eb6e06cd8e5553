// The two ways components arrive: piped in all at once, or typed at a terminal one by one.
#pragma once

#include "custody/record.hpp"
#include "destination.hpp"
#include "options.hpp"
#include "tool/exit_status.hpp"
#include "tool/input.hpp"
#include "tool/output.hpp"
#include "tool/secret_input.hpp"

namespace keysplit::combine {

// Where a session writes: the check-value lines, and one line on standard error for a fault
// or a mismatch ("keysplit-combine: <message>"); and the run's record, which the session
// tells the key's length, the components' and the key's KCVs and its failure line, and
// writes once every check passed, before the key or its key block is printed.
struct Streams {
    tool::Lines& lines;
    tool::Output& err;
    custody::RunRecorder& recorder;
};

// Ends a session on a fault or a mismatch: the record's failure line is `message`, and
// standard error gets "keysplit-combine: <message>". Returns the exit status, 1.
int fail(Streams streams, std::string_view message, int status = tool::kExitFailure);

// Reads the whole input (input_reader.hpp), then prints the lines of every component and of
// the key, and the key itself if asked and every check passed. On a fault nothing is
// printed but the fault. Returns the exit status.
int combinePiped(const Settings& settings, tool::LineReader& reader, Streams streams);

// Reads the files named as operands in order as one input ("-" is `standardInput`), then
// does as combinePiped.
int combineFiles(const Settings& settings, tool::Input& standardInput, Streams streams);

// A receipt check (-receipt): reads one component from the files named as operands ("-" is
// `in`), or from `in` when there are none, with the lines of its form or report, and checks it against
// them: prints the lines of the values its form gives with their verdicts (a MAC that would
// give the component away says only its verdict) and returns 0, or the mismatch line and 1.
// Without a KCV or MAC line there is nothing to confirm: refused. No key is formed.
int receiptPiped(const Settings& settings, tool::Input& in, Streams streams);

// A receipt check at the terminal: asks which component it is, the component with the echo
// off, and the values its form gives (at least one); then prints as receiptPiped does.
// Nothing of the component, not even its check values, is shown before the verdict.
int receiptAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams);

// Asks for the number of components unless -parts gave it, then for each component with the
// echo off, shows its check values on the terminal at once, asks for the expected ones
// (Enter skips) and prints its lines; then the same for the key. A component that cannot be
// used is said by its fault and asked for again (three tries); one whose KCV does not match
// the form may be entered again (three tries in all) before the next is asked for; two
// equal components end the session at once. A fault ends the session with the lines
// printed so far. Returns the exit status.
int combineAtTerminal(const Settings& settings, tool::Input& terminal, tool::LineReader& reader, Streams streams);

// Ends a run whose key is formed and whose check values were compared and printed:
// "check values do not match: <mismatched>" and status 1 when `mismatched` names any;
// else the key goes to `destinations` (destinationsOf(settings), whose checkFits and checkKey
// passed) after the record is written, as for components.
int finishFormed(const Settings& settings, const Destinations& destinations, KeyType keyType, KcvMethod kcvMethod,
                 const SecretBytes& key, std::string_view mismatched, Streams streams);

}  // namespace keysplit::combine
