#include "keysplit/check_value.hpp"

#include <array>

#include "encrypt_into.hpp"
#include "names.hpp"
#include "text/unicode.hpp"

namespace keysplit {

std::optional<KeyType> parseKeyType(std::string_view name) {
    return detail::choiceNamed(text::toUpperSimple(name), detail::kKeyTypeNames);
}

std::optional<BlockMode> parseBlockMode(std::string_view name) {
    return detail::choiceNamed(text::toUpperSimple(name), detail::kBlockModeNames);
}

std::expected<SecretBytes, std::string> computeMac(std::span<const std::uint8_t> data, const MacSpec& params) {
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

    if (auto done =
            detail::encryptInto(params.zeroSecret, data, params.iv, params.keyType, params.blockMode, encrypted);
        !done)
        return std::unexpected(std::move(done.error()));
    const auto range = checkOutputRange(params.outputRange, static_cast<std::int64_t>(encrypted.size()));
    if (!range) return std::unexpected(range.error());
    return SecretBytes(encrypted.begin() + range->from, encrypted.begin() + range->to);
}

bool macRevealsData(const MacSpec& params, std::size_t dataLength) {
    if (!params.zeroSecret) return false;
    const auto range = checkOutputRange(params.outputRange, static_cast<std::int64_t>(dataLength));
    if (!range) return false;
    const std::int64_t block = params.keyType == KeyType::aes ? 16 : 8;
    const std::int64_t firstWhole = (range->from + block - 1) / block * block;
    return firstWhole + block <= range->to;
}

}  // namespace keysplit
