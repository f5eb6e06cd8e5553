#include "keysplit/key_block.hpp"

#include <nettle/cbc.h>

#include <algorithm>
#include <array>
#include <vector>

#include "block_cipher.hpp"
#include "cmac.hpp"
#include "keysplit/secret_bytes.hpp"
#include "text/hex.hpp"

namespace keysplit {
namespace {

constexpr std::size_t kMaxBlockLength = 9999;  // 4 decimal digits in the header
constexpr std::size_t kLengthBytes = 2;        // the key's length in bits, before the key

constexpr std::string_view kUseVersion = "; use B (TDES KBPK) or D (AES KBPK)";

std::string number(std::size_t n) {
    return std::to_string(n);
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// What the header's version makes of the KBPK: the cipher of derivation, MAC and encryption.
KeyType cipherOf(const KeyBlockHeader& header) noexcept {
    return header.version() == 'B' ? KeyType::des : KeyType::aes;
}

std::size_t cipherBlock(const KeyBlockHeader& header) noexcept {
    return header.version() == 'B' ? 8 : 16;
}

// The derivation's name for the KBPK's algorithm: 2- or 3-key TDES, AES-128/192/256.
std::uint16_t derivationAlgorithm(KeyType cipher, std::size_t kbpkLength) noexcept {
    if (cipher == KeyType::des) return kbpkLength == 16 ? 0x0000 : 0x0001;
    return static_cast<std::uint16_t>(kbpkLength == 16 ? 0x0002 : kbpkLength == 24 ? 0x0003 : 0x0004);
}

enum class KeyUsage : std::uint8_t { encryption = 0, mac = 1 };

// The key of `usage`, as long as the KBPK: CMACs of the derivation data under the KBPK for
// counters 1, 2, ..., concatenated and cut to length.
SecretBytes deriveKey(KeyType cipher, std::span<const std::uint8_t> kbpk, KeyUsage usage) {
    const std::uint16_t algorithm = derivationAlgorithm(cipher, kbpk.size());
    const auto bits = static_cast<std::uint16_t>(kbpk.size() * 8);
    SecretBytes derived(kbpk.size());
    std::size_t filled = 0;
    for (std::uint8_t counter = 1; filled < derived.size(); ++counter) {
        const std::array<std::uint8_t, 8> data{counter,
                                               0,
                                               static_cast<std::uint8_t>(usage),
                                               0,
                                               static_cast<std::uint8_t>(algorithm >> 8),
                                               static_cast<std::uint8_t>(algorithm),
                                               static_cast<std::uint8_t>(bits >> 8),
                                               static_cast<std::uint8_t>(bits)};
        detail::CmacTag tag;
        WipeOnExit wipeTag(&tag, sizeof tag);
        // Not met: the KBPK's length was checked before; an empty key fails later.
        if (!detail::cmac(kbpk, cipher, data, tag)) return {};
        const std::size_t take = std::min(tag.size, derived.size() - filled);
        std::copy_n(tag.bytes.begin(), take, derived.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += take;
    }
    return derived;
}

std::string fourDigits(std::size_t n) {
    std::string digits = number(n);
    return std::string(4 - digits.size(), '0') + digits;
}

}  // namespace

std::expected<KeyBlockHeader, std::string> checkKeyBlockHeader(std::string_view header) {
    if (header.size() != kKeyBlockHeaderLength)
        return std::unexpected("a key block header is 16 characters, not " + number(header.size()));
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] < 0x20 || header[i] > 0x7E)
            return std::unexpected("character " + number(i + 1) + " of the header is not printable ASCII");
    const char version = header[0];
    if (version == 'A' || version == 'C')
        return std::unexpected(std::string("version ") + version + " is deprecated" + std::string(kUseVersion));
    if (version != 'B' && version != 'D')
        return std::unexpected(std::string("version ") + version + " is not supported" + std::string(kUseVersion));
    if (!std::all_of(header.begin() + 1, header.begin() + 5, isDigit))
        return std::unexpected(std::string("characters 2-5 (the block's length) are not 4 decimal digits"));
    const char algorithm = header[7];
    if (algorithm != 'T' && algorithm != 'D' && algorithm != 'A')
        return std::unexpected(std::string("algorithm ") + algorithm +
                               " (character 8) is not supported; use T (TDES), D (DES) or A (AES)");
    if (version == 'B' && algorithm == 'A')
        return std::unexpected(
            std::string("a TDES KBPK (version B) can't protect an AES key (algorithm A): use version D"));
    if (header.substr(12, 2) != "00")
        return std::unexpected(
            std::string("optional blocks (characters 13-14) are not supported yet; their count must be 00"));
    return KeyBlockHeader{std::string(header)};
}

std::expected<void, std::string> checkKeyBlockProtectionKey(const KeyBlockHeader& header, std::size_t kbpkLength) {
    if (header.version() == 'B') {
        if (kbpkLength == 16 || kbpkLength == 24) return {};
        return std::unexpected("version B needs a 16- or 24-byte TDES KBPK, not " + number(kbpkLength) + " bytes");
    }
    if (kbpkLength == 16 || kbpkLength == 24 || kbpkLength == 32) return {};
    return std::unexpected("version D needs a 16-, 24- or 32-byte AES KBPK, not " + number(kbpkLength) + " bytes");
}

std::expected<void, std::string> checkKeyBlockKey(const KeyBlockHeader& header, std::size_t kbpkLength,
                                                  std::size_t keyLength) {
    const char algorithm = header.algorithm();
    const bool fits = algorithm == 'T'   ? keyLength == 16 || keyLength == 24
                      : algorithm == 'D' ? keyLength == 8
                                         : keyLength == 16 || keyLength == 24 || keyLength == 32;
    if (!fits) {
        const std::string_view lengths = algorithm == 'T'   ? "a 16- or 24-byte key"
                                         : algorithm == 'D' ? "an 8-byte key"
                                                            : "a 16-, 24- or 32-byte key";
        return std::unexpected(std::string("algorithm ") + algorithm + " (character 8 of the header) is for " +
                               std::string(lengths) + ", not " + number(keyLength) + " bytes");
    }
    if (kbpkLength < keyLength)
        return std::unexpected("a " + number(kbpkLength) + "-byte KBPK can't protect a " + number(keyLength) +
                               "-byte key: the KBPK must be at least as long");
    return {};
}

std::size_t keyBlockPaddingLength(const KeyBlockHeader& header, std::size_t keyLength) noexcept {
    const char algorithm = header.algorithm();
    const std::size_t longest = algorithm == 'T' ? 24 : algorithm == 'D' ? 8 : 32;
    const std::size_t block = cipherBlock(header);
    const std::size_t field = (kLengthBytes + std::max(longest, keyLength) + block - 1) / block * block;
    return field - kLengthBytes - keyLength;
}

std::expected<std::string, std::string> wrapKeyBlock(std::string_view headerText, std::span<const std::uint8_t> kbpk,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> padding) {
    auto header = checkKeyBlockHeader(headerText);
    if (!header) return std::unexpected(std::move(header.error()));
    if (auto ok = checkKeyBlockProtectionKey(*header, kbpk.size()); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = checkKeyBlockKey(*header, kbpk.size(), key.size()); !ok)
        return std::unexpected(std::move(ok.error()));
    const std::size_t block = cipherBlock(*header);
    const std::size_t fieldLength = kLengthBytes + key.size() + padding.size();
    if (fieldLength % block != 0)
        return std::unexpected("padding of " + number(padding.size()) +
                               " bytes leaves the key field short of a whole cipher block (" + number(block) +
                               " bytes)");
    const std::size_t macLength = block;
    const std::size_t total = kKeyBlockHeaderLength + 2 * fieldLength + 2 * macLength;
    if (total > kMaxBlockLength)
        return std::unexpected("the key block would be " + number(total) + " characters; at most 9999 fit its header");

    std::string out = header->text;
    const std::string digits = fourDigits(total);
    std::copy(digits.begin(), digits.end(), out.begin() + 1);

    // What the MAC covers: the header as sent, then the clear key field.
    SecretBytes macInput(kKeyBlockHeaderLength + fieldLength);  // sized once: growing would leave copies behind
    auto at = std::copy(out.begin(), out.end(), macInput.begin());
    const std::size_t bits = key.size() * 8;
    *at++ = static_cast<std::uint8_t>(bits >> 8);
    *at++ = static_cast<std::uint8_t>(bits);
    at = std::copy(key.begin(), key.end(), at);
    std::copy(padding.begin(), padding.end(), at);
    const std::span<const std::uint8_t> field = std::span(macInput).subspan(kKeyBlockHeaderLength);

    const KeyType cipherType = cipherOf(*header);
    const SecretBytes macKey = deriveKey(cipherType, kbpk, KeyUsage::mac);
    const SecretBytes encryptionKey = deriveKey(cipherType, kbpk, KeyUsage::encryption);
    detail::CmacTag mac;  // public once the block is made: it goes out in it
    if (auto made = detail::cmac(macKey, cipherType, macInput, mac); !made)
        return std::unexpected(std::move(made.error()));

    detail::BlockCipher cipher;
    WipeOnExit wipeCipher(&cipher.ctx, sizeof cipher.ctx);
    if (auto keyed = detail::keyBlockCipher(cipher, encryptionKey, cipherType); !keyed)
        return std::unexpected(std::move(keyed.error()));
    // cbc_encrypt carries the chaining value in this buffer, so it is a copy of the MAC.
    std::array<std::uint8_t, detail::kMaxBlockSize> chain{};
    WipeOnExit wipeChain(chain.data(), chain.size());
    std::copy_n(mac.bytes.begin(), block, chain.begin());
    std::vector<std::uint8_t> encrypted(fieldLength);
    cbc_encrypt(&cipher.ctx, cipher.encrypt, block, chain.data(), fieldLength, encrypted.data(), field.data());

    out.resize(total);
    char* hex = text::encodeHexUpper(encrypted, out.data() + kKeyBlockHeaderLength);
    text::encodeHexUpper(mac.view(), hex);
    return out;
}

}  // namespace keysplit
