// The standard key check values of keys and components (ECB and CMAC), as HSMs show them.
#include "keysplit/check_value.hpp"

#include <algorithm>
#include <array>

#include "block_cipher.hpp"
#include "cmac.hpp"
#include "keyed_checks.hpp"
#include "names.hpp"

namespace keysplit {

std::optional<KcvMethod> parseKcvMethod(std::string_view name) {
    return detail::choiceNamedAnyCase<detail::kKcvMethodNames>(name);
}

KcvMethod defaultKcvMethod(KeyType keyType) noexcept {
    return keyType == KeyType::des ? KcvMethod::ecb : KcvMethod::cmac;
}

Kcv detail::kcvKeyed(const BlockCipher& cipher, KcvMethod method) {
    static constexpr std::array<std::uint8_t, kMaxBlockSize> kZeroBlock{};
    Kcv kcv;
    if (method == KcvMethod::cmac) {
        // The message is one all-zero block of the cipher: 16 bytes for AES, 8 for DES.
        CmacTag tag;
        WipeOnExit wipeTag(tag.bytes.data(), tag.bytes.size());
        cmacKeyed(cipher, std::span(kZeroBlock).first(cipher.blockSize), tag);
        std::copy_n(tag.bytes.begin(), kcv.size(), kcv.begin());
        return kcv;
    }
    std::array<std::uint8_t, kMaxBlockSize> encrypted;
    WipeOnExit wipeEncrypted(encrypted.data(), encrypted.size());
    cipher.encrypt(&cipher.ctx, cipher.blockSize, encrypted.data(), kZeroBlock.data());
    std::copy_n(encrypted.begin(), kcv.size(), kcv.begin());
    return kcv;
}

std::expected<Kcv, std::string> computeKcv(std::span<const std::uint8_t> key, KeyType keyType, KcvMethod method) {
    detail::BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = detail::keyBlockCipher(cipher, key, keyType); !keyed)
        return std::unexpected(std::move(keyed.error()));
    return detail::kcvKeyed(cipher, method);
}

}  // namespace keysplit
