// Splitting a key into random components whose bytewise XOR is the key, with a check value
// (MAC) for every component and for the key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit {

// The result of a successful split. Every array is new and belongs to the caller.
struct PartCodes {
    std::vector<SecretBytes> parts;     // A, B and, with three parts, C; each as long as the key
    std::vector<SecretBytes> partMacs;  // the MAC of each part, in the same order
    SecretBytes keyMac;                 // the MAC of the key; every MAC has the same length
    std::vector<Kcv> partKcvs;          // the KCV of each part when asked for (SplitOptions), else empty
    std::optional<Kcv> keyKcv;          // the KCV of the key when asked for
};

// Fills the whole of `out` with cryptographically secure random bytes, or returns the
// source's own error text.
using RandomSource = std::function<std::expected<void, std::string>(std::span<std::uint8_t>)>;

// The kernel's random source: getrandom(2), retried on interruption and looped until the
// buffer is full. Other failures return strerror's text.
std::expected<void, std::string> systemRandom(std::span<std::uint8_t> out);

// Splits `key` into `numberOfParts` parts and computes the MAC of each part and of the key.
//
// The request is checked in this order, and the first failure is returned as its text:
//   numberOfParts is 2 or 3       else "incorrect number of parts (should be 2 or 3)"
//   keyType upper-cases to AES or DES    else "key type not supported (should be AES or DES)"
//   blockMode upper-cases to ECB or CBC  else "block mode not supported (should be ECB or CBC)"
//   AES: key length a multiple of 16, at most 64
//        else "invalud input length for AES key, should be 16/32/64"
//   DES: key length a multiple of 8, at most 24
//        else "invalud input length for DES key, should be 8/16/24"
// Upper-casing is the Unicode simple mapping, character by character, nothing trimmed.
//
// Part A (and, with three parts, C) is drawn from `random`; B is A XOR key (XOR C), so the
// parts XOR to the key. Each MAC is computeMac (check_value.hpp) of the part or the key,
// with `zeroSecret`, `iv`, the key type, the block mode and `outputRange`, which is thus
// resolved once part A is encrypted. Errors of the random source, the cipher (such as
// "aes: invalid key size 48") and the range pass through unchanged. `key` and `iv` are
// never written.
std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const RandomSource& random);

// The same, with the kernel's random source.
std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange);

// What a split adds on request; the defaults add nothing, and generatePartCode without
// options is generatePartCode with these defaults. The views must outlive the call.
struct SplitOptions {
    // Compute the key check value (computeKcv, check_value.hpp) of each part as returned and
    // of the key.
    bool kcv = false;
    // The KCV method: "ECB" or "CMAC", read as parseKcvMethod reads it; empty means
    // defaultKcvMethod of the key type. Checked even when `kcv` is false.
    std::string_view kcvMethod = {};
    // Empty leaves the parts as drawn. "odd" (in any letter case, as parseKeyType reads
    // names) makes every byte of every part odd parity, for DES keys only: bit 0 of each byte
    // of A and C is set after they are drawn, and of B after it is computed, so the other
    // seven bits of every byte, the DES key bits, keep all their randomness and still XOR to
    // the key's. The parity bits then XOR to the key's only when three parts and a key of odd
    // parity meet; with two parts they XOR to even parity, which the HSM that forms the key
    // adjusts to odd. The MACs and KCVs are those of the parts as returned.
    std::string_view parity = {};
    // False makes no MACs: outputRange is not read, and partMacs and keyMac come back empty.
    // For a split whose check values are KCVs only, so `kcv` must then be true.
    bool macs = true;
};

// generatePartCode with options. The options are checked only after every check and step of
// the split without them has succeeded, so that any request that fails without them fails
// with the same text with them. Then, in this order:
//   kcvMethod empty or upper-cases to ECB or CMAC
//        else "KCV method not supported (should be ECB or CMAC)"
//   parity empty or upper-cases to ODD   else "parity not supported (should be odd or empty)"
//   odd parity only with DES keys        else "odd parity is for DES keys only"
// Without MACs (macs false) the range is never resolved, and the split itself fails first
// with "a split without MACs needs KCVs" unless `kcv` is true.
// No part is returned unless every check passed.
std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options, const RandomSource& random);

