// Forming a key from its components, as an HSM does when custodians enter them one by one:
// each component checked on its own and against the values on its form (its KCV, and the
// report's MAC), then all of them XORed into the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit {

// Payment HSMs form a key from 2 to 9 components, named A to I.
inline constexpr std::size_t kMinComponents = 2;
inline constexpr std::size_t kMaxComponents = 9;

// The letter that names component `index`: 0 is 'A', 8 is 'I'. Beyond that, '?'.
char componentLetter(std::size_t index) noexcept;

// How messages name a component or the key: "component A" for index 0, ..., or "the key"
// when `index` is nullopt.
std::string componentName(std::optional<std::size_t> index);

// True when a key of `keyType` can be `length` bytes long: AES 16, 24 or 32; DES (Triple
// DES) 8, 16 or 24.
bool isKeyLength(KeyType keyType, std::size_t length) noexcept;

// What the parity bits of DES components must be.
enum class ParityRule {
    any,  // not looked at; the formed key is the plain XOR
    odd,  // every byte of every component has odd parity, and the formed key is set to odd
          // parity (with an even number of components the XOR has even parity)
};

// Checks component number `index` (0 for A) on its own and against component A, which is
// `lengthOfA` bytes long (ignored when `index` is 0). Errors, in this order, name the
// component by its letter and never show its bytes:
//   "more than 9 components"                              index beyond I
//   "odd parity is for DES keys only"                     ParityRule::odd with an AES key
//   "component B is 15 bytes; a DES key is 8, 16 or 24 bytes"
//   "component B is 15 bytes; an AES key is 16, 24 or 32 bytes"
//   "component B is 8 bytes, but component A is 16"
//   "component B: byte 3 does not have odd parity"        ParityRule::odd; bytes count from 1
// A parity bit is no key bit, so the last message gives nothing of the key away.
std::expected<void, std::string> checkComponent(std::span<const std::uint8_t> component, std::size_t index,
                                                std::size_t lengthOfA, KeyType keyType, ParityRule parity);

// Refuses a set in which two components are equal, as an HSM does: with two components the
// key would be all zero, and in a larger set the pair cancels out, so that the others alone
// would make the key. Names the first pair found (in the order the later one arrived):
//   "components A and C are equal"
// For DES the parity bits (bit 0 of each byte) are not compared: they are no key bits.
// Components of different lengths are never equal. None is ever shown or written.
std::expected<void, std::string> checkDistinct(std::span<const SecretBytes> components, KeyType keyType);

// True when `a` and `b` have the same length and agree in every key bit (for DES all but
// bit 0 of each byte, the parity bit). Every byte is looked at, whatever the first
// difference, so the time taken says nothing of where it is.
bool sameKeyBits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, KeyType keyType) noexcept;

// True when every key bit of `key` is zero (for DES, all but the parity bits), looked at in
// constant time: a key an HSM refuses.
bool isZeroKey(std::span<const std::uint8_t> key, KeyType keyType) noexcept;

// What formKey, and forming a key from threshold shares, say of a key that isZeroKey.
inline constexpr std::string_view kZeroKeyRefusal = "the formed key is all zero; an HSM refuses it";

// The key formed from `components`: their bytewise XOR, set to odd parity under
// ParityRule::odd. Fails with "2 to 9 components form a key, not N", with the first error
// of checkComponent over the components in order, with checkDistinct's error, or with
//   "the formed key is all zero; an HSM refuses it"
// (for DES, all zero but for the parity bits). The components are never written; the key is
// new, in wiped memory, and is wiped again when it is refused.
std::expected<SecretBytes, std::string> formKey(std::span<const SecretBytes> components, KeyType keyType,
                                                ParityRule parity);

// How a check value compared with the one expected.
enum class Verdict {
    unchecked,  // nothing was expected
    match,
    mismatch,
};

// The check values a form or a report gives for a component or a key, where it gives them.
struct ExpectedValues {
    std::optional<Kcv> kcv;
    std::optional<SecretBytes> mac;  // the report's MAC, of any length
};

// How check values are made: always a KCV; the report's MAC only when `mac` is set.
struct CheckSpec {
    KeyType keyType;
    KcvMethod kcvMethod;
    std::optional<MacSpec> mac;
};

// The check values of a component or key, each with its verdict against what was expected.
struct CheckedValues {
    Kcv kcv;
    Verdict kcvVerdict = Verdict::unchecked;
    std::optional<SecretBytes> mac;  // set when `CheckSpec::mac` is set
    Verdict macVerdict = Verdict::unchecked;

    bool mismatched() const noexcept { return kcvVerdict == Verdict::mismatch || macVerdict == Verdict::mismatch; }
};

// Computes the KCV of `key` (a component or a formed key) and, when `params.mac` is set, its
// MAC, and compares each with `expected`. A MAC of another length than the expected one is a
// mismatch. Errors: those of computeKcv and computeMac, passed through unchanged, and
// "an expected MAC needs the MAC parameters" when `expected.mac` is set but `params.mac` is
// not. A mismatch is a result, not an error. `key` is never written.
std::expected<CheckedValues, std::string> checkValues(std::span<const std::uint8_t> key, const CheckSpec& params,
                                                      const ExpectedValues& expected);

}  // namespace keysplit
