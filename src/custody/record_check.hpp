// The ceremony record checked as an auditor checks it (-check-record): the chain of "prev"
// fields, the runs that started and never ended, the SHA-256 of the last line, and a line
// known from elsewhere (a ceremony's minutes) found in it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::custody {

// A run whose started line no line ends: killed, crashed, cut off by a power loss, or still
// going. Its fields as they stand in the line (JSON text: "time" and "program" strings
// with their quotes, "arguments" an array), "hsm_token" empty when it named no token.
struct UnendedRun {
    std::size_t line = 0;
    std::string time;
    std::string program;
    std::string arguments;
    std::string hsmToken;
};

struct RecordCheck {
    std::size_t lines = 0;
    std::string lastSha256;           // of the last line; empty for an empty record
    std::vector<UnendedRun> unended;  // in the order they started
    std::size_t headLine = 0;         // the line whose SHA-256 is the head asked for
};

// Reads the record at `path` and checks it: each line's "prev" (its last field) is the
// SHA-256 of the line before, or of nothing for the first; each ending's "started" is the
// SHA-256 of a started line before it that no other line ended; each "undoes" that of an
// ending before it that no other line undid. Every line must be a JSON object. The time
// taken grows with the record's length, no faster. With `head` (64 hexadecimal digits, either case), a line whose
// SHA-256 it is must be there. Returns what it found, or the first fault, naming the file (quoted) and line:
//   "r.jsonl line 3: prev does not match line 2"
//   "r.jsonl line 1: prev is not that of the first line (the SHA-256 of nothing)"
//   "r.jsonl line 3: no prev at the end of the line"
//   "r.jsonl line 3: no line feed at the end"
//   "r.jsonl line 4: not a JSON object"                  (chained, but no entry)
//   "r.jsonl line 5: ends a run whose started line is not before it, or was ended already"
//   "r.jsonl line 6: undoes a line that is not an ending before it"
//   "r.jsonl line 8: undoes an ending that line 6 undid already"
//   "r.jsonl holds no line whose SHA-256 is <head>"
//   "r.jsonl: <strerror>", "r.jsonl is not a regular file"
// Lines written before runs were started (no "event") count as runs that ended.
// Step lines (keysplit-ceremony's "step" events) neither start nor end a run.
// `onLine`, when given, sees each line once it has passed the checks, in order: its number,
// its text without the line feed, and its SHA-256; a reader of the record (a ceremony's
// minutes) thus reads only lines that the chain vouches for, up to a fault.
using RecordLineVisitor = std::function<void(std::size_t number, std::string_view line, std::string_view sha256)>;
std::expected<RecordCheck, std::string> checkRecord(std::string_view path,
                                                    std::optional<std::string_view> head = std::nullopt,
                                                    const RecordLineVisitor& onLine = {});

// What -check-record prints of `check` for the record at `path`:
//   7 entries, every prev matches the line before
//   Unended : line 3  2026-12-16T08:21:15Z  keysplit  ["-generate","16","-forms","f","-record","r.jsonl"]
//   Unended : line 5  2026-12-16T08:30:02Z  keysplit-combine  [...]  a key may be on token "Ceremony"
//   Head    : line 4  3 lines follow it
//   Record  : r.jsonl line 7  SHA-256 <64 hex>
// an Unended line for each run that never ended; the Head line with a head; no Record line
// for an empty record.
std::string formatRecordCheck(std::string_view path, const RecordCheck& check, bool withHead);

// "Record  : r.jsonl line 7  SHA-256 <64 hex>" and a line feed: the path as given unless it
// holds what a terminal would not show as it is.
std::string recordReportLine(std::string_view path, std::size_t line, std::string_view sha256);

}  // namespace keysplit::custody
