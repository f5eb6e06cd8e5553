// A ceremony's record read for its minutes, through the same check as -check-record: each
// line as the chain vouches for it, its fields taken out of the JSON text. A record whose
// chain breaks is read up to the fault, which is kept: the minutes say so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "custody/record_check.hpp"

namespace keysplit::ceremony {

struct FormEntry {
    std::string letter;
    std::string path;
    std::string sha256;
    std::string recipient;  // the OpenPGP key's fingerprint; empty: a clear form
};

// One line of the record: the fields the minutes use, empty or unset when the line has none.
struct RecordEntry {
    std::size_t line = 0;
    std::string sha256;  // of the line
    std::string time, program, event, plan;
    std::vector<std::string> arguments;
    std::string started;  // an ending's: the SHA-256 of its started line
    std::string undoes;   // an undone line's
    std::optional<long long> status;
    std::string failure;
    // What a program's ending says of the key and where it went.
    std::string keyKcv;
    std::vector<std::pair<std::string, std::string>> componentKcvs;  // letter, KCV
    std::vector<FormEntry> forms;
    std::string tr31Header, tr31Kc;
    std::string hsmToken, hsmKeyLabel, hsmKcv;
    std::optional<bool> hsmKcvConfirmed;
    std::string wrapService, wrapFile, wrapFileSha256;
    // What a step line says (keysplit-ceremony's "step" event).
    std::size_t step = 0;
    std::string run, actor, what, outcome, bag, letter, witness, network, imageManifest, note;
    std::optional<bool> receipt;
};

struct CeremonyRecord {
    std::string path;                           // as the plan names it
    std::vector<RecordEntry> entries;           // every line the chain vouches for
    std::optional<custody::RecordCheck> check;  // when the whole record holds
    std::string fault;                          // otherwise: why not (a broken chain, no file)
};

// Reads the record at `resolvedPath` (`shownPath` as the plan names it).
CeremonyRecord readCeremonyRecord(const std::string& resolvedPath, const std::string& shownPath);

}  // namespace keysplit::ceremony
