// Hexadecimal text to bytes and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::text {

// Decodes pairs of hexadecimal digits (0-9, a-f, A-F; nothing else) into bytes. Fails at
// the first character from the left that is not a digit, with
//   hex: invalid byte: U+00XX 'c'
// (the quoted character only when it is printable), or, when every character is a digit
// but their count is odd, with
//   hex: odd length hex string
std::expected<SecretBytes, std::string> decodeHex(std::string_view s);

// Decodes hexadecimal as custodians write it: digits in either case, in groups separated by
// single spaces ("3B57 7FB3 FD75 ..."), as their forms print them; one or more groups, an
// even number of digits in all. The text may be secret, so errors name a column and never
// quote it (`firstColumn` is the column of text[0], counting from 1):
//   "column 7 is not a hex digit"
//   "column 5: a space only goes singly between groups of digits"   (also leading, trailing)
//   "an odd number of hex digits"
//   "no hex digits"                                                    (an empty text)
std::expected<SecretBytes, std::string> decodeGroupedHex(std::string_view text, std::size_t firstColumn = 1);

// True for 0-9, a-f and A-F.
bool isHexDigit(char c) noexcept;

// The bytes as upper-case hexadecimal digits ("0A1B"), or lower-case ones as SHA-256 digests
// are written ("0a1b"): for what may be shown, never for a secret, which lives in
// SecretBytes only.
std::string hexUpper(std::span<const std::uint8_t> bytes);
std::string hexLower(std::span<const std::uint8_t> bytes);

// Writes two upper-case hexadecimal digits per byte to `out`, which must have room for
// 2 * bytes.size() characters. Returns the position after the last one written.
char* encodeHexUpper(std::span<const std::uint8_t> bytes, char* out) noexcept;

}  // namespace keysplit::text
