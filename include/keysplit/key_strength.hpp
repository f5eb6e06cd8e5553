// How strong a key is, in bits of security, as NIST SP 800-57 Part 1 (Rev. 5, Table 2)
// gives it: a key may protect another key only if it is at least as strong.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "keysplit/check_value.hpp"

namespace keysplit {

struct KeyStrength {
    std::string_view name;  // "single DES", "2-key TDES", "3-key TDES", "AES-128", "AES-192", "AES-256"
    unsigned bits;          // 56, 80, 112, 128, 192, 256
};

// The strength of a key of `keyType` that is `length` bytes long: a DES key of 8, 16 or 24
// bytes (single DES, 2-key and 3-key Triple DES) or an AES key of 16, 24 or 32 bytes.
// nullopt for any other length. Judged by length alone: a TDES key whose parts repeat is
// weaker than its length says (checkKeyBlockProtectionKey refuses such a KBPK).
std::optional<KeyStrength> keyStrength(KeyType keyType, std::size_t length) noexcept;

}  // namespace keysplit
