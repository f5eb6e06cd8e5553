// Check values made under a cipher the caller has keyed already: a split keys each part's
// cipher once for its MAC and its KCV, and resolves the MACs' output range once for all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "block_cipher.hpp"
#include "keysplit/check_value.hpp"

namespace keysplit::detail {

// The KCV by `method` under `cipher`, keyed for encryption with the key (keyBlockCipher):
// what computeKcv gives for that key. `cipher` is only read.
Kcv kcvKeyed(const BlockCipher& cipher, KcvMethod method);

// computeMac of `data`, for a run of data of one length: `range` is resolved against the first
// encrypted output, as computeMac resolves it, and kept for the ones after it. `keyed`, when
// not null, is the cipher keyed with `data` itself (params.zeroSecret false), used instead of
// keying another. The same results and errors as computeMac.
std::expected<SecretBytes, std::string> macInRun(std::span<const std::uint8_t> data, const MacSpec& params,
                                                 std::optional<OutputRange>& range, const BlockCipher* keyed);

}  // namespace keysplit::detail
