/*
 * Draws a fresh AES or DES key of the length asked for. The type's name is parsed first, since the
 * lengths allowed depend on it, then the caller's random source fills a buffer that is drawn again
 * while it is all zeros. The shorter overload runs the same path with the kernel's source.
 */
#include <algorithm>

#include "keysplit/parity.hpp"
#include "keysplit/part_code.hpp"

namespace keysplit {
namespace {

// How often an all-zero draw is drawn again before the source is judged broken: a sound
// source gives all zeros for even 8 bytes with a chance of 2^-64.
constexpr int kMaxDraws = 8;

std::expected<void, std::string> checkLength(std::int64_t length, KeyType type) {
    const auto invalid = [&](std::string_view name, std::string_view lengths) {
        return std::unexpected("invalid key length " + std::to_string(length) + " for " + std::string(name) +
                               " keys (should be " + std::string(lengths) + ")");
    };
    if (type == KeyType::aes) {
        if (length != 16 && length != 32) return invalid("AES", "16 or 32");
    } else if (length != 8 && length != 16 && length != 24) {
        return invalid("DES", "8, 16 or 24");
    }
    return {};
}

}  // namespace

std::expected<SecretBytes, std::string> generateKey(std::int64_t length, std::string_view keyType,
                                                    const RandomSource& random) {
    const auto type = parseKeyType(keyType);
    if (!type) return std::unexpected(std::string("key type not supported (should be AES or DES)"));
    // Must come before the buffer is made: a negative length cast to std::size_t would ask for a
    // huge one.
    if (auto checked = checkLength(length, *type); !checked) return std::unexpected(std::move(checked.error()));

    SecretBytes key(static_cast<std::size_t>(length));
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        if (auto drawn = random(key); !drawn) return std::unexpected(std::move(drawn.error()));
        if (std::any_of(key.begin(), key.end(), [](std::uint8_t b) { return b != 0; })) {
            // Parity is set after the zero test: on an all-zero draw it would turn each byte into
            // 0x01, and the test would pass.
            if (*type == KeyType::des) setOddParity(key);
            return key;
        }
    }
    return std::unexpected(std::string("the random source gives only zero bytes"));
}

std::expected<SecretBytes, std::string> generateKey(std::int64_t length, std::string_view keyType) {
    return generateKey(length, keyType, RandomSource(&systemRandom));
}

}  // namespace keysplit
