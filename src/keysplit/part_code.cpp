#include "keysplit/part_code.hpp"

#include "keysplit/cipher.hpp"
#include "text/unicode.hpp"

namespace keysplit {
namespace {

std::expected<void, std::string> validate(std::int64_t numberOfParts, std::string_view keyType,
                                          std::string_view blockMode, std::size_t keyLength) {
    if (numberOfParts != 2 && numberOfParts != 3)
        return std::unexpected(std::string("incorrect number of parts (should be 2 or 3)"));
    if (keyType != "AES" && keyType != "DES")
        return std::unexpected(std::string("key type not supported (should be AES or DES)"));
    if (blockMode != "ECB" && blockMode != "CBC")
        return std::unexpected(std::string("block mode not supported (should be ECB or CBC)"));
    if (keyType == "AES" && (keyLength % 16 != 0 || keyLength > 64))
        return std::unexpected(std::string("invalud input length for AES key, should be 16/32/64"));
    if (keyType == "DES" && (keyLength % 8 != 0 || keyLength > 24))
        return std::unexpected(std::string("invalud input length for DES key, should be 8/16/24"));
    return {};
}

SecretBytes cut(const SecretBytes& encrypted, OutputRange r) {
    return SecretBytes(encrypted.begin() + r.from, encrypted.begin() + r.to);
}

}  // namespace

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv,
                                                       std::string_view keyType, std::string_view blockMode,
                                                       std::string_view outputRange, const RandomSource& random) {
    // Upper-casing cannot fail, so doing it first leaves the order of the checks unchanged.
    const std::string type = text::toUpperSimple(keyType);
    const std::string mode = text::toUpperSimple(blockMode);
    if (auto ok = validate(numberOfParts, type, mode, key.size()); !ok) return std::unexpected(std::move(ok.error()));

    const auto encrypt = [&](std::span<const std::uint8_t> data) {
        return encryptBytesWithBlockAndMode(zeroSecret, data, iv, type, mode);
    };
    const auto n = static_cast<std::size_t>(numberOfParts);

    SecretBytes a(key.size());
    if (auto drawn = random(a); !drawn) return std::unexpected(std::move(drawn.error()));
    auto encryptedA = encrypt(a);
    if (!encryptedA) return std::unexpected(std::move(encryptedA.error()));
    const auto range = checkOutputRange(outputRange, static_cast<std::int64_t>(encryptedA->size()));
    if (!range) return std::unexpected(range.error());

    PartCodes codes;
    codes.parts.reserve(n);
    codes.partMacs.reserve(n);
    codes.partMacs.push_back(cut(*encryptedA, *range));
    auto b = xorByteArray(a, key);
    if (!b) return std::unexpected(std::move(b.error()));
    codes.parts.push_back(std::move(a));

    SecretBytes c;
    SecretBytes macC;
    if (n == 3) {
        c.resize(key.size());
        if (auto drawn = random(c); !drawn) return std::unexpected(std::move(drawn.error()));
        auto encryptedC = encrypt(c);
        if (!encryptedC) return std::unexpected(std::move(encryptedC.error()));
        macC = cut(*encryptedC, *range);
        b = xorByteArray(*b, c);
        if (!b) return std::unexpected(std::move(b.error()));
    }

    auto encryptedB = encrypt(*b);
    if (!encryptedB) return std::unexpected(std::move(encryptedB.error()));
    codes.partMacs.push_back(cut(*encryptedB, *range));
    codes.parts.push_back(std::move(*b));
    if (n == 3) {
        codes.parts.push_back(std::move(c));
        codes.partMacs.push_back(std::move(macC));
    }

    auto encryptedKey = encrypt(key);
    if (!encryptedKey) return std::unexpected(std::move(encryptedKey.error()));
    codes.keyMac = cut(*encryptedKey, *range);
    return codes;
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv,
                                                       std::string_view keyType, std::string_view blockMode,
                                                       std::string_view outputRange) {
    return generatePartCode(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange,
                            RandomSource(&systemRandom));
}

std::expected<SecretBytes, std::string> xorByteArray(std::span<const std::uint8_t> a,
                                                     std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::unexpected(std::string("key_length_not_match"));
    SecretBytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace keysplit
