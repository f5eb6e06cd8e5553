#include "keysplit/part_code.hpp"

#include <array>
#include <cstring>

#include "block_cipher.hpp"
#include "encrypt_into.hpp"
#include "keyed_checks.hpp"
#include "kernel_random.hpp"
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

}  // namespace

// Fills SplitCodes: the one place that knows its layout besides its accessors.
struct detail::SplitWriter {
    static void lay(SplitCodes& codes, std::size_t parts, std::size_t keyLength, std::size_t macLength) {
        codes.parts_ = parts;
        codes.keyLength_ = keyLength;
        codes.macLength_ = macLength;
        codes.bytes_.resize(parts * keyLength + (parts + 1) * macLength);
    }
    static std::span<std::uint8_t> part(SplitCodes& codes, std::size_t i) {
        return std::span(codes.bytes_).subspan(i * codes.keyLength_, codes.keyLength_);
    }
    // The MAC of part i; i == parts is the key's.
    static std::span<std::uint8_t> mac(SplitCodes& codes, std::size_t i) {
        return std::span(codes.bytes_)
            .subspan(codes.parts_ * codes.keyLength_ + i * codes.macLength_, codes.macLength_);
    }
    // The KCV of part i; i == parts is the key's.
    static Kcv& kcv(SplitCodes& codes, std::size_t i) {
        if (i < codes.parts_) return codes.partKcvs_[i];
        if (!codes.keyKcv_) codes.keyKcv_.emplace();
        return *codes.keyKcv_;
    }
};

namespace {

// A split in progress: its request, read once, and the ciphers and the scratch block it
// uses for every part and for the key, wiped once when it ends. Every check value is made
// under one keyed cipher: with MACs keyed by the data, its KCV comes from the same schedule;
// with MACs keyed by zero bytes, that schedule is made once for all of them.
class Splitter {
public:
    Splitter(const MacSpec* params, std::optional<KcvMethod> kcvMethod, KeyType keyType, std::size_t keyLength)
        : params_(params),
          kcvMethod_(kcvMethod),
          keyType_(keyType),
          // Read against the length every encrypted output has (each is as long as its data);
          // a fault is reported once the first part is encrypted, after the cipher's own.
          range_(params != nullptr ? checkOutputRange(params->outputRange, static_cast<std::int64_t>(keyLength))
                                   : OutputRange{0, 0}) {}
    Splitter(const Splitter&) = delete;
    Splitter& operator=(const Splitter&) = delete;
    ~Splitter() {
        own_.wipe();
        zero_.wipe();
        secureWipe(encrypted_.data(), encrypted_.size());
    }

    // The MAC length the range gives; 0 without MACs or with a range that fails.
    std::size_t macLength() const {
        return params_ != nullptr && range_ ? static_cast<std::size_t>(range_->to - range_->from) : 0;
    }

    // The checks of `data` into `mac` (macLength() bytes) and, when KCVs are made, `kcv`.
    std::expected<void, std::string> check(std::span<const std::uint8_t> data, std::span<std::uint8_t> mac, Kcv* kcv) {
        bool ownKeyed = false;
        if (params_ != nullptr) {
            const detail::BlockCipher* cipher = &own_;
            if (params_->zeroSecret) {
                if (auto keyed = keyZero(data.size()); !keyed) return keyed;
                cipher = &zero_;
            } else {
                if (auto keyed = detail::keyBlockCipher(own_, data, keyType_); !keyed) return keyed;
                ownKeyed = true;
            }
            const std::span<std::uint8_t> out = std::span(encrypted_).first(data.size());
            if (auto done = detail::encryptKeyed(*cipher, data, params_->iv, params_->blockMode, out); !done)
                return done;
            if (!range_) return std::unexpected(range_.error());
            const std::uint8_t* from = out.data() + range_->from;
            for (std::uint8_t& byte : mac) byte = *from++;
        }
        if (kcvMethod_ && kcv != nullptr) {
            if (!ownKeyed)
                if (auto keyed = detail::keyBlockCipher(own_, data, keyType_); !keyed) return keyed;
            *kcv = detail::kcvKeyed(own_, *kcvMethod_);
        }
        return {};
    }

