/*
 * Computes a CMAC under a key used once, keying a cipher for it and clearing the schedule
 * afterwards.
 */
#include "cmac.hpp"

#include <nettle/cmac.h>

#include "block_cipher.hpp"

namespace keysplit::detail {

std::expected<void, std::string> cmac(std::span<const std::uint8_t> key, KeyType keyType,
                                      std::span<const std::uint8_t> message, CmacTag& tag) {
    BlockCipher cipher;
    // Set up before keying, so the error return is covered too.
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = keyBlockCipher(cipher, key, keyType); !keyed) return std::unexpected(std::move(keyed.error()));
    cmacKeyed(cipher, message, tag);
    return {};
}

}  // namespace keysplit::detail
