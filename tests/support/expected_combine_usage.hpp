// The usage text of keysplit-combine as users see it, written out in full rather than built
// from the option table, so that a change to the table shows up as a fault.
#pragma once

#include <string>
#include <string_view>

namespace keysplit_test {

// Every line after "Usage of <program>:", option by option in byte-wise order of the names,
// then the operands.
inline constexpr std::string_view kCombineUsageEntries =
    "  -block-mode string\n"
    "    \tblock mode (ECB/CBC) of the report's MACs (default \"ECB\")\n"
    "  -check-record string\n"
    "    \tcheck the chain of the ceremony record FILE and print its number of entries, or the first\n"
    "    \tline whose prev does not match (status 1); given alone\n"
    "  -iv string\n"
    "    \tIV in hex string format of the report's MACs in CBC block mode (use zeros if not specified)\n"
    "  -kbpk-file string\n"
    "    \tfile holding the key block protection key (KBPK) in hex on one line, readable by its owner only\n"
    "  -kcv-method string\n"
    "    \tKCV method (ECB/CMAC), if not specified ECB for DES keys and CMAC for AES keys\n"
    "  -key-type string\n"
    "    \tkey type (AES/DES)\n"
    "  -output-range string\n"
    "    \toutput range of the report's MACs, as given to keysplit (MACs are checked only with it)\n"
    "  -parity string\n"
    "    \tparity of every byte of every component (odd), DES keys only; the formed key is set to it\n"
    "  -parts int\n"
    "    \tnumber of components (2-9): how many a terminal asks for (it asks for the number if not\n"
    "    \tgiven), or how many the input must hold\n"
    "  -pkcs11-id string\n"
    "    \tID of the new key object in hex\n"
    "  -pkcs11-label string\n"
    "    \tlabel of the new key object (printable ASCII, at most 64 bytes, not used on the token)\n"
    "  -pkcs11-module string\n"
    "    \talso load the key into a PKCS#11 token through this module, e.g.\n"
    "    \t/usr/lib/softhsm/libsofthsm2.so; needs -pkcs11-token and -pkcs11-label\n"
    "  -pkcs11-pin-file string\n"
    "    \tfile holding the token's user PIN on one line, readable by its owner only (if not\n"
    "    \tgiven, the PIN is asked for at the terminal)\n"
    "  -pkcs11-token string\n"
    "    \tlabel of the token to load the key into\n"
    "  -pkcs11-usage string\n"
    "    \twhat the key may do in the token, a comma-separated list of\n"
    "    \tencrypt,decrypt,wrap,unwrap,sign,verify,derive (default \"encrypt,decrypt\")\n"
    "  -print-key\n"
    "    \talso print the formed key\n"
    "  -receipt\n"
    "    \tcheck one component (a form, a report's part, or typed) against its own KCV and MAC\n"
    "    \tlines, as its custodian does on receiving it; forms no key\n"
    "  -record string\n"
    "    \tappend one line about this run to the ceremony record FILE (JSON Lines, no key material;\n"
    "    \tFILE is the user's own, mode 600)\n"
    "  -threshold int\n"
    "    \tat a terminal, form the key from any this many of the -parts custodians' Shamir\n"
    "    \tshares (keysplit -threshold), typed one by one; forms and share lines say it themselves\n"
    "  -tr31 string\n"
    "    \talso print the key as a TR-31 key block with this 16-character header, e.g. D0000K0AB00E0000\n"
    "    \t(version B for a TDES KBPK, D for an AES one); needs -kbpk-file\n"
    "  -tr31-block string\n"
    "    \tadd an optional block to the -tr31 key block (repeatable, in order): KC (the key's\n"
    "    \tKCV), KP (the KBPK's KCV), TS (time stamp), or an ID and its data, e.g. KSFFFF00A0200001E00000\n"
    "  -zero-secret\n"
    "    \tthe report's MACs were made with -zero-secret\n"
    "  [file ...]\n"
    "    \tfiles of components, reports or forms, read in order as one input (- is\n"
    "    \tstandard input); standard input if none is given\n";

// Gives the whole expected text as one owned string: a heading line with the program name, then
// the entries above byte for byte. For "keysplit-combine" it starts with "Usage of
// keysplit-combine:" and the next line is "  -block-mode string". The name goes in exactly as
// passed, with no path stripped and nothing trimmed, so it must be spelled as the compared output
// spells it; an empty name gives "Usage of :". The result ends with the newline after "if none is
// given", which an exact comparison has to account for. It is inline so that several test sources
// can include this header without duplicate definitions.
inline std::string expectedCombineUsage(std::string_view program) {
    // The colon and newline are added here because the entries begin directly with the first
    // option's line; without them the heading would run into "-block-mode". Both views are turned
    // into std::string first, since operator+ for strings does not take a string_view before
    // C++26. The copy goes by the view's length, so the name need not be null-terminated, and it
    // has to stay valid just until the call returns. The leading literal works because its
    // right-hand operand is already a std::string.
    return "Usage of " + std::string(program) + ":\n" + std::string(kCombineUsageEntries);
}

}  // namespace keysplit_test
