#include "keysplit/cipher.hpp"

#include <nettle/cbc.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "block_cipher.hpp"
#include "encrypt_into.hpp"
#include "names.hpp"
#include "text/quote.hpp"

namespace keysplit {
namespace detail {
namespace {

// Adapters with the exact signature Nettle's modes call through.
void encryptAes128(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes128_encrypt(static_cast<const aes128_ctx*>(ctx), n, dst, src);
}
void encryptAes192(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes192_encrypt(static_cast<const aes192_ctx*>(ctx), n, dst, src);
}
void encryptAes256(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes256_encrypt(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}
// An error naming two sizes: "<before><n><between><m>". Out of line and cold, so that the
// cipher's paths carry no string building.
[[gnu::cold, gnu::noinline]] std::string sizeError(const char* before, std::size_t n, const char* between,
                                                   std::size_t m) {
    return before + std::to_string(n) + between + std::to_string(m);
}

void encryptDes3(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    des3_encrypt(static_cast<const des3_ctx*>(ctx), n, dst, src);
}

// Decryption: only unwrapping a key block needs it.
void decryptAes128(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes128_decrypt(static_cast<const aes128_ctx*>(ctx), n, dst, src);
}
void decryptAes192(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes192_decrypt(static_cast<const aes192_ctx*>(ctx), n, dst, src);
}
void decryptAes256(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    aes256_decrypt(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}
void decryptDes3(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    des3_decrypt(static_cast<const des3_ctx*>(ctx), n, dst, src);
}

bool isAesKeySize(std::size_t n) {
    return n == AES128_KEY_SIZE || n == AES192_KEY_SIZE || n == AES256_KEY_SIZE;
}

bool isTripleDesKeySize(std::size_t n) {
    return n == DES_KEY_SIZE || n == 2 * DES_KEY_SIZE || n == 3 * DES_KEY_SIZE;
}

// Keys `c` with an AES key of 16, 24 or 32 bytes.
void setAes(BlockCipher& c, std::span<const std::uint8_t> key) noexcept {
    c.blockSize = AES_BLOCK_SIZE;
    switch (key.size()) {
        case AES128_KEY_SIZE:
            c.wrote(sizeof c.ctx.aes128);
            aes128_set_encrypt_key(&c.ctx.aes128, key.data());
            c.encrypt = &encryptAes128;
            return;
        case AES192_KEY_SIZE:
            c.wrote(sizeof c.ctx.aes192);
            aes192_set_encrypt_key(&c.ctx.aes192, key.data());
            c.encrypt = &encryptAes192;
            return;
        default:
            c.wrote(sizeof c.ctx.aes256);
            aes256_set_encrypt_key(&c.ctx.aes256, key.data());
            c.encrypt = &encryptAes256;
            return;
    }
}

// Keys `c` with a Triple-DES key of 8, 16 or 24 bytes.
void setTripleDes(BlockCipher& c, std::span<const std::uint8_t> key) noexcept {
    c.blockSize = DES3_BLOCK_SIZE;
    constexpr std::size_t k = DES_KEY_SIZE;
    // Each distinct key is scheduled once and its schedule copied where it comes again, as
    // des3_set_key on K,K,K or K1,K2,K1 would schedule it again: the key schedule is most of
    // what a DES check value costs. des_set_key reports weak keys and bad parity but keys the
    // context all the same; both are accepted here by design.
    des_ctx(&schedules)[3] = c.ctx.des3.des;
    c.wrote(sizeof c.ctx.des3);
    static_cast<void>(des_set_key(&schedules[0], key.data()));
    if (key.size() == k) {  // K -> K,K,K: single DES
        schedules[1] = schedules[0];
        schedules[2] = schedules[0];
    } else {
        static_cast<void>(des_set_key(&schedules[1], key.data() + k));
        if (key.size() == 2 * k)  // K1,K2 -> K1,K2,K1
            schedules[2] = schedules[0];
        else
            static_cast<void>(des_set_key(&schedules[2], key.data() + 2 * k));
    }
    c.encrypt = &encryptDes3;
}

}  // namespace

std::string invalidKeySize(std::string_view module, std::size_t n) {
    return std::string(module) + ": invalid key size " + std::to_string(n);
}

std::expected<void, std::string> keyBlockCipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                KeyType keyType) {
    if (keyType == KeyType::aes ? !isAesKeySize(key.size()) : !isTripleDesKeySize(key.size()))
        return std::unexpected(invalidKeySize(keyType == KeyType::aes ? "aes" : "des", key.size()));
    rekeyBlockCipher(cipher, key, keyType);
    return {};
}

void rekeyBlockCipher(BlockCipher& cipher, std::span<const std::uint8_t> key, KeyType keyType) noexcept {
    if (keyType == KeyType::aes)
        setAes(cipher, key);
    else
        setTripleDes(cipher, key);
}

std::expected<void, std::string> keyBlockDecipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                  KeyType keyType) {
    cipher.cbcDecrypt = &cbc_decrypt;
    if (keyType == KeyType::des) {
        if (!isTripleDesKeySize(key.size())) return std::unexpected(invalidKeySize("des", key.size()));
        setTripleDes(cipher, key);  // one schedule serves both directions
        cipher.decrypt = &decryptDes3;
        return {};
    }
    cipher.blockSize = AES_BLOCK_SIZE;
    switch (key.size()) {
        case AES128_KEY_SIZE:
            cipher.wrote(sizeof cipher.ctx.aes128);
            aes128_set_decrypt_key(&cipher.ctx.aes128, key.data());
            cipher.decrypt = &decryptAes128;
            return {};
        case AES192_KEY_SIZE:
            cipher.wrote(sizeof cipher.ctx.aes192);
            aes192_set_decrypt_key(&cipher.ctx.aes192, key.data());
            cipher.decrypt = &decryptAes192;
            return {};
        case AES256_KEY_SIZE:
            cipher.wrote(sizeof cipher.ctx.aes256);
            aes256_set_decrypt_key(&cipher.ctx.aes256, key.data());
            cipher.decrypt = &decryptAes256;
            return {};
        default:
            return std::unexpected(invalidKeySize("aes", key.size()));
    }
}

std::expected<void, std::string> encryptInto(bool zeroSecret, std::span<const std::uint8_t> data,
                                             std::span<const std::uint8_t> iv, KeyType keyType, BlockMode blockMode,
                                             std::span<std::uint8_t> out) {
    const bool aes = keyType == KeyType::aes;

    // Every key the ciphers accept is at most 32 bytes, so a zero key of the data's length
    // fits here; a longer data is refused by the cipher with its own length.
    static constexpr std::array<std::uint8_t, AES256_KEY_SIZE> kZeroKey{};
    if (zeroSecret && data.size() > kZeroKey.size())
        return std::unexpected(invalidKeySize(aes ? "aes" : "des", data.size()));
    const std::span<const std::uint8_t> key = zeroSecret ? std::span(kZeroKey).first(data.size()) : data;

    BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    auto keyed = keyBlockCipher(cipher, key, keyType);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    return encryptKeyed(cipher, data, iv, blockMode, out);
}

std::expected<void, std::string> encryptKeyed(const BlockCipher& cipher, std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> iv, BlockMode blockMode,
                                              std::span<std::uint8_t> out) {
    // Only AES gets here with a partial block: every length the Triple-DES key schedule
    // accepts (8, 16, 24) is a whole number of its 8-byte blocks, while AES-192 takes a
    // 24-byte key that is one and a half of its 16-byte blocks.
    if (data.size() % cipher.blockSize != 0)
        return std::unexpected(
            sizeError("aes: data length ", data.size(), " is not a multiple of the block size ", cipher.blockSize));

    if (blockMode == BlockMode::cbc && !iv.empty() && iv.size() != cipher.blockSize)
        return std::unexpected(sizeError("cbc: invalid IV length ", iv.size(), ", should be ", cipher.blockSize));
    encryptAgain(cipher, data, iv, blockMode, out);
    return {};
}

void encryptAgain(const BlockCipher& cipher, std::span<const std::uint8_t> data, std::span<const std::uint8_t> iv,
                  BlockMode blockMode, std::span<std::uint8_t> out) noexcept {
    if (blockMode != BlockMode::cbc) {
        cipher.encrypt(&cipher.ctx, data.size(), out.data(), data.data());
        return;
    }
    // cbc_encrypt carries the chaining value in this buffer, so it is our own copy.
    std::array<std::uint8_t, kMaxBlockSize> chain{};
    WipeOnExit wipeChain(chain.data(), chain.size());
    std::copy(iv.begin(), iv.end(), chain.begin());
    cbc_encrypt(&cipher.ctx, cipher.encrypt, cipher.blockSize, chain.data(), data.size(), out.data(), data.data());
}

}  // namespace detail

std::expected<SecretBytes, std::string> encryptBytesWithBlockAndMode(bool zeroSecret,
                                                                     std::span<const std::uint8_t> data,
                                                                     std::span<const std::uint8_t> iv,
                                                                     std::string_view keyType,
                                                                     std::string_view blockMode) {
    // The public contract takes the names exactly as the cipher knows them, without
    // upper-casing; generatePartCode reads them in any letter case before it gets here.
    const auto type = detail::choiceNamed(keyType, detail::kKeyTypeNames);
    if (!type) return std::unexpected("unsupported key type " + text::quote(keyType) + " (should be AES or DES)");
    const auto mode = detail::choiceNamed(blockMode, detail::kBlockModeNames);
    if (!mode) return std::unexpected("unsupported block mode " + text::quote(blockMode) + " (should be ECB or CBC)");

    SecretBytes out(data.size());
    if (auto done = detail::encryptInto(zeroSecret, data, iv, *type, *mode, out); !done)
        return std::unexpected(std::move(done.error()));
    return out;
}

}  // namespace keysplit
