// The programs a ceremony runs: keysplit and keysplit-combine, found in the folder of the
// running keysplit-ceremony, never through PATH, so that a ceremony runs the programs it was
// installed with and the script can print their SHA-256.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::ceremony {

// The folder the running program was started from (/proc/self/exe's).
std::expected<std::string, std::string> ownFolder();

// The path of `program` ("keysplit", "keysplit-combine") beside the running program.
std::expected<std::string, std::string> programBeside(std::string_view program);

struct ProgramHash {
    std::string name;    // "keysplit", "keysplit-combine", "keysplit-ceremony"
    std::string sha256;  // of the file, lower-case hex; empty with `error` when it cannot be read
    std::string error;
};

// The SHA-256 of keysplit, keysplit-combine and keysplit-ceremony as they lie beside each other.
std::vector<ProgramHash> programHashes();

// The SHA-256 of a file's bytes (lower-case hex).
std::expected<std::string, std::string> fileSha256(const std::string& path);

}  // namespace keysplit::ceremony
