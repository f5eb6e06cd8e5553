// Components piped in: keysplit's own report, bare components one per line, or a mix.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "form_parameters.hpp"
#include "keysplit/combine.hpp"
#include "keysplit/secret_bytes.hpp"
#include "threshold_input.hpp"
#include "tool/secret_input.hpp"

namespace keysplit::combine {

enum class LineKind {
    blank,         // empty, or spaces and tabs only: ignored
    comment,       // "#" in the first column, as a form's header and footer: a check
                   // parameter when it names one (form_parameters.hpp), else ignored
    component,     // "  X Part: <hex>", or a bare component "<hex>"
    continuation,  // "          <hex>": the digits of the component before, going on
    expectedMac,   // "  X MAC : <hex>"
    expectedKcv,   // "  X KCV : <hex>"
    keyMac,        // "Key MAC : <hex>"
    keyKcv,        // "Key KCV : <hex>"
    other,         // none of these
};

// One input line as the reader sees it. For a labelled line `index` is the component its
// label names (A is 0); a bare component has none and is the next one.
struct InputLine {
    LineKind kind;
    std::optional<std::size_t> index;
    std::string_view value;   // the text after the label, the whole bare component or comment
    std::size_t valueColumn;  // the column of value[0], counting from 1
};

// Labels are keysplit's, exactly, for components A to I. A line that begins with none of
// them is a bare component when it begins with a hex digit: a typing error further on is
// then reported by its column.
InputLine classifyLine(std::string_view line);

// One component and the values its report lines give for it.
struct ComponentInput {
    SecretBytes value;
    ExpectedValues expected;
};

struct PipedInput {
    std::vector<ComponentInput> components;  // in the order A, B, ...
    std::size_t first = 0;                   // the index of the first (B is 1): 0 but for a receipt
    ExpectedValues key;
    CheckParameters parameters;  // the options' and what the forms said besides
    // Threshold shares (threshold_input.hpp), when a Scheme line came: `components` is then
    // empty, and the count rules of an ordinary split do not apply.
    std::optional<ThresholdInput> threshold;
};

// What the reader checks while it reads.
struct ReadRules {
    const CheckParameters& given;  // what the options say
    ParityRule parity;
    std::optional<std::size_t> parts;  // the number of components the input must hold
    bool receipt;                      // one component, of any letter, and no more
};

// Reads every line of `reader`. A form's header lines add to the options' check parameters,
// or contradict them (takeFormLine). Each component is checked with checkComponent as its
// line arrives, by the key type said so far, and against the key length a form said. The
// first fault ends reading; its message names the line ("line 4: ...") or, for the count,
// the components ("3 components read, but -parts is 2"). Never quotes what was read.
// Messages, besides checkComponent's and decodeGroupedHex's after "line N: ":
//   line N: neither a report line nor a component
//   line N: component C: <decodeGroupedHex error>
//   line N: Part line of C, but the next component is B
//   line N: component A given twice (first on line 2)
//   line N: KCV line of C before its Part line           (MAC likewise)
//   line N: a second KCV line for component B            (MAC likewise)
//   line N: Key KCV differs from the one on line 3       (Key MAC likewise; the same value
//                                                          again is the same expectation)
//   line N: KCV of B: <decodeGroupedHex error>            (MAC, key KCV, key MAC likewise)
//   line N: KCV of B is not 6 hex digits                  (key KCV likewise)
//   line N: a MAC line, but no -output-range to check it with       (nor a form's MAC range)
//   line N: key type (-key-type) not specified, nor by a form before this component
//   line N: component A is 16 bytes, but forms/A.txt line 5 says 32
//   line N: <takeFormLine's error>
//   line N: a second component, but -receipt checks one
//   no component read; a key needs 2 to 9
//   1 component read; a key needs 2 to 9
//   3 components read, but -parts is 2
//   standard input: <the reader's error>
std::expected<PipedInput, std::string> readPiped(tool::LineReader& reader, const ReadRules& rules);

// Reads the files `paths` in order as one input, "-" being `standardInput`: what readPiped
// reads from one stream. Lines are named by their file ("forms/B.txt line 7: ...",
// "standard input line 2: ..."), and so is a file that cannot be opened or read
// ("forms/B.txt: No such file or directory"). A file is opened when its turn comes and
// closed when it has been read; one that is a terminal is refused before it is read
// ("/dev/tty is a terminal: components are typed at standard input without file operands"):
// read as lines, it would show the components typed at it.
std::expected<PipedInput, std::string> readFiles(std::span<const std::string_view> paths, tool::Input& standardInput,
                                                 const ReadRules& rules);

}  // namespace keysplit::combine
