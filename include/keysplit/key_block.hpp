// Key blocks (ANSI X9.143 / TR-31): a key encrypted and authenticated under a key block
// protection key (KBPK), behind a header that says what the key may be used for, as payment
// HSMs import and export keys. A formed key then never has to leave in clear, and a key that
// arrives as a block can be split without a clear copy.
//
// Two versions are made and read: B (key derivation binding under a Triple-DES KBPK of 16 or
// 24 bytes, TDES-CMAC and TDES-CBC) and D (the same under an AES KBPK of 16, 24 or 32 bytes,
// AES-CMAC and AES-CBC). The variant-binding versions A and C are deprecated and refused.
//
// A block is the 16-character header, its optional blocks, the encrypted key field in
// hexadecimal and the MAC in hexadecimal. Each optional block is a 2-character ID, its
// length in 2 hex digits counting the whole block (or "00", 2 hex digits N and the length
// in N hex digits: the extended form), then its data, printable ASCII. Together they are a
// whole number of cipher blocks (8 characters for B, 16 for D), a PB block padding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit {

// The length of a key block header, without optional blocks, in characters.
inline constexpr std::size_t kKeyBlockHeaderLength = 16;

// The most optional blocks a header can count: two decimal digits.
inline constexpr std::size_t kMaxOptionalBlocks = 99;

struct KeyBlockOptionalBlock {
    std::string id;    // two letters or digits: "KC", "KP", "KS", "KV", "TS", "PB", ...
    std::string data;  // printable ASCII, possibly empty
};

// A header as a value. Characters count from 1, as the standard numbers them.
struct KeyBlockHeader {
    char version = 'D';             // 1: 'B' or 'D'
    std::string usage = "00";       // 6-7: key usage, e.g. "P0" (PIN encryption), "B0" (BDK)
    char algorithm = 'A';           // 8: 'T' (TDES), 'D' (DES) or 'A' (AES)
    char modeOfUse = 'N';           // 9: 'B', 'C', 'D', 'E', 'G', 'N', 'S', 'T', 'V', 'X', 'Y' or a digit
    std::string keyVersion = "00";  // 10-11: "00" for none; "c" and a character for a component
    char exportability = 'N';       // 12: 'E' exportable, 'N' not, 'S' sensitive
    std::string reserved = "00";    // 15-16: B "00"; D the key context ('0', '1' or '2') and '0'
    std::vector<KeyBlockOptionalBlock> optionalBlocks;  // in the order of the block

    // The first optional block with `id`, or nullptr.
    const KeyBlockOptionalBlock* find(std::string_view id) const noexcept;
};

// Reads a 16-character header for wrapping. Its length digits (2-5) and optional-block
// count (13-14) must be decimal digits and are otherwise ignored: the wrapping writes both.
// The header has no optional blocks; add them to the value. Errors, in this order:
//   "a key block header is 16 characters, not N"
//   "character N of the header is not printable ASCII"
//   "version A is deprecated; use B (TDES KBPK) or D (AES KBPK)"        (C alike)
//   "version X is not supported; use B (TDES KBPK) or D (AES KBPK)"
//   "characters 2-5 (the block's length) are not 4 decimal digits"
//   "key usage ~~ (characters 6-7) is not two letters or digits"
//   "algorithm R (character 8) is not supported; use T (TDES), D (DES) or A (AES)"
//   "mode of use ! (character 9) is not one of B, C, D, E, G, N, S, T, V, X, Y or a digit"
//   "key version ~~ (characters 10-11) is not two letters or digits"
//   "exportability ! (character 12) is not E, N or S"
//   "optional-block count ZZ (characters 13-14) is not 2 decimal digits"
//   "characters 15-16 (reserved) of a version B header must be 00, not ZZ"
//   "key context Z (character 15) is not 0, 1 or 2"                     (version D)
//   "character 16 (reserved) of a version D header must be 0, not Z"
//   "a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"
std::expected<KeyBlockHeader, std::string> checkKeyBlockHeader(std::string_view header);

