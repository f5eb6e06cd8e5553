// The check-value cipher writing into a buffer the caller provides, so that a split can keep
// every encrypted output in one wiped scratch buffer instead of a fresh allocation each.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace keysplit::detail {

// encryptBytesWithBlockAndMode, with the output written to `out`, which must hold exactly
// data.size() bytes. On failure `out` holds nothing of value.
std::expected<void, std::string> encryptInto(bool zeroSecret, std::span<const std::uint8_t> data,
                                             std::span<const std::uint8_t> iv, std::string_view keyType,
                                             std::string_view blockMode, std::span<std::uint8_t> out);

}  // namespace keysplit::detail
