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
    "    \tcheck the chain of the ceremony record FILE and print its number of entries, every run\n"
    "    \tthat started and never ended, and its last line's SHA-256, or the first fault (status 1);\n"
    "    \tgiven alone or with -record-head\n"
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
    "  -pkcs11-list\n"
    "    \tlist the slots of the -pkcs11-module and their tokens (label, manufacturer, model, serial)\n"
    "    \tand end; given with -pkcs11-module alone\n"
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
    "    \tencrypt,decrypt,wrap,unwrap,sign,verify,derive; wrap and unwrap do not go with encrypt\n"
    "    \tor decrypt (default \"encrypt,decrypt\")\n"
    "  -print-key\n"
    "    \talso print the formed key\n"
    "  -receipt\n"
    "    \tcheck one component (a form, a report's part, or typed) against its own KCV and MAC\n"
    "    \tlines, as its custodian does on receiving it; forms no key\n"
    "  -record string\n"
    "    \tappend this run's start and end to the ceremony record FILE (JSON Lines, no key material;\n"
    "    \tFILE is the user's own, mode 600), and print the SHA-256 of the line that ends it\n"
    "  -record-head string\n"
    "    \twith -check-record: the SHA-256 of a line the record must hold (as a run printed it);\n"
    "    \tprints how many lines follow it\n"
    "  -tr31 string\n"
    "    \talso print the key as a TR-31 key block with this 16-character header, e.g. D0000K0AB00E0000\n"
    "    \t(version B for a TDES KBPK, D for an AES one); needs -kbpk-file\n"
    "  -tr31-block string\n"
    "    \tadd an optional block to the -tr31 key block (repeatable, in order): KC (the key's\n"
    "    \tKCV), KP (the KBPK's KCV), TS (time stamp), or an ID and its data, e.g. KSFFFF00A0200001E00000\n"
    "    \tfor the block KS18FFFF00A0200001E00000: the length is filled in, so leave it out (other\n"
    "    \tTR-31 tools take the ID, the length and the data)\n"
    "  -wrap-ca string\n"
    "    \tfile of the root certificate(s) the -wrap-key certificate is verified up to\n"
    "    \t(aws-payment-cryptography)\n"
    "  -wrap-for string\n"
    "    \talso wrap the key for a cloud service into the file -wrap-out: aws-kms, gcp-kms, azure-mhsm\n"
    "    \tor aws-payment-cryptography; needs -wrap-key and -wrap-out\n"
    "  -wrap-key string\n"
    "    \tfile of the service's RSA wrapping public key (PEM, DER or base64 DER), or for\n"
    "    \taws-payment-cryptography its certificate (PEM or base64 PEM, intermediates after it)\n"
    "  -wrap-key-id string\n"
    "    \tkey identifier (URL) of the key-exchange key (azure-mhsm)\n"
    "  -wrap-out string\n"
    "    \tfile to write the wrapped key to (new, mode 600): raw bytes, a .byok file\n"
    "    \t(azure-mhsm) or upper-case hex (aws-payment-cryptography)\n"
    "  -wrap-scheme string\n"
    "    \twrapping scheme by the service's name, e.g. RSAES_OAEP_SHA_1 (default: the service's first)\n"
    "  -zero-secret\n"
    "    \tthe report's MACs were made with -zero-secret\n"
    "  [file ...]\n"
    "    \tfiles of components, reports or forms, read in order as one input (- is\n"
    "    \tstandard input); standard input if none is given\n";

inline std::string expectedCombineUsage(std::string_view program) {
    return "Usage of " + std::string(program) + ":\n" + std::string(kCombineUsageEntries);
}

}  // namespace keysplit_test
