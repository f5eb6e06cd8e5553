// The formed key out as a key block (-tr31, -kbpk-file), so that it never has to leave in
// clear: the header checked when the options are read, the KBPK read from its file before
// any component is, the key's length checked as soon as the first component gives it, and
// the block made and printed only when every check passed.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keysplit/check_value.hpp"
#include "keysplit/key_block.hpp"
#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

struct KeyBlockOutput {
    KeyBlockHeader header;      // checked
    std::string_view kbpkFile;  // as given
    SecretBytes kbpk;           // empty until loadKeyBlockKey has read it
};

// Reads the KBPK from its file and checks the header against the KBPK and against the key
// type when the options give it; nothing to do without -tr31. Errors, each one line:
//   TR-31 header (-tr31): algorithm A is for AES keys, not DES   (T and D: for DES keys, not AES)
//   KBPK file (-kbpk-file): <custody::readKeyFile's error>
//   KBPK (-kbpk-file): <checkKeyBlockProtectionKey's error>
std::expected<void, std::string> loadKeyBlockKey(std::optional<KeyBlockOutput>& output, std::optional<KeyType> keyType);

// Checks that a key of `keyType` and `keyLength` bytes can leave in the block: nothing to
// check without -tr31. Errors: the algorithm's, as loadKeyBlockKey words it (for a key type
// that forms said), and "key block: <checkKeyBlockKey's error>".
std::expected<void, std::string> checkKeyBlockFits(const std::optional<KeyBlockOutput>& output, KeyType keyType,
                                                   std::size_t keyLength);

// "Key TR31: <block>\n" for `key`, its padding drawn from `random`; empty without -tr31.
// Errors: "key block: <wrapKeyBlock's error>", "key block: padding: <random's error>".
std::expected<std::string, std::string> keyBlockLine(const std::optional<KeyBlockOutput>& output,
                                                     const SecretBytes& key, const RandomSource& random = systemRandom);

}  // namespace keysplit::combine
