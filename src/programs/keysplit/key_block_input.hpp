// A key that arrives as a TR-31 key block (-input-tr31, -kbpk-file): unwrapped under its
// KBPK and split as a key given with -input, without a clear copy on the way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "keysplit/check_value.hpp"
#include "keysplit/secret_bytes.hpp"
#include "tool/input.hpp"

namespace keysplit::split {

struct KeyFromBlock {
    SecretBytes key;
    KeyType keyType;
    // The block's record for the forms: "# Key block:   usage P0, mode of use E, key version 00"
    // and a line for each KS and KV block, every line within 80 columns and ending in a line feed.
    std::string formLines;
};

// Reads the KBPK from `kbpkFile` (custody::readKeyFile's rules), then the block from
// `blockFile` ("-": the first line of `in`), opens it and judges the key for splitting: the
// header's algorithm must fit `keyTypeName` when it is given (A: AES; T or D: DES), the key
// must be a length keysplit splits (AES 16 or 32 bytes, DES 8, 16 or 24), and the block must
// not mark it as not exportable. Errors, one line each, never showing key material:
//   KBPK file (-kbpk-file): <custody::readKeyFile's error>
//   KBPK (-kbpk-file): <checkKeyBlockProtectionKey's error>
//   key block (-input-tr31): <custody::readKeyBlockText's or unwrapKeyBlock's error>
//   key type (-key-type) not supported (should be AES or DES)
//   key block (-input-tr31): algorithm A (an AES key) does not fit key type (-key-type) DES
//   key block (-input-tr31): exportability N (character 12): the key may not leave its protection, and components would
//   take it out key block (-input-tr31): a 24-byte AES key; keysplit splits AES keys of 16 or 32 bytes
std::expected<KeyFromBlock, std::string> readKeyFromBlock(std::string_view blockFile, std::string_view kbpkFile,
                                                          std::string_view keyTypeName, tool::Input& in);

}  // namespace keysplit::split