// The same, with the kernel's random source.
std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options);

namespace detail {
struct SplitWriter;
}

// A split's results in one block of secret memory: the parts, then the MAC of each part,
// then the MAC of the key, with the KCVs beside them. What PartCodes holds in an array per
// part and per MAC (seven for two parts, and two lists) this holds in one, so that a split
// allocates once and wipes once: the programs split this way. It moves; it does not copy.
class SplitCodes {
public:
    // 2 or 3.
    std::size_t partCount() const noexcept { return parts_; }
    // Part i (0 is A, 1 is B, 2 is C) for i < partCount(), as long as the key.
    std::span<const std::uint8_t> part(std::size_t i) const noexcept { return view(i * keyLength_, keyLength_); }
    // Whether the split made MACs (SplitOptions::macs); without them every MAC is empty.
    bool hasMacs() const noexcept { return macLength_ != 0; }
    // The MAC of part i, for i < partCount(); every MAC has the same length.
    std::span<const std::uint8_t> partMac(std::size_t i) const noexcept {
        return view(parts_ * keyLength_ + i * macLength_, macLength_);
    }
    // The MAC of the key.
    std::span<const std::uint8_t> keyMac() const noexcept { return partMac(parts_); }
    // The KCV of each part when asked for (SplitOptions::kcv), else empty.
    std::span<const Kcv> partKcvs() const noexcept { return std::span(partKcvs_).first(keyKcv_ ? parts_ : 0); }
    // The KCV of the key when asked for.
    const std::optional<Kcv>& keyKcv() const noexcept { return keyKcv_; }

private:
    friend struct detail::SplitWriter;
    std::span<const std::uint8_t> view(std::size_t at, std::size_t n) const noexcept {
        return std::span<const std::uint8_t>(bytes_).subspan(at, n);
    }
    SecretBytes bytes_;
    std::size_t parts_ = 0;
    std::size_t keyLength_ = 0;
    std::size_t macLength_ = 0;
    std::array<Kcv, 3> partKcvs_{};
    std::optional<Kcv> keyKcv_;
};

// generatePartCode with options, returning its results as SplitCodes: the same checks in the
// same order, the same draws from `random`, the same parts, MACs and KCVs, the same errors.
std::expected<SplitCodes, std::string> splitKey(std::int64_t numberOfParts, bool zeroSecret,
                                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::string_view keyType, std::string_view blockMode,
                                                std::string_view outputRange, const SplitOptions& options,
                                                const RandomSource& random);

// The same, with the kernel's random source.
std::expected<SplitCodes, std::string> splitKey(std::int64_t numberOfParts, bool zeroSecret,
                                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::string_view keyType, std::string_view blockMode,
                                                std::string_view outputRange, const SplitOptions& options = {});

// Draws a new key of `length` bytes from `random`, for a ceremony in which nobody knows the
// key before it is split. The request is checked first:
//   keyType upper-cases to AES or DES    else "key type not supported (should be AES or DES)"
//   AES: 16 or 32 bytes  else "invalid key length N for AES keys (should be 16 or 32)"
//   DES: 8, 16 or 24     else "invalid key length N for DES keys (should be 8, 16 or 24)"
// A draw whose bytes are all zero is drawn again (a zero key is no key); a source that gives
// nothing else after 8 draws fails with "the random source gives only zero bytes". A DES key
// is given odd parity in every byte (setOddParity), as HSMs expect of keys, so that odd-parity
// components XOR to it exactly. Errors of the random source pass through unchanged.
std::expected<SecretBytes, std::string> generateKey(std::int64_t length, std::string_view keyType,
                                                    const RandomSource& random);

// The same, with the kernel's random source.
std::expected<SecretBytes, std::string> generateKey(std::int64_t length, std::string_view keyType);

// Returns a new array whose byte i is a[i] XOR b[i], or "key_length_not_match" when the
// lengths differ. Neither input is written.
std::expected<SecretBytes, std::string> xorByteArray(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace keysplit
