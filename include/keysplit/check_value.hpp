// Check values of keys and components: what cipher makes them, and the report's MAC (a byte
// range of the data encrypted under itself or under zeros).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit {

// The key's algorithm: AES, or DES in its Triple-DES (EDE) form.
enum class KeyType { aes, des };

// "AES" or "DES": the key type's name as the programs print and write it.
constexpr std::string_view keyTypeName(KeyType type) noexcept {
    return type == KeyType::aes ? "AES" : "DES";
}

// How a MAC encrypts data longer than one block.
enum class BlockMode { ecb, cbc };

// Reads a key type or block mode named in any letter case: the text is upper-cased with the
// Unicode simple mapping, character by character, nothing trimmed, and must then be exactly
// "AES" or "DES" (or "ECB" or "CBC"). Returns nothing for any other text.
std::optional<KeyType> parseKeyType(std::string_view name);
std::optional<BlockMode> parseBlockMode(std::string_view name);

// A range of bytes of an encrypted output: the half-open [from, to), with
// 0 <= from < to <= length.
struct OutputRange {
    std::int64_t from;
    std::int64_t to;
};

// Resolves an output-range text against an encrypted output of `length` bytes.
//
// Without a comma the text is a count N (an optional sign and decimal digits): N > 0 keeps
// the first N bytes, N < 0 the last -N. Errors: "size must not be 0";
// "size exceed length of encrypted output(L)" when N > L or N < -L.
//
// With a comma it is "from,to", two zero-based inclusive indices. Errors, in this order:
// "must in form of 'from,to'" unless there are exactly two fields; the integer error of
// the first field, then of the second; "from index must >= 0";
// "to index exceed last index of encrypted output(L-1)"; "from index must < to index".
//
// A negative `length` gives "invalid encrypted output length L".
// A field that is not an integer gives: integer: parsing "<field>": invalid syntax
// (or "value out of range" beyond 64 bits).
std::expected<OutputRange, std::string> checkOutputRange(std::string_view outputRange, std::int64_t length);

// How the report's MACs are made. The views must outlive every call that uses them.
struct MacSpec {
    KeyType keyType;
    BlockMode blockMode;
    bool zeroSecret;                    // key the cipher with zero bytes instead of the data
    std::span<const std::uint8_t> iv;   // CBC only; empty means a zero block
    std::string_view outputRange;       // as for checkOutputRange
};

// The MAC of `data`: `data` encrypted as encryptBytesWithBlockAndMode does (keyed by itself,
// or by zero bytes of its length), then cut by params.outputRange resolved against the length
// of the encrypted output. On failure returns the cipher's error or, when the data was
// encrypted, the range's error, exactly as those functions word them. `data` is never written,
// and the full encrypted output lives only in wiped scratch memory.
std::expected<SecretBytes, std::string> computeMac(std::span<const std::uint8_t> data, const MacSpec& params);

// The standard key check values (ANSI X9.24-1:2017 Annex A), as payment HSMs, cloud key
// services and custodians' forms show them.
//   ecb:  one all-zero block encrypted under the key (AES for AES keys; Triple DES EDE for DES
//         keys, an 8-byte K used as K,K,K and a 16-byte K1,K2 as K1,K2,K1).
//   cmac: the CMAC (NIST SP 800-38B) of one all-zero block under the key (AES-CMAC, or
//         TDES-CMAC over the same Triple-DES key); not the CMAC of the empty message.
enum class KcvMethod { ecb, cmac };

// Reads "ECB" or "CMAC" in any letter case, as parseKeyType does; nothing for any other text.
std::optional<KcvMethod> parseKcvMethod(std::string_view name);

// The method used when none is named: ECB for DES keys (the universal legacy KCV), CMAC for
// AES keys (X9.24-1:2017).
KcvMethod defaultKcvMethod(KeyType keyType) noexcept;

// A KCV is the leftmost 3 bytes of that output, shown as 6 upper-case hexadecimal digits.
inline constexpr std::size_t kKcvLength = 3;
using Kcv = std::array<std::uint8_t, kKcvLength>;

// The KCV of `key` by `method`. AES keys are 16, 24 or 32 bytes; DES keys 8, 16 or 24. On
// failure returns the cipher's error for a key it can't take ("aes: invalid key size N",
// "des: invalid key size N"). `key` is never written.
std::expected<Kcv, std::string> computeKcv(std::span<const std::uint8_t> key, KeyType keyType, KcvMethod method);

}  // namespace keysplit
