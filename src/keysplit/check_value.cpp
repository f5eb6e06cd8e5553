/*
 * Reads key type and block mode names in any letter case, and computes a MAC by encrypting the
 * data and cutting a range out of the ciphertext. computeMac makes one MAC on its own; macInRun
 * does its work and also lets a caller making several pass in a range and a keyed cipher to reuse.
 */
#include "keysplit/check_value.hpp"

#include <array>

#include "encrypt_into.hpp"
#include "keyed_checks.hpp"
#include "names.hpp"
#include "text/unicode.hpp"

namespace keysplit {

namespace detail {

bool namesAnyCase(std::string_view name, std::string_view upper) {
    // An ASCII prefix upper-cases byte for byte, so a difference in it is final.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (static_cast<unsigned char>(c) >= 0x80) return text::toUpperSimple(name) == upper;
        // The length test guards the read of upper[i] when name is longer, as with "aesx" against
        // "AES".
        if (i >= upper.size() || (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[i])
            return false;
    }
    // Here name is a prefix of upper: "ae" passes the loop against "AES" and fails on 2 against 3.
    return name.size() == upper.size();
}

}  // namespace detail

std::optional<KeyType> parseKeyType(std::string_view name) {
    return detail::choiceNamedAnyCase<detail::kKeyTypeNames>(name);
}

std::optional<BlockMode> parseBlockMode(std::string_view name) {
    return detail::choiceNamedAnyCase<detail::kBlockModeNames>(name);
}

std::expected<SecretBytes, std::string> computeMac(std::span<const std::uint8_t> data, const MacSpec& params) {
    std::optional<OutputRange> range;
    return detail::macInRun(data, params, range, nullptr);
}

std::expected<SecretBytes, std::string> detail::macInRun(std::span<const std::uint8_t> data, const MacSpec& params,
                                                         std::optional<OutputRange>& range, const BlockCipher* keyed) {
    // Keys of every valid request fit the stack buffer; anything longer gets wiped heap memory
    // (the cipher refuses it anyway, with its own length).
    std::array<std::uint8_t, 64> small;
    WipeOnExit wipeSmall(small.data(), small.size());
    SecretBytes large;
    std::span<std::uint8_t> encrypted;
    if (data.size() <= small.size()) {
        encrypted = std::span(small).first(data.size());
    } else {
        large.resize(data.size());
        encrypted = large;
    }

    // encryptKeyed sees neither zeroSecret nor keyType, so a cipher passed in must already be
    // keyed to suit both.
    if (auto done = keyed != nullptr
                        ? encryptKeyed(*keyed, data, params.iv, params.blockMode, encrypted)
                        : encryptInto(params.zeroSecret, data, params.iv, params.keyType, params.blockMode, encrypted);
        !done)
        return std::unexpected(std::move(done.error()));
    // A range already set is used unchecked, so later calls in a run need data of the same length.
    if (!range) {
        const auto resolved = checkOutputRange(params.outputRange, static_cast<std::int64_t>(encrypted.size()));
        if (!resolved) return std::unexpected(resolved.error());
        range = *resolved;
    }
    return SecretBytes(encrypted.begin() + range->from, encrypted.begin() + range->to);
}

}  // namespace keysplit