// The header as it goes into a block of `blockLength` characters: the 16 characters with
// the length and the count of optional blocks filled in, then every optional block (the
// extended length form for one longer than 255 characters).
std::string encodeKeyBlockHeader(const KeyBlockHeader& header, std::size_t blockLength);

// Checks that `kbpk` can protect keys under the header's version: B takes a 2- or 3-key
// Triple-DES key (16 or 24 bytes), D an AES key (16, 24 or 32 bytes); and refuses a KBPK
// that gives less than its length promises. For Triple DES the parity bits (bit 0 of each
// byte) are not key bits and are not compared. Errors, none showing a byte of the KBPK:
//   "version B needs a 16- or 24-byte TDES KBPK, not N bytes"
//   "version D needs a 16-, 24- or 32-byte AES KBPK, not N bytes"
//   "the KBPK is all zero"
//   "the KBPK's two halves are equal: it is single DES"                  (16 bytes)
//   "the KBPK's first and second thirds are equal: it is single DES"     (24 bytes, K1 = K2)
//   "the KBPK's second and third thirds are equal: it is single DES"     (24 bytes, K2 = K3)
std::expected<void, std::string> checkKeyBlockProtectionKey(const KeyBlockHeader& header,
                                                            std::span<const std::uint8_t> kbpk);

// Checks that a key of `keyLength` bytes fits the header's algorithm (T: 16 or 24 bytes;
// D: 8; A: 16, 24 or 32) and that a KBPK of `kbpkLength` bytes (a TDES key for version B,
// an AES key for D) is at least as strong, in bits as keyStrength gives them. Errors:
//   "algorithm T (character 8 of the header) is for a 16- or 24-byte key, not N bytes"
//   "algorithm D (character 8 of the header) is for an 8-byte key, not N bytes"
//   "algorithm A (character 8 of the header) is for a 16-, 24- or 32-byte key, not N bytes"
//   "a 2-key TDES KBPK (80 bits) can't protect a 3-key TDES key (112 bits): the KBPK must be at least as strong"
std::expected<void, std::string> checkKeyBlockKey(const KeyBlockHeader& header, std::size_t kbpkLength,
                                                  std::size_t keyLength);

// Refuses a key equal to the KBPK that would protect it, the parity bits (bit 0 of each
// byte) aside when either is a DES key; compared in constant time. Error:
//   "the key is the KBPK itself: a key can't protect itself"
std::expected<void, std::string> checkKeyIsNotKbpk(const KeyBlockHeader& header, std::span<const std::uint8_t> kbpk,
                                                   std::span<const std::uint8_t> key);

// The padding that hides a key's length: the key field (2 length bytes, the key, the
// padding) is padded as if it held the longest key of the header's algorithm (24 bytes for
// T, 8 for D, 32 for A), then to a whole number of cipher blocks (8 bytes for version B,
// 16 for D). Returns the number of padding bytes for a key of `keyLength` bytes.
std::size_t keyBlockPaddingLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept;

// The length in characters of the block that wrapKeyBlock makes of `header` (its optional
// blocks included) and a key of `keyLength` bytes with keyBlockPaddingLength's padding.
std::size_t keyBlockLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept;

// The data of a KC block (the check value of the wrapped key) or a KP block (of the KBPK):
// "00" and the legacy KCV, 3 bytes in 6 hex digits, for a DES or TDES key; "01" and the
// CMAC KCV, 5 bytes in 10 hex digits, for an AES key. Error: the cipher's, for a key of a
// length it can't take.
std::expected<std::string, std::string> keyBlockCheckValue(std::span<const std::uint8_t> key, KeyType keyType);

// The length of keyBlockCheckValue's data for a key of `keyType`: 8 for DES, 12 for AES.
std::size_t keyBlockCheckValueLength(KeyType keyType) noexcept;

// The data of a TS block for the time `t`: UTC as "YYYYMMDDhhmmssZ".
std::string keyBlockTimeStamp(std::time_t t);

