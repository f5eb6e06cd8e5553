// Hexadecimal text to bytes and back.
#pragma once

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

// Writes two upper-case hexadecimal digits per byte to `out`, which must have room for
// 2 * bytes.size() characters. Returns the position after the last one written.
char* encodeHexUpper(std::span<const std::uint8_t> bytes, char* out) noexcept;

}  // namespace keysplit::text
