// CMAC (NIST SP 800-38B) over the library's block ciphers: AES-CMAC with a 16-, 24- or
// 32-byte key, TDES-CMAC with an 8-, 16- or 24-byte key read as the Triple-DES cipher reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "keysplit/check_value.hpp"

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

struct BlockCipher;

// The same under a cipher already keyed for encryption (keyBlockCipher), which is only read:
// a caller that needs the key's cipher for something else as well keys it once.
void cmacKeyed(const BlockCipher& cipher, std::span<const std::uint8_t> message, CmacTag& tag);

}  // namespace keysplit::detail
