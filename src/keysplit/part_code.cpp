#include "keysplit/part_code.hpp"

#include <array>

#include "keysplit/encrypt_into.hpp"
#include "text/unicode.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kMaxKeyLength = 64;  // the longest key the length checks let through

std::expected<void, std::string> validate(std::int64_t numberOfParts, std::string_view keyType,
                                          std::string_view blockMode, std::size_t keyLength) {
    if (numberOfParts != 2 && numberOfParts != 3)
        return std::unexpected(std::string("incorrect number of parts (should be 2 or 3)"));
    if (keyType != "AES" && keyType != "DES")
        return std::unexpected(std::string("key type not supported (should be AES or DES)"));
    if (blockMode != "ECB" && blockMode != "CBC")
        return std::unexpected(std::string("block mode not supported (should be ECB or CBC)"));
    if (keyType == "AES" && (keyLength % 16 != 0 || keyLength > kMaxKeyLength))
        return std::unexpected(std::string("invalud input length for AES key, should be 16/32/64"));
    if (keyType == "DES" && (keyLength % 8 != 0 || keyLength > 24))
        return std::unexpected(std::string("invalud input length for DES key, should be 8/16/24"));
    return {};
}

}  // namespace

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const RandomSource& random) {
    // Upper-casing cannot fail, so doing it first leaves the order of the checks unchanged.
    const std::string type = text::toUpperSimple(keyType);
    const std::string mode = text::toUpperSimple(blockMode);
    if (auto ok = validate(numberOfParts, type, mode, key.size()); !ok) return std::unexpected(std::move(ok.error()));

    // Every encrypted output goes to this one buffer, and only its MAC is kept. The key is at
    // most kMaxKeyLength bytes after validation.
    std::array<std::uint8_t, kMaxKeyLength> scratch;
    WipeOnExit wipeScratch(scratch.data(), scratch.size());
    const std::span<std::uint8_t> encrypted = std::span(scratch).first(key.size());
    const auto encrypt = [&](std::span<const std::uint8_t> data) {
        return detail::encryptInto(zeroSecret, data, iv, type, mode, encrypted);
    };
    OutputRange range{};
    const auto mac = [&] { return SecretBytes(encrypted.begin() + range.from, encrypted.begin() + range.to); };

    const auto n = static_cast<std::size_t>(numberOfParts);
    PartCodes codes;
    codes.parts.resize(n);  // A, B, C: B is filled last, after C is known
    codes.partMacs.resize(n);

    SecretBytes& a = codes.parts[0];
    a.resize(key.size());
    if (auto drawn = random(a); !drawn) return std::unexpected(std::move(drawn.error()));
    if (auto done = encrypt(a); !done) return std::unexpected(std::move(done.error()));
    const auto resolved = checkOutputRange(outputRange, static_cast<std::int64_t>(encrypted.size()));
    if (!resolved) return std::unexpected(resolved.error());
    range = *resolved;
    codes.partMacs[0] = mac();

    auto b = xorByteArray(a, key);  // B = A XOR key
    if (!b) return std::unexpected(std::move(b.error()));
    if (n == 3) {
        SecretBytes& c = codes.parts[2];
        c.resize(key.size());
        if (auto drawn = random(c); !drawn) return std::unexpected(std::move(drawn.error()));
        if (auto done = encrypt(c); !done) return std::unexpected(std::move(done.error()));
        codes.partMacs[2] = mac();
        for (std::size_t i = 0; i < c.size(); ++i) (*b)[i] ^= c[i];  // B = A XOR key XOR C
    }
    if (auto done = encrypt(*b); !done) return std::unexpected(std::move(done.error()));
    codes.partMacs[1] = mac();
    codes.parts[1] = std::move(*b);

    if (auto done = encrypt(key); !done) return std::unexpected(std::move(done.error()));
    codes.keyMac = mac();
    return codes;
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange) {
    return generatePartCode(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange,
                            RandomSource(&systemRandom));
}

std::expected<SecretBytes, std::string> xorByteArray(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::unexpected(std::string("key_length_not_match"));
    SecretBytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace keysplit
