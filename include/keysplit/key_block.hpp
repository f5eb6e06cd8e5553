// Key blocks (ANSI X9.143 / TR-31): a key encrypted and authenticated under a key block
// protection key (KBPK), behind a 16-character header that says what the key may be used
// for, as payment HSMs import keys. The formed key then never has to leave in clear.
//
// Two versions are made: B (key derivation binding under a Triple-DES KBPK of 16 or 24
// bytes, TDES-CMAC and TDES-CBC) and D (the same under an AES KBPK of 16, 24 or 32 bytes,
// AES-CMAC and AES-CBC). The variant-binding versions A and C are deprecated and refused.
// Optional blocks are not supported: the header's count of them must be 00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace keysplit {

// The length of a key block header, in characters.
inline constexpr std::size_t kKeyBlockHeaderLength = 16;

// A header that passed checkKeyBlockHeader, with the fields the wrapping depends on.
struct KeyBlockHeader {
    std::string text;  // the 16 characters as given (the length digits are filled in later)

    char version() const noexcept { return text[0]; }    // 'B' or 'D'
    char algorithm() const noexcept { return text[7]; }  // 'T', 'D' or 'A'
};

// Checks a header for wrapping. Characters count from 1. Errors, in this order:
//   "a key block header is 16 characters, not N"
//   "character N of the header is not printable ASCII"
//   "version A is deprecated; use B (TDES KBPK) or D (AES KBPK)"        (C alike)
//   "version X is not supported; use B (TDES KBPK) or D (AES KBPK)"
//   "characters 2-5 (the block's length) are not 4 decimal digits"
//   "algorithm X (character 8) is not supported; use T (TDES), D (DES) or A (AES)"
//   "a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"
//   "optional blocks (characters 13-14) are not supported yet; their count must be 00"
// The length digits may be anything decimal: the wrapping writes the block's own length.
std::expected<KeyBlockHeader, std::string> checkKeyBlockHeader(std::string_view header);

// Checks that a KBPK of `kbpkLength` bytes fits the header's version: B takes a 2- or 3-key
// Triple-DES key (16 or 24 bytes), D an AES key (16, 24 or 32 bytes). Errors:
//   "version B needs a 16- or 24-byte TDES KBPK, not N bytes"
//   "version D needs a 16-, 24- or 32-byte AES KBPK, not N bytes"
std::expected<void, std::string> checkKeyBlockProtectionKey(const KeyBlockHeader& header, std::size_t kbpkLength);

// Checks that a key of `keyLength` bytes fits the header's algorithm (T: 16 or 24 bytes;
// D: 8; A: 16, 24 or 32) and that a KBPK of `kbpkLength` bytes is strong enough for it: a
// key is protected only by a key of equal or greater strength, so a KBPK shorter than the
// key is refused (a TDES KBPK for an AES key checkKeyBlockHeader already refuses). Errors:
//   "algorithm T (character 8 of the header) is for a 16- or 24-byte key, not N bytes"
//   "algorithm D (character 8 of the header) is for an 8-byte key, not N bytes"
//   "algorithm A (character 8 of the header) is for a 16-, 24- or 32-byte key, not N bytes"
//   "a 16-byte KBPK can't protect a 24-byte key: the KBPK must be at least as long"
std::expected<void, std::string> checkKeyBlockKey(const KeyBlockHeader& header, std::size_t kbpkLength,
                                                  std::size_t keyLength);

// The padding that hides a key's length: the key field (2 length bytes, the key, the
// padding) is padded as if it held the longest key of the header's algorithm (24 bytes for
// T, 8 for D, 32 for A), then to a whole number of cipher blocks (8 bytes for version B,
// 16 for D). Returns the number of padding bytes for a key of `keyLength` bytes.
std::size_t keyBlockPaddingLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept;

// Wraps `key` under `kbpk` as a key block: the header with its length digits filled in,
// then the encrypted key field and the MAC, in upper-case hexadecimal.
//
// The key field is the key's length in bits (2 bytes, big-endian), the key and `padding`,
// taken as given (random in use; fixed in tests against published blocks): any length that
// makes the key field a whole number of cipher blocks. The keys are derived from the KBPK
// with CMAC (counter, usage 0000 for encryption or 0001 for the MAC, 00, the KBPK's
// algorithm, its length in bits); the MAC is the CMAC under the MAC key of the header and the
// clear key field, 8 bytes for B and 16 for D; the key field is encrypted in CBC mode under
// the encryption key with the MAC as IV.
//
// Errors: those of checkKeyBlockHeader, checkKeyBlockProtectionKey and checkKeyBlockKey,
// then "padding of N bytes leaves the key field short of a whole cipher block (8 bytes)"
// (16 for D), and "the key block would be N characters; at most 9999 fit its header".
// Nothing secret is in an error, and every clear copy made is wiped.
std::expected<std::string, std::string> wrapKeyBlock(std::string_view header, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding);

}  // namespace keysplit