// Adds a PB block as the last optional block when the optional blocks are not a whole
// number of cipher blocks (8 characters for version B, 16 for D), as short as the format
// allows (PB04 holds no data), its data random letters and digits (0-9, A-Z, a-z) drawn
// from `random`: other characters clash with the delimiters of HSM host protocols. Nothing
// is added when they are aligned. Error: the random source's.
std::expected<void, std::string> padOptionalBlocks(KeyBlockHeader& header, const RandomSource& random = systemRandom);

// Wraps `key` under `kbpk` as a key block: the header with its length and count filled in
// and its optional blocks, then the encrypted key field and the MAC, in upper-case
// hexadecimal.
//
// The key field is the key's length in bits (2 bytes, big-endian), the key and `padding`,
// taken as given (random in use; fixed in tests against published blocks): any length that
// makes the key field a whole number of cipher blocks. The keys are derived from the KBPK
// with CMAC (counter, usage 0000 for encryption or 0001 for the MAC, 00, the KBPK's
// algorithm, its length in bits); the MAC is the CMAC under the MAC key of the header (with
// its optional blocks) and the clear key field, 8 bytes for B and 16 for D; the key field is
// encrypted in CBC mode under the encryption key with the MAC as IV.
//
// Errors: those of checkKeyBlockProtectionKey, checkKeyBlockKey and checkKeyIsNotKbpk, then
//   "more than 99 optional blocks"
//   "optional block 2: ID "K~" is not two letters or digits"
//   "optional block KS: character N of its data is not printable ASCII"
//   "the optional blocks are N characters, not a whole number of cipher blocks (16): pad them with PB"
//   "padding of N bytes leaves the key field short of a whole cipher block (8 bytes)"   (16 for D)
//   "the key block would be N characters; at most 9999 fit its header"
// Nothing secret is in an error, and every clear copy made is wiped.
std::expected<std::string, std::string> wrapKeyBlock(const KeyBlockHeader& header, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding);

// The same for a header given as its 16 characters (checkKeyBlockHeader), without optional
// blocks.
std::expected<std::string, std::string> wrapKeyBlock(std::string_view header, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding);

// What a block holds once opened.
struct UnwrappedKeyBlock {
    KeyBlockHeader header;
    SecretBytes key;
};

// Opens a version B or D block under `kbpk`. The header and its optional blocks are parsed
// whole; the MAC is then checked, in constant time, before anything of the key field is
// used; then the key's length, the KBPK's strength against the key, and the check values
// that KC and KP blocks carry. Errors name the field or block and a character position in
// the block (counting from 1), never key material:
//   the errors of checkKeyBlockHeader on the first 16 characters, but for versions A and C:
//     "version A (variant binding) is deprecated and not read: ask for version B or D"
//   "a key block is at least 16 characters, not N"
//   "the block's length (characters 2-5) says 144, but the block is 100 characters"
//   "optional block 2 (character 29): ID "K~" is not two letters or digits"
//   "optional block KS (character 17): length "1Z" is not 2 hex digits"     (extended alike)
//   "optional block KS (character 17): length 2 is shorter than its ID and length"
//   "optional block KS (character 17): length 96 runs past the header"
//   "optional block KS (character 17): character 25 is not printable ASCII"
//   "key field and MAC (characters 17-40): shorter than one 8-byte cipher block and a MAC of 8 bytes"
//   "key field: character 81 is not a hex digit"
//   "key field and MAC (characters 49-144): not a whole number of 16-byte cipher blocks and a MAC of 16 bytes"
//   checkKeyBlockProtectionKey's errors
//   "MAC does not verify (wrong KBPK or damaged block)"
//   "key field: a key of N bits does not fit a key field of M bytes"
//   checkKeyBlockKey's and checkKeyIsNotKbpk's errors
//   "optional block KC (character 17): not 00 and 6 hex digits, nor 01 and 10 hex digits"
//   "optional block KC (character 17) does not match the key's check value"  (KP: the KBPK's)
// The key is returned in wiped memory; every other clear copy is wiped.
std::expected<UnwrappedKeyBlock, std::string> unwrapKeyBlock(std::string_view block,
                                                             std::span<const std::uint8_t> kbpk);

}  // namespace keysplit
