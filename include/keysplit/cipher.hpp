// The check-value cipher: AES or Triple DES in ECB or CBC mode, keyed by the data itself
// or by zero bytes of the data's length.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit {

// Encrypts `data` with the cipher named by `keyType` ("AES" or "DES", exactly) in the mode
// named by `blockMode` ("ECB" or "CBC", exactly). The plaintext is always `data`; the cipher
// key is `data` itself or, when `zeroSecret` is true, zero bytes of the same length. For
// "DES" a key of 8 bytes K becomes the Triple-DES key K,K,K and one of 16 bytes K1,K2
// becomes K1,K2,K1; 24 bytes are used as they are. DES parity is never checked and weak
// keys are accepted.
//
// In CBC mode `iv` is either empty, which means a block of zero bytes, or exactly one
// cipher block (16 bytes for AES, 8 for DES). In ECB mode it is ignored.
//
// On success returns a new array of exactly data.size() bytes holding the ciphertext
// blocks and nothing else. On failure returns a one-line error text:
//   "aes: invalid key size N" / "des: invalid key size N" for a key the cipher can't take,
//   "aes: data length N is not a multiple of the block size 16" for 24-byte AES data,
//   "cbc: invalid IV length N, should be B" for a CBC IV of the wrong length,
//   and texts naming an unsupported key type or block mode.
// `data` and `iv` are never written.
std::expected<SecretBytes, std::string> encryptBytesWithBlockAndMode(bool zeroSecret,
                                                                     std::span<const std::uint8_t> data,
                                                                     std::span<const std::uint8_t> iv,
                                                                     std::string_view keyType,
                                                                     std::string_view blockMode);

}  // namespace keysplit
