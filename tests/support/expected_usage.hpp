// The usage text as users see it, written out in full rather than built from the option
// table, so that a change to the table shows up as a fault.
#pragma once

#include <string>
#include <string_view>

namespace keysplit_test {

// Every line after "Usage of <program>:", option by option in byte-wise order of the names.
inline constexpr std::string_view kUsageEntries =
    "  -block-mode string\n"
    "    \tblock mode (ECB/CBC) (default \"ECB\")\n"
    "  -forms string\n"
    "    \tdirectory to write each part to a form of its own (A.txt, B.txt, ...), with KCVs;\n"
    "    \tstandard output then shows no part\n"
    "  -generate int\n"
    "    \tdraw a new key of this many bytes (AES 16/32, DES 8/16/24) instead of reading -input;\n"
    "    \tthe key itself is never shown\n"
    "  -input string\n"
    "    \tbyte array (in hex string format) to generate parts\n"
    "  -input-tr31 string\n"
    "    \ttake the key from the TR-31 key block in this file (- for standard input) instead of\n"
    "    \t-input or -generate; needs -kbpk-file\n"
    "  -iv string\n"
    "    \tIV in hex string format used in CBC block mode (use zeros if not specified)\n"
    "  -kbpk-file string\n"
    "    \tfile holding the key block protection key (KBPK) in hex on one line, readable by its owner only\n"
    "  -kcv\n"
    "    \tprint the key check value (KCV) of each part and of the key\n"
    "  -kcv-method string\n"
    "    \tKCV method (ECB/CMAC), if not specified ECB for DES keys and CMAC for AES keys\n"
    "  -key-type string\n"
    "    \tkey type (AES/DES)\n"
    "  -label string\n"
    "    \tname of the key written on its forms (-forms)\n"
    "  -output-range string\n"
    "    \toutput range of encrypted byte array, ex:\n"
    "    \t  -out-range 4 => first 4 bytes\n"
    "    \t  -out-range -3 => last 3 bytes\n"
    "    \t  -out-range 14,15 => byte array index from 14 to 15 (i.e 2 bytes, zero-based index)\n"
    "  -parity string\n"
    "    \tparity of every byte of every part (odd or none), DES keys only; if not specified,\n"
    "    \todd for the forms (-forms) of a DES key of odd parity, else none\n"
    "  -parts int\n"
    "    \tnumber of parts to generate (2/3) (default 2)\n"
    "  -recipient string\n"
    "    \tseal form X to the OpenPGP public key in FILE, as X=FILE (repeatable, -forms only):\n"
    "    \tit is written as X.txt.asc, which the custodian opens with gpg --decrypt\n"
    "  -record string\n"
    "    \tappend this run's start and end to the ceremony record FILE (JSON Lines, no key material;\n"
    "    \tFILE is the user's own, mode 600; keysplit-combine -check-record checks it), and print the\n"
    "    \tSHA-256 of the line that ends it\n"
    "  -record-plan string\n"
    "    \twith -record: the SHA-256 (64 hex digits) of the ceremony plan this run is part of,\n"
    "    \tcarried by every line the run appends to the record\n"
    "  -scheme string\n"
    "    \thow -threshold splits the key: shamir (Shamir's shares over GF(2^8), as gfsplit makes them)\n"
    "    \tor xor (sets of XOR components, -parts 6 at most); if not specified shamir\n"
    "  -threshold int\n"
    "    \tany this many of the -parts custodians (2 to 9, letters A to I) form the key, and fewer\n"
    "    \tlearn nothing of it; every share gets a KCV\n"
    "  -zero-secret\n"
    "    \tuse zero values when intialize cipher\n";

inline std::string expectedUsage(std::string_view program) {
    return "Usage of " + std::string(program) + ":\n" + std::string(kUsageEntries);
}

}  // namespace keysplit_test