    // check() of a later part or of the key, once part A's checks passed: the same length,
    // key type, IV and range, so nothing is left that could fail.
    void checkAgain(std::span<const std::uint8_t> data, std::span<std::uint8_t> mac, Kcv* kcv) noexcept {
        const detail::BlockCipher* cipher = &zero_;
        if (params_ != nullptr) {
            if (!params_->zeroSecret) {
                detail::rekeyBlockCipher(own_, data, keyType_);
                cipher = &own_;
            }
            const std::span<std::uint8_t> out = std::span(encrypted_).first(data.size());
            detail::encryptAgain(*cipher, data, params_->iv, params_->blockMode, out);
            const std::uint8_t* from = out.data() + range_->from;
            for (std::uint8_t& byte : mac) byte = *from++;
        }
        if (kcvMethod_ && kcv != nullptr) {
            if (cipher != &own_) detail::rekeyBlockCipher(own_, data, keyType_);
            *kcv = detail::kcvKeyed(own_, *kcvMethod_);
        }
    }

private:
    // The zero key of the data's length, scheduled at its first MAC. Every key the ciphers
    // take is at most 32 bytes; longer data is refused with its own length.
    std::expected<void, std::string> keyZero(std::size_t length) {
        if (zeroKeyed_) return {};
        static constexpr std::array<std::uint8_t, AES256_KEY_SIZE> kZeroKey{};
        if (length > kZeroKey.size())
            return std::unexpected(detail::invalidKeySize(keyType_ == KeyType::aes ? "aes" : "des", length));
        if (auto keyed = detail::keyBlockCipher(zero_, std::span(kZeroKey).first(length), keyType_); !keyed)
            return keyed;
        zeroKeyed_ = true;
        return {};
    }

    const MacSpec* params_;
    std::optional<KcvMethod> kcvMethod_;
    KeyType keyType_;
    std::expected<OutputRange, std::string> range_;  // unused without MACs
    detail::BlockCipher own_;
    detail::BlockCipher zero_;
    bool zeroKeyed_ = false;
    std::array<std::uint8_t, kMaxAesKeyLength> encrypted_;  // every valid key's length fits
};

// out[i] = x[i] XOR y[i] for n bytes; `out` may be `x`. Eight bytes at a time (every key is
// a whole number of them), with plain pointers that check no index.
void xorInto(std::uint8_t* out, const std::uint8_t* x, const std::uint8_t* y, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, x + i, 8);
        std::memcpy(&b, y + i, 8);
        a ^= b;
        std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<std::uint8_t>(x[i] ^ y[i]);
}

// Fills `part` from `random`, with odd parity when asked.
template <class Draw>
std::expected<void, std::string> drawPart(std::span<std::uint8_t> part, bool oddParity, Draw& random) {
    if (auto drawn = random(part); !drawn) return std::unexpected(std::move(drawn.error()));
    if (oddParity) setOddParity(part);
    return {};
}

// The split itself, once the request is valid: A drawn and checked (its MAC resolving the
// range before anything else is done: every fault a check can find shows there), C likewise,
// B = A XOR key (XOR C) with parity, then the key.
template <class Draw>
std::expected<void, std::string> split(SplitCodes& codes, std::span<const std::uint8_t> key, std::size_t n,
                                       Splitter& splitter, bool oddParity, bool kcvs, Draw& random) {
    using W = detail::SplitWriter;
    const auto kcvOf = [&](std::size_t i) { return kcvs ? &W::kcv(codes, i) : nullptr; };
    const std::span<std::uint8_t> a = W::part(codes, 0);
    if (auto drawn = drawPart(a, oddParity, random); !drawn) return drawn;
    if (auto made = splitter.check(a, W::mac(codes, 0), kcvOf(0)); !made) return made;
    const std::span<std::uint8_t> b = W::part(codes, 1);
    xorInto(b.data(), a.data(), key.data(), key.size());
    if (n == 3) {
        const std::span<std::uint8_t> c = W::part(codes, 2);
        if (auto drawn = drawPart(c, oddParity, random); !drawn) return drawn;
        splitter.checkAgain(c, W::mac(codes, 2), kcvOf(2));
        xorInto(b.data(), b.data(), c.data(), key.size());
    }
    if (oddParity) setOddParity(b);
    splitter.checkAgain(b, W::mac(codes, 1), kcvOf(1));
    splitter.checkAgain(key, W::mac(codes, n), kcvOf(n));
    return {};
}

