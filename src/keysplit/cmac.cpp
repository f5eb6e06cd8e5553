#include "cmac.hpp"

#include <nettle/cmac.h>

#include "block_cipher.hpp"

namespace keysplit::detail {
namespace {

// Nettle's CMAC comes in one form per block size; both run over any keyed cipher context.
template <class Key, class Ctx, auto setKey, auto init, auto update, auto digest>
void run(const BlockCipher& cipher, std::span<const std::uint8_t> message, CmacTag& tag) {
    Key subkeys;
    Ctx state;
    WipeOnExit wipeSubkeys(&subkeys, sizeof subkeys);
    WipeOnExit wipeState(&state, sizeof state);
    setKey(&subkeys, &cipher.ctx, cipher.encrypt);
    init(&state);
    update(&state, &cipher.ctx, cipher.encrypt, message.size(), message.data());
    digest(&state, &subkeys, &cipher.ctx, cipher.encrypt, static_cast<unsigned>(tag.size), tag.bytes.data());
}

}  // namespace

std::expected<void, std::string> cmac(std::span<const std::uint8_t> key, KeyType keyType,
                                      std::span<const std::uint8_t> message, CmacTag& tag) {
    BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = keyBlockCipher(cipher, key, keyType); !keyed) return std::unexpected(std::move(keyed.error()));
    cmacKeyed(cipher, message, tag);
    return {};
}

void cmacKeyed(const BlockCipher& cipher, std::span<const std::uint8_t> message, CmacTag& tag) {
    tag.size = cipher.blockSize;
    if (cipher.blockSize == CMAC128_DIGEST_SIZE)
        run<cmac128_key, cmac128_ctx, cmac128_set_key, cmac128_init, cmac128_update, cmac128_digest>(cipher, message,
                                                                                                     tag);
    else
        run<cmac64_key, cmac64_ctx, cmac64_set_key, cmac64_init, cmac64_update, cmac64_digest>(cipher, message, tag);
}

}  // namespace keysplit::detail
