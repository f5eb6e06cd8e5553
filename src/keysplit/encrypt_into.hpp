// The check-value cipher writing into a buffer the caller provides, so that a split can keep
// every encrypted output in one wiped scratch buffer instead of a fresh allocation each.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "keysplit/check_value.hpp"

namespace keysplit::detail {

// encryptBytesWithBlockAndMode with the key type and block mode already read, and the output
// written to `out`, which must hold exactly data.size() bytes. On failure `out` holds nothing
// of value.
std::expected<void, std::string> encryptInto(bool zeroSecret, std::span<const std::uint8_t> data,
                                             std::span<const std::uint8_t> iv, KeyType keyType, BlockMode blockMode,
                                             std::span<std::uint8_t> out);

struct BlockCipher;

// encryptInto's encryption under `cipher`, keyed already (keyBlockCipher) with the key that
// encryptInto would key it with: the same output and errors. `cipher` is only read.
std::expected<void, std::string> encryptKeyed(const BlockCipher& cipher, std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> iv, BlockMode blockMode,
                                              std::span<std::uint8_t> out);

// encryptKeyed of data of a length, and with an IV, that encryptKeyed took already under a
// cipher keyed the same way: the same output, with nothing left to check.
void encryptAgain(const BlockCipher& cipher, std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                  BlockMode blockMode, std::span<std::uint8_t> out) noexcept;

}  // namespace keysplit::detail
