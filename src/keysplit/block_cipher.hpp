// One keyed block cipher, as every check value of the library uses it: AES with a 16-, 24-
// or 32-byte key, or Triple DES EDE with an 8-, 16- or 24-byte key.
#pragma once

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <nettle/nettle-types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::detail {

// The largest block of the ciphers: AES's 16 bytes (Triple DES has 8).
inline constexpr std::size_t kMaxBlockSize = AES_BLOCK_SIZE;

// The context holds the expanded key (for AES its first round key is the key itself), so
// every instance is wiped when it goes out of scope: guard `ctx` with WipeOnExit, or call
// wipe().
struct BlockCipher {
    union {
        aes128_ctx aes128;
        aes192_ctx aes192;
        aes256_ctx aes256;
        des3_ctx des3;
    } ctx;
    nettle_cipher_func* encrypt = nullptr;               // called with &ctx, as Nettle's modes call it
    nettle_cipher_func* decrypt = nullptr;               // set by keyBlockDecipher only
    decltype(&nettle_cbc_decrypt) cbcDecrypt = nullptr;  // Nettle's cbc_decrypt, set with decrypt
    std::size_t blockSize = 0;
    std::size_t scheduleBytes = 0;  // how much of `ctx` any keying wrote: what wipe() clears

    // Notes that a keying writes the first `n` bytes of `ctx`.
    void wrote(std::size_t n) noexcept { scheduleBytes = n > scheduleBytes ? n : scheduleBytes; }
    // Clears the schedule the keying wrote (a Triple-DES one is over twice an AES-128 one).
    void wipe() noexcept {
        // Its length is known only at run time: passed through an empty assembler statement,
        // the pointer reaches memset as any pointer does, not as a checked one (_FORTIFY_SOURCE's
        // __memset_chk, one more import bound at every start).
        void* schedule = &ctx;
        asm("" : "+r"(schedule));
        secureWipe(schedule, scheduleBytes);
    }
};

// The cipher's error for a key it can't take: "<module>: invalid key size N".
std::string invalidKeySize(std::string_view module, std::size_t n);

// Keys `cipher` for encryption with `key`. For DES an 8-byte K becomes the Triple-DES key
// K,K,K and a 16-byte K1,K2 becomes K1,K2,K1; 24 bytes are used as they are. DES parity is
// never checked and weak keys are accepted. Returns "aes: invalid key size N" or
// "des: invalid key size N" for any other length. `key` is never written.
std::expected<void, std::string> keyBlockCipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                KeyType keyType);

// keyBlockCipher for a key it takes (checked before: the same length and type keyed it once
// already), with nothing left to check.
void rekeyBlockCipher(BlockCipher& cipher, std::span<const std::uint8_t> key, KeyType keyType) noexcept;

// Keys `cipher` for decryption (cipher.decrypt, with cipher.cbcDecrypt) with `key`, as
// keyBlockCipher does for encryption; the same keys and errors. For AES, cipher.encrypt is
// then unset. Only unwrapping a key block decrypts.
std::expected<void, std::string> keyBlockDecipher(BlockCipher& cipher, std::span<const std::uint8_t> key,
                                                  KeyType keyType);

}  // namespace keysplit::detail