template <class Draw>
std::expected<SplitCodes, std::string> splitWith(std::int64_t numberOfParts, bool zeroSecret,
                                                 std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                 std::string_view keyType, std::string_view blockMode,
                                                 std::string_view outputRange, const SplitOptions& options,
                                                 Draw& random) {
    const auto valid = validate(numberOfParts, keyType, blockMode, key.size());
    if (!valid) return std::unexpected(valid.error());
    const MacSpec params{valid->keyType, valid->blockMode, zeroSecret, iv, outputRange};
    if (!options.macs && !options.kcv) return std::unexpected(std::string("a split without MACs needs KCVs"));

    // The options are read now but their faults reported only after the split succeeds, so
    // that they never hide a fault of the request without them; the KCVs are made only when
    // no option fault will discard them.
    const auto method = readKcvMethod(options.kcvMethod, valid->keyType);
    const auto oddParity = readParity(options.parity, valid->keyType);
    const bool kcvs = options.kcv && method && oddParity;
    Splitter splitter(options.macs ? &params : nullptr, kcvs ? method.value() : std::optional<KcvMethod>(),
                      valid->keyType, key.size());
    const auto n = static_cast<std::size_t>(numberOfParts);
    SplitCodes codes;
    detail::SplitWriter::lay(codes, n, key.size(), splitter.macLength());
    if (auto done = split(codes, key, n, splitter, oddParity.value_or(false), kcvs, random); !done)
        return std::unexpected(std::move(done.error()));
    if (!method) return std::unexpected(method.error());
    if (!oddParity) return std::unexpected(oddParity.error());
    return codes;
}

// The results as PartCodes: an array for each part and each MAC.
PartCodes toPartCodes(const SplitCodes& split) {
    PartCodes codes;
    const std::size_t n = split.partCount();
    codes.parts.reserve(n);
    codes.partMacs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto part = split.part(i);
        codes.parts.emplace_back(part.begin(), part.end());
        const auto mac = split.partMac(i);
        codes.partMacs.emplace_back(mac.begin(), mac.end());
    }
    const auto keyMac = split.keyMac();
    codes.keyMac.assign(keyMac.begin(), keyMac.end());
    codes.partKcvs.assign(split.partKcvs().begin(), split.partKcvs().end());
    codes.keyKcv = split.keyKcv();
    return codes;
}

}  // namespace

std::expected<SplitCodes, std::string> splitKey(std::int64_t numberOfParts, bool zeroSecret,
                                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::string_view keyType, std::string_view blockMode,
                                                std::string_view outputRange, const SplitOptions& options,
                                                const RandomSource& random) {
    return splitWith(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, options, random);
}

std::expected<SplitCodes, std::string> splitKey(std::int64_t numberOfParts, bool zeroSecret,
                                                std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                std::string_view keyType, std::string_view blockMode,
                                                std::string_view outputRange, const SplitOptions& options) {
    auto random = [](std::span<std::uint8_t> out) { return detail::drawFromKernel(out); };
    return splitWith(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, options, random);
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options, const RandomSource& random) {
    auto split = splitKey(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, options, random);
    if (!split) return std::unexpected(std::move(split.error()));
    return toPartCodes(*split);
}

std::expected<PartCodes, std::string> generatePartCode(std::int64_t numberOfParts, bool zeroSecret,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> iv, std::string_view keyType,
                                                       std::string_view blockMode, std::string_view outputRange,
                                                       const SplitOptions& options) {
    auto split = splitKey(numberOfParts, zeroSecret, key, iv, keyType, blockMode, outputRange, options);
    if (!split) return std::unexpected(std::move(split.error()));
    return toPartCodes(*split);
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
