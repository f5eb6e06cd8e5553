#include "key_block_output.hpp"

#include "custody/key_file.hpp"

namespace keysplit::combine {

namespace {

std::expected<void, std::string> checkAlgorithm(const KeyBlockOutput& output, KeyType keyType) {
    const bool aesHeader = output.header.algorithm() == 'A';
    if (aesHeader != (keyType == KeyType::aes))
        return std::unexpected(std::string("TR-31 header (-tr31): algorithm ") + output.header.algorithm() +
                               (aesHeader ? " is for AES keys, not DES" : " is for DES keys, not AES"));
    return {};
}

}  // namespace

std::expected<void, std::string> loadKeyBlockKey(std::optional<KeyBlockOutput>& output,
                                                 std::optional<KeyType> keyType) {
    if (!output) return {};
    if (keyType)
        if (auto fits = checkAlgorithm(*output, *keyType); !fits) return fits;
    auto kbpk = custody::readKeyFile(output->kbpkFile);
    if (!kbpk) return std::unexpected("KBPK file (-kbpk-file): " + kbpk.error());
    if (auto fits = checkKeyBlockProtectionKey(output->header, kbpk->size()); !fits)
        return std::unexpected("KBPK (-kbpk-file): " + fits.error());
    output->kbpk = std::move(*kbpk);
    return {};
}

std::expected<void, std::string> checkKeyBlockFits(const std::optional<KeyBlockOutput>& output, KeyType keyType,
                                                   std::size_t keyLength) {
    if (!output) return {};
    if (auto fits = checkAlgorithm(*output, keyType); !fits) return fits;
    if (auto fits = checkKeyBlockKey(output->header, output->kbpk.size(), keyLength); !fits)
        return std::unexpected("key block: " + fits.error());
    return {};
}

std::expected<std::string, std::string> keyBlockLine(const std::optional<KeyBlockOutput>& output,
                                                     const SecretBytes& key, const RandomSource& random) {
    if (!output) return std::string();
    SecretBytes padding(keyBlockPaddingLength(output->header, key.size()));
    if (auto drawn = random(padding); !drawn) return std::unexpected("key block: padding: " + drawn.error());
    auto block = wrapKeyBlock(output->header.text, output->kbpk, key, padding);
    if (!block) return std::unexpected("key block: " + block.error());
    return "Key TR31: " + *block + "\n";
}

}  // namespace keysplit::combine
