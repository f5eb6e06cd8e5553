#include "keysplit/part_code.hpp"

#include "keysplit/parity.hpp"
#include "text/unicode.hpp"

namespace keysplit {
namespace {

// The longest keys the length checks let through.
constexpr std::size_t kMaxAesKeyLength = 64;
constexpr std::size_t kMaxDesKeyLength = 24;

struct Validated {
    KeyType keyType;
    BlockMode blockMode;
};

std::expected<Validated, std::string> validate(std::int64_t numberOfParts, std::string_view keyType,
                                               std::string_view blockMode, std::size_t keyLength) {
    if (numberOfParts != 2 && numberOfParts != 3)
        return std::unexpected(std::string("incorrect number of parts (should be 2 or 3)"));
    const auto type = parseKeyType(keyType);
    if (!type) return std::unexpected(std::string("key type not supported (should be AES or DES)"));
    const auto mode = parseBlockMode(blockMode);
    if (!mode) return std::unexpected(std::string("block mode not supported (should be ECB or CBC)"));
    if (*type == KeyType::aes && (keyLength % 16 != 0 || keyLength > kMaxAesKeyLength))
        return std::unexpected(std::string("invalud input length for AES key, should be 16/32/64"));
    if (*type == KeyType::des && (keyLength % 8 != 0 || keyLength > kMaxDesKeyLength))
        return std::unexpected(std::string("invalud input length for DES key, should be 8/16/24"));
    return Validated{*type, *mode};
}

std::expected<KcvMethod, std::string> readKcvMethod(std::string_view name, KeyType keyType) {
    if (name.empty()) return defaultKcvMethod(keyType);
    const auto method = parseKcvMethod(name);
    if (!method) return std::unexpected(std::string("KCV method not supported (should be ECB or CMAC)"));
    return *method;
}

// Whether the parts get odd parity.
std::expected<bool, std::string> readParity(std::string_view name, KeyType keyType) {
    if (name.empty()) return false;
    if (text::toUpperSimple(name) != "ODD")
        return std::unexpected(std::string("parity not supported (should be odd or empty)"));
    if (keyType != KeyType::des) return std::unexpected(std::string("odd parity is for DES keys only"));
    return true;
}

// The MAC of `data`, or nothing when the split makes none (`params` null).
std::expected<SecretBytes, std::string> macOf(std::span<const std::uint8_t> data, const MacSpec* params) {
    if (params == nullptr) return SecretBytes();
    return computeMac(data, *params);
}

// Draws a part of `length` random bytes, with odd parity when asked, and makes its MAC
// (none when `params` is null).
std::expected<void, std::string> drawPart(SecretBytes& part, SecretBytes& mac, std::size_t length, bool oddParity,
                                          const MacSpec* params, const RandomSource& random) {
    part.resize(length);
    if (auto drawn = random(part); !drawn) return std::unexpected(std::move(drawn.error()));
    if (oddParity) setOddParity(part);
    auto made = macOf(part, params);
    if (!made) return std::unexpected(std::move(made.error()));
    mac = std::move(*made);
    return {};
}

// The split itself, once the request is valid: parts, MACs (unless `params` is null), and
// odd parity when asked.
std::expected<PartCodes, std::string> split(std::span<const std::uint8_t> key, std::size_t n, const MacSpec* params,
                                            bool oddParity, const RandomSource& random) {
    PartCodes codes;
    codes.parts.resize(n);  // A, B, C: B is filled last, after C is known
    codes.partMacs.resize(n);

    // A: drawn; its MAC also resolves the range, before anything else is done.
    if (auto drawn = drawPart(codes.parts[0], codes.partMacs[0], key.size(), oddParity, params, random); !drawn)
        return std::unexpected(std::move(drawn.error()));

    auto b = xorByteArray(codes.parts[0], key);  // B = A XOR key
    if (!b) return std::unexpected(std::move(b.error()));
    if (n == 3) {
        if (auto drawn = drawPart(codes.parts[2], codes.partMacs[2], key.size(), oddParity, params, random); !drawn)
            return std::unexpected(std::move(drawn.error()));
        const SecretBytes& c = codes.parts[2];
        for (std::size_t i = 0; i < c.size(); ++i) (*b)[i] ^= c[i];  // B = A XOR key XOR C
    }
    if (oddParity) setOddParity(*b);
    auto macB = macOf(*b, params);
    if (!macB) return std::unexpected(std::move(macB.error()));
    codes.partMacs[1] = std::move(*macB);
    codes.parts[1] = std::move(*b);

    auto keyMac = macOf(key, params);
    if (!keyMac) return std::unexpected(std::move(keyMac.error()));
    codes.keyMac = std::move(*keyMac);
    return codes;
}

}  // namespace

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options, const RandomSource& random) {
    const auto valid = validate(numberOfParts, keyType, blockMode, key.size());
    if (!valid) return std::unexpected(valid.error());
    const MacSpec params{valid->keyType, valid->blockMode, zeroSecret, iv, outputRange};
    if (!options.macs && !options.kcv) return std::unexpected(std::string("a split without MACs needs KCVs"));

    // The options are read now but their faults reported only after the split succeeds, so
    // that they never hide a fault of the request without them.
    const auto method = readKcvMethod(options.kcvMethod, valid->keyType);
    const auto oddParity = readParity(options.parity, valid->keyType);
    auto codes = split(key, static_cast<std::size_t>(numberOfParts), options.macs ? &params : nullptr,
                       oddParity.value_or(false), random);
    if (!codes) return codes;
    if (!method) return std::unexpected(method.error());
    if (!oddParity) return std::unexpected(oddParity.error());

    if (options.kcv) {
        // The cipher took every one of these arrays (or zero bytes of the same length) for
        // the MACs, so it takes them here too.
        codes->partKcvs.reserve(codes->parts.size());
        for (const auto& part : codes->parts) {
            const auto kcv = computeKcv(part, valid->keyType, *method);
            if (!kcv) return std::unexpected(kcv.error());
            codes->partKcvs.push_back(*kcv);
        }
        const auto kcv = computeKcv(key, valid->keyType, *method);
        if (!kcv) return std::unexpected(kcv.error());
        codes->keyKcv = *kcv;
    }
    return codes;
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options) {
    return generatePartCode(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, options,
                            RandomSource(&systemRandom));
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const RandomSource& random) {
    return generatePartCode(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, SplitOptions{},
                            random);
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange) {
    return generatePartCode(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, SplitOptions{},
                            RandomSource(&systemRandom));
}

std::expected<SecretBytes, std::string> xorByteArray(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::unexpected(std::string("key_length_not_match"));
    SecretBytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace keysplit
