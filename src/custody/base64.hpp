// Base64 (RFC 4648) text to bytes and back: the encodings cloud services use for public
// keys, certificates and wrapped key material.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keysplit::custody {

// Decodes base64 in the standard alphabet, with or without its '=' padding; ASCII blanks and
// line ends anywhere are skipped. Fails with "base64: invalid character at offset N",
// "base64: cut short" (a single character left over) or "base64: nothing to decode".
std::expected<std::vector<std::uint8_t>, std::string> decodeBase64(std::string_view text);

// Encodes `bytes` in the URL and file name safe alphabet ('-', '_'), without padding, as
// JSON Web Encryption writes binary values.
std::string encodeBase64Url(std::span<const std::uint8_t> bytes);

}  // namespace keysplit::custody
