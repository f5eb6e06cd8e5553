#include "keysplit/cipher.hpp"

#include <dlfcn.h>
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

// Nettle's decryption, which only unwrapping a key block needs: looked up in the process (the
// Nettle the program is linked with) at first need, not imported, so that no run binds it
// at start. `missing` names the first function not found.
struct DecryptionCalls {
    decltype(&nettle_aes128_set_decrypt_key) aes128SetKey;
    decltype(&nettle_aes192_set_decrypt_key) aes192SetKey;
    decltype(&nettle_aes256_set_decrypt_key) aes256SetKey;
    decltype(&nettle_aes128_decrypt) aes128;
    decltype(&nettle_aes192_decrypt) aes192;
    decltype(&nettle_aes256_decrypt) aes256;
    decltype(&nettle_des3_decrypt) des3;
    decltype(&nettle_cbc_decrypt) cbc;
    const char* missing;
};

const DecryptionCalls& decryptionCalls() {
    static const DecryptionCalls calls = [] {
        DecryptionCalls c{};
        const auto find = [&c]<class Function>(Function& out, const char* name) {
            out = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
            if (out == nullptr && c.missing == nullptr) c.missing = name;
        };
        find(c.aes128SetKey, "nettle_aes128_set_decrypt_key");
        find(c.aes192SetKey, "nettle_aes192_set_decrypt_key");
        find(c.aes256SetKey, "nettle_aes256_set_decrypt_key");
        find(c.aes128, "nettle_aes128_decrypt");
        find(c.aes192, "nettle_aes192_decrypt");
        find(c.aes256, "nettle_aes256_decrypt");
        find(c.des3, "nettle_des3_decrypt");
        find(c.cbc, "nettle_cbc_decrypt");
        return c;
    }();
    return calls;
}

void decryptAes128(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    decryptionCalls().aes128(static_cast<const aes128_ctx*>(ctx), n, dst, src);
}
void decryptAes192(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    decryptionCalls().aes192(static_cast<const aes192_ctx*>(ctx), n, dst, src);
}
void decryptAes256(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    decryptionCalls().aes256(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}
void decryptDes3(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    decryptionCalls().des3(static_cast<const des3_ctx*>(ctx), n, dst, src);
}

std::expected<void, std::string> keyAes(BlockCipher& c, std::span<const std::uint8_t> key) {
    c.blockSize = AES_BLOCK_SIZE;
    switch (key.size()) {
        case AES128_KEY_SIZE:
            aes128_set_encrypt_key(&c.ctx.aes128, key.data());
            c.encrypt = &encryptAes128;
            return {};
        case AES192_KEY_SIZE:
            aes192_set_encrypt_key(&c.ctx.aes192, key.data());
            c.encrypt = &encryptAes192;
            return {};
        case AES256_KEY_SIZE:
            aes256_set_encrypt_key(&c.ctx.aes256, key.data());
            c.encrypt = &encryptAes256;
            return {};
        default:
            return std::unexpected(invalidKeySize("aes", key.size()));
    }
}

std::expected<void, std::string> keyTripleDes(BlockCipher& c, std::span<const std::uint8_t> key) {
    c.blockSize = DES3_BLOCK_SIZE;
    // The 24-byte key is built in a buffer of its own: the caller's data may be the key.
    std::array<std::uint8_t, DES3_KEY_SIZE> full;
    WipeOnExit wipeFull(full.data(), full.size());
    constexpr std::size_t k = DES_KEY_SIZE;
    switch (key.size()) {
        case k:  // K -> K,K,K: single DES
            for (std::size_t i = 0; i < 3; ++i) std::copy_n(key.data(), k, full.data() + i * k);
            break;
        case 2 * k:  // K1,K2 -> K1,K2,K1
            std::copy_n(key.data(), 2 * k, full.data());
            std::copy_n(key.data(), k, full.data() + 2 * k);
            break;
        case 3 * k:
            std::copy_n(key.data(), 3 * k, full.data());
            break;
        default:
            return std::unexpected(invalidKeySize("des", key.size()));
    }
    // des3_set_key reports weak keys and bad parity but keys the context all the same;
    // both are accepted here by design.
    static_cast<void>(des3_set_key(&c.ctx.des3, full.data()));
    c.encrypt = &encryptDes3;
    return {};
}

}  // namespace

std::string invalidKeySize(std::string_view module, std::size_t n) {
    return std::string(module) + ": invalid key size " + std::to_string(n);
}

std::expected<void, std::string> keyBlockCipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                KeyType keyType) {
    return keyType == KeyType::aes ? keyAes(cipher, key) : keyTripleDes(cipher, key);
}

std::expected<void, std::string> keyBlockDecipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                  KeyType keyType) {
    const DecryptionCalls& calls = decryptionCalls();
    if (calls.missing != nullptr)
        return std::unexpected("nettle: no " + std::string(calls.missing) + " in this process");
    cipher.cbcDecrypt = calls.cbc;
    if (keyType == KeyType::des) {
        auto keyed = keyTripleDes(cipher, key);  // one schedule serves both directions
        if (keyed) cipher.decrypt = &decryptDes3;
        return keyed;
    }
    cipher.blockSize = AES_BLOCK_SIZE;
    switch (key.size()) {
        case AES128_KEY_SIZE:
            calls.aes128SetKey(&cipher.ctx.aes128, key.data());
            cipher.decrypt = &decryptAes128;
            return {};
        case AES192_KEY_SIZE:
            calls.aes192SetKey(&cipher.ctx.aes192, key.data());
            cipher.decrypt = &decryptAes192;
            return {};
        case AES256_KEY_SIZE:
            calls.aes256SetKey(&cipher.ctx.aes256, key.data());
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

    if (blockMode != BlockMode::cbc) {
        cipher.encrypt(&cipher.ctx, data.size(), out.data(), data.data());
        return {};
    }

    if (!iv.empty() && iv.size() != cipher.blockSize)
        return std::unexpected(sizeError("cbc: invalid IV length ", iv.size(), ", should be ", cipher.blockSize));
    // cbc_encrypt carries the chaining value in this buffer, so it is our own copy.
    std::array<std::uint8_t, kMaxBlockSize> chain{};
    WipeOnExit wipeChain(chain.data(), chain.size());
    std::copy(iv.begin(), iv.end(), chain.begin());
    cbc_encrypt(&cipher.ctx, cipher.encrypt, cipher.blockSize, chain.data(), data.size(), out.data(), data.data());
    return {};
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
