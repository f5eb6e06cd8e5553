// CMAC (NIST SP 800-38B) over the library's block ciphers: AES-CMAC with a 16-, 24- or
// 32-byte key, TDES-CMAC with an 8-, 16- or 24-byte key read as the Triple-DES cipher reads it.
#pragma once

#include <nettle/cmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "block_cipher.hpp"
#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::detail {

// A full CMAC tag: one cipher block, 16 bytes for AES and 8 for Triple DES.
struct CmacTag {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const noexcept { return std::span(bytes).first(size); }
};

// Writes the CMAC of `message` (of any length, empty included) under `key` into `tag`, the
// caller's, so that the tag is never copied: the caller wipes it when done. Returns the
// cipher's error for a key it can't take ("aes: invalid key size N", "des: invalid key size
// N"), and `tag` is then left as it was. Every cipher and CMAC context is wiped before it
// returns; `key` and `message` are never written.
std::expected<void, std::string> cmac(std::span<const std::uint8_t> key, KeyType keyType,
                                      std::span<const std::uint8_t> message, CmacTag& tag);

namespace cmac_detail {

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

}  // namespace cmac_detail

// The same under a cipher already keyed for encryption (keyBlockCipher), which is only read:
// a caller that needs the key's cipher for something else as well keys it once. Inline: a
// split makes one for every part's KCV.
inline void cmacKeyed(const BlockCipher& cipher, std::span<const std::uint8_t> message, CmacTag& tag) {
    using cmac_detail::run;
    tag.size = cipher.blockSize;
    if (cipher.blockSize == CMAC128_DIGEST_SIZE)
        run<cmac128_key, cmac128_ctx, cmac128_set_key, cmac128_init, cmac128_update, cmac128_digest>(cipher, message,
                                                                                                     tag);
    else
        run<cmac64_key, cmac64_ctx, cmac64_set_key, cmac64_init, cmac64_update, cmac64_digest>(cipher, message, tag);
}

}  // namespace keysplit::detail
