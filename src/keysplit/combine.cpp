/*
 * Forms a key by XORing its components, and computes a key's check values. formKey runs
 * checkComponent on each component, then checkDistinct, and combines them only after both pass, so
 * its XOR loop can rely on equal lengths. Tests for equal or zero key material leave out the DES
 * parity bits, so keys differing only there count as the same. checkValues works apart from this,
 * on finished key bytes, and gives a verdict beside each value.
 */
#include "keysplit/combine.hpp"

#include <algorithm>

#include "keysplit/parity.hpp"

namespace keysplit {
namespace {

// Lengths count as well: a 2-byte expected value never matches a 3-byte one, even if its bytes
// agree.
Verdict compare(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected) {
    return std::equal(actual.begin(), actual.end(), expected.begin(), expected.end()) ? Verdict::match
                                                                                      : Verdict::mismatch;
}

// The bits of a byte that carry key material: all of them for AES; for DES all but bit 0,
// the parity bit.
std::uint8_t keyBits(KeyType keyType) noexcept {
    return keyType == KeyType::des ? 0xFE : 0xFF;
}

}  // namespace

bool sameKeyBits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, KeyType keyType) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    // Gathers every differing bit before masking. For bytes 0x10 and 0x11 the difference is 0x01,
    // which the DES mask 0xFE clears, so they are the same DES key but different AES keys.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return (difference & keyBits(keyType)) == 0;
}

// A DES key of all 0x01 bytes is zero by this test, since only parity bits are set; so is an empty
// key.
bool isZeroKey(std::span<const std::uint8_t> key, KeyType keyType) noexcept {
    std::uint8_t any = 0;
    for (const std::uint8_t byte : key) any |= byte;
    return (any & keyBits(keyType)) == 0;
}

char componentLetter(std::size_t index) noexcept {
    return index < kMaxComponents ? static_cast<char>('A' + index) : '?';
}

std::string componentName(std::optional<std::size_t> index) {
    return index ? std::string("component ") + componentLetter(*index) : std::string("the key");
}

bool isKeyLength(KeyType keyType, std::size_t length) noexcept {
    if (keyType == KeyType::aes) return length == 16 || length == 24 || length == 32;
    return length == 8 || length == 16 || length == 24;
}

std::expected<void, std::string> checkComponent(std::span<const std::uint8_t> component, std::size_t index,
                                                std::size_t lengthOfA, KeyType keyType, ParityRule parity) {
    // Comes before the name is built, so every name in the errors below has a real letter.
    if (index >= kMaxComponents) return std::unexpected(std::string("more than 9 components"));
    if (parity == ParityRule::odd && keyType != KeyType::des)
        return std::unexpected(std::string("odd parity is for DES keys only"));
    const std::string name = componentName(index);
    if (!isKeyLength(keyType, component.size()))
        return std::unexpected(
            name + " is " + std::to_string(component.size()) + " bytes; " +
            (keyType == KeyType::aes ? "an AES key is 16, 24 or 32 bytes" : "a DES key is 8, 16 or 24 bytes"));
    // Component A sets the length, so lengthOfA is not looked at for index 0.
    if (index > 0 && component.size() != lengthOfA)
        return std::unexpected(name + " is " + std::to_string(component.size()) + " bytes, but component A is " +
                               std::to_string(lengthOfA));
    if (parity == ParityRule::odd) {
        // Bytes are tested one at a time so that the error can give the position, counted from 1.
        for (std::size_t i = 0; i < component.size(); ++i)
            if (!hasOddParity(component.subspan(i, 1)))
                return std::unexpected(name + ": byte " + std::to_string(i + 1) + " does not have odd parity");
    }
    return {};
}

// Two equal components cancel in the XOR: with A equal to B, A^B^C is just C, and the key rests on
// one component. Each pair is compared once, and fewer than two components pass.
std::expected<void, std::string> checkDistinct(std::span<const SecretBytes> components, KeyType keyType) {
    for (std::size_t later = 1; later < components.size(); ++later)
        for (std::size_t earlier = 0; earlier < later; ++earlier)
            if (sameKeyBits(components[earlier], components[later], keyType))
                return std::unexpected(std::string("components ") + componentLetter(earlier) + " and " +
                                       componentLetter(later) + " are equal");
    return {};
}

std::expected<SecretBytes, std::string> formKey(std::span<const SecretBytes> components, KeyType keyType,
                                                ParityRule parity) {
    if (components.size() < kMinComponents || components.size() > kMaxComponents)
        return std::unexpected("2 to 9 components form a key, not " + std::to_string(components.size()));
    // The count check above guarantees that there is a first component to read.
    const std::size_t length = components[0].size();
    for (std::size_t i = 0; i < components.size(); ++i)
        if (auto fault = checkComponent(components[i], i, length, keyType, parity); !fault)
            return std::unexpected(std::move(fault.error()));
    if (auto same = checkDistinct(components, keyType); !same) return std::unexpected(std::move(same.error()));

    SecretBytes key(length);
    // The XOR builds up in place, so the key has to start as zeros.
    for (const SecretBytes& component : components)
        for (std::size_t i = 0; i < length; ++i) key[i] ^= component[i];
    // Distinct components can still cancel out, as 0x01, 0x02 and 0x03 do.
    if (isZeroKey(key, keyType)) return std::unexpected(std::string(kZeroKeyRefusal));
    // XOR does not keep odd parity: 0x01 and 0x02 are both odd, but give 0x03, which is even.
    if (parity == ParityRule::odd) setOddParity(key);
    return key;
}

std::expected<CheckedValues, std::string> checkValues(std::span<const std::uint8_t> key, const CheckSpec& params,
                                                      const ExpectedValues& expected) {
    if (expected.mac && !params.mac) return std::unexpected(std::string("an expected MAC needs the MAC parameters"));
    const auto kcv = computeKcv(key, params.keyType, params.kcvMethod);
    if (!kcv) return std::unexpected(kcv.error());
    CheckedValues checked{
        .kcv = *kcv, .kcvVerdict = Verdict::unchecked, .mac = std::nullopt, .macVerdict = Verdict::unchecked};
    // Without an expected value the verdict stays unchecked, which is not a mismatch.
    if (expected.kcv) checked.kcvVerdict = compare(checked.kcv, *expected.kcv);
    if (params.mac) {
        auto mac = computeMac(key, *params.mac);
        if (!mac) return std::unexpected(std::move(mac.error()));
        // The comparison has to come before the move below, which takes the bytes out of mac.
        if (expected.mac) checked.macVerdict = compare(*mac, *expected.mac);
        checked.mac = std::move(*mac);
    }
    return checked;
}

}  // namespace keysplit
