#include "keysplit/part_code.hpp"

#include <array>

#include "block_cipher.hpp"
#include "keyed_checks.hpp"
#include "keysplit/parity.hpp"
#include "names.hpp"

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
    if (!detail::namesAnyCase(name, "ODD"))
        return std::unexpected(std::string("parity not supported (should be odd or empty)"));
    if (keyType != KeyType::des) return std::unexpected(std::string("odd parity is for DES keys only"));
    return true;
}

// What a split makes of each part and of the key: the MACs (none when `params` is null), and
// the KCVs when `kcvMethod` is set, which it is only with MACs keyed by the data itself, so
// that one keyed cipher makes both. The output range is resolved at the first MAC.
struct Checks {
    const MacSpec* params;
    std::optional<KcvMethod> kcvMethod;
    KeyType keyType;
    std::optional<OutputRange> range;
};

// The MAC of `data` and its KCV into `kcv`, both under one cipher keyed with `data`.
std::expected<SecretBytes, std::string> macAndKcv(std::span<const std::uint8_t> data, Checks& checks, Kcv& kcv) {
    detail::BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = detail::keyBlockCipher(cipher, data, checks.keyType); !keyed)
        return std::unexpected(std::move(keyed.error()));
    auto mac = detail::macInRun(data, *checks.params, checks.range, &cipher);
    if (mac) kcv = detail::kcvKeyed(cipher, *checks.kcvMethod);
    return mac;
}

// The MAC of `data` into `mac` (empty without MACs) and, when `checks` makes KCVs, its KCV
// into `kcv`.
std::expected<void, std::string> checksOf(std::span<const std::uint8_t> data, Checks& checks, SecretBytes& mac,
                                          Kcv& kcv) {
    if (checks.params == nullptr) {
        mac = SecretBytes();
        return {};
    }
    auto made =
        checks.kcvMethod ? macAndKcv(data, checks, kcv) : detail::macInRun(data, *checks.params, checks.range, nullptr);
    if (!made) return std::unexpected(std::move(made.error()));
    mac = std::move(*made);
    return {};
}

// Draws a part of `length` random bytes, with odd parity when asked, and makes its checks.
std::expected<void, std::string> drawPart(SecretBytes& part, SecretBytes& mac, Kcv& kcv, std::size_t length,
                                          bool oddParity, Checks& checks, const RandomSource& random) {
    part.resize(length);
    if (auto drawn = random(part); !drawn) return std::unexpected(std::move(drawn.error()));
    if (oddParity) setOddParity(part);
    return checksOf(part, checks, mac, kcv);
}

// The split itself, once the request is valid: parts, their checks, and odd parity when
// asked. The KCVs are returned only when `checks` makes them.
std::expected<PartCodes, std::string> split(std::span<const std::uint8_t> key, std::size_t n, Checks& checks,
                                            bool oddParity, const RandomSource& random) {
    PartCodes codes;
    codes.parts.resize(n);  // A, B, C: B is filled last, after C is known
    codes.partMacs.resize(n);
    std::array<Kcv, 3> kcvs{};
    Kcv keyKcv{};

    // A: drawn; its MAC also resolves the range, before anything else is done.
    if (auto drawn = drawPart(codes.parts[0], codes.partMacs[0], kcvs[0], key.size(), oddParity, checks, random);
        !drawn)
        return std::unexpected(std::move(drawn.error()));

    auto b = xorByteArray(codes.parts[0], key);  // B = A XOR key
    if (!b) return std::unexpected(std::move(b.error()));
    if (n == 3) {
        if (auto drawn = drawPart(codes.parts[2], codes.partMacs[2], kcvs[2], key.size(), oddParity, checks, random);
            !drawn)
            return std::unexpected(std::move(drawn.error()));
        const SecretBytes& c = codes.parts[2];
        for (std::size_t i = 0; i < c.size(); ++i) (*b)[i] ^= c[i];  // B = A XOR key XOR C
    }
    if (oddParity) setOddParity(*b);
    if (auto made = checksOf(*b, checks, codes.partMacs[1], kcvs[1]); !made)
        return std::unexpected(std::move(made.error()));
    codes.parts[1] = std::move(*b);

    if (auto made = checksOf(key, checks, codes.keyMac, keyKcv); !made) return std::unexpected(std::move(made.error()));
    if (checks.kcvMethod) {
        codes.partKcvs.assign(kcvs.begin(), kcvs.begin() + static_cast<std::ptrdiff_t>(n));
        codes.keyKcv = keyKcv;
    }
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
    // With MACs keyed by the data itself, the KCVs come from the same keyed ciphers, made in
    // the split; they are made there only when no option fault will discard them.
    const bool kcvsInSplit = options.kcv && options.macs && !zeroSecret && method && oddParity;
    Checks checks{options.macs ? &params : nullptr, kcvsInSplit ? method.value() : std::optional<KcvMethod>(),
                  valid->keyType, std::nullopt};
    auto codes = split(key, static_cast<std::size_t>(numberOfParts), checks, oddParity.value_or(false), random);
    if (!codes) return codes;
    if (!method) return std::unexpected(method.error());
    if (!oddParity) return std::unexpected(oddParity.error());

    if (options.kcv && !kcvsInSplit) {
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
