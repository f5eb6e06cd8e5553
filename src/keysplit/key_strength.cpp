#include "keysplit/key_strength.hpp"

#include <array>

namespace keysplit {
namespace {

struct Row {
    KeyType type;
    std::size_t length;
    KeyStrength strength;
};

// NIST SP 800-57 Part 1 Rev. 5, Table 2; single DES (withdrawn) at its 56 key bits.
constexpr std::array<Row, 6> kTable{{
    {KeyType::des, 8, {"single DES", 56}},
    {KeyType::des, 16, {"2-key TDES", 80}},
    {KeyType::des, 24, {"3-key TDES", 112}},
    {KeyType::aes, 16, {"AES-128", 128}},
    {KeyType::aes, 24, {"AES-192", 192}},
    {KeyType::aes, 32, {"AES-256", 256}},
}};

}  // namespace

std::optional<KeyStrength> keyStrength(KeyType keyType, std::size_t length) noexcept {
    for (const Row& row : kTable)
        if (row.type == keyType && row.length == length) return row.strength;
    return std::nullopt;
}

}  // namespace keysplit
