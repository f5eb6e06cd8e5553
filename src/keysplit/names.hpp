// The names of the library's choices, as the cipher and the check values know them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "keysplit/check_value.hpp"

namespace keysplit::detail {

template <class Choice, std::size_t N>
using NameTable = std::array<std::pair<std::string_view, Choice>, N>;

inline constexpr NameTable<KeyType, 2> kKeyTypeNames{{{"AES", KeyType::aes}, {"DES", KeyType::des}}};
inline constexpr NameTable<BlockMode, 2> kBlockModeNames{{{"ECB", BlockMode::ecb}, {"CBC", BlockMode::cbc}}};
inline constexpr NameTable<KcvMethod, 2> kKcvMethodNames{{{"ECB", KcvMethod::ecb}, {"CMAC", KcvMethod::cmac}}};

// The choice `name` stands for, compared exactly; nothing for a name not in `table`.
template <class Choice, std::size_t N>
std::optional<Choice> choiceNamed(std::string_view name, const NameTable<Choice, N>& table) noexcept {
    for (const auto& [known, choice] : table)
        if (name == known) return choice;
    return std::nullopt;
}

// Whether `name` upper-cased (text::toUpperSimple) is exactly `upper`, an upper-case ASCII
// name. ASCII is compared as it stands, letter case aside, with no string made; only a name
// with other characters (some of which upper-case to ASCII letters) is upper-cased.
bool namesAnyCase(std::string_view name, std::string_view upper);

// The bytes of a name of at most eight characters as one word, the first in the lowest byte.
constexpr std::uint64_t nameWord(std::string_view name) noexcept {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < name.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(name[i])} << 8 * i;
    return word;
}

// `name` upper-cased as one word (nameWord) when it is at most eight ASCII characters, which
// upper-case byte for byte; nothing for any other name.
constexpr std::optional<std::uint64_t> asciiUpperWord(std::string_view name) noexcept {
    if (name.size() > 8) return std::nullopt;
    const std::uint64_t word = nameWord(name);
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x80 * kOnes;
    if ((word & kHigh) != 0) return std::nullopt;
    // Bytes below 0x80 plus 0x1F (0x05) carry into their own high bit exactly when they are
    // 'a' (past 'z') or above, never into the next byte.
    const std::uint64_t lower = (word + 0x1F * kOnes) & ~(word + 0x05 * kOnes) & kHigh;
    return word ^ (lower >> 2);  // 0x80 >> 2 is the 0x20 between the cases
}

// choiceNamed of `name` upper-cased, as namesAnyCase compares: a name of up to eight ASCII
// characters is one word compared with the table's words, made when the program is compiled.
template <const auto& kTable>
auto choiceNamedAnyCase(std::string_view name)
    -> std::optional<typename std::remove_cvref_t<decltype(kTable[0])>::second_type> {
    static constexpr auto kWords = [] {
        std::array<std::uint64_t, kTable.size()> words{};
        for (std::size_t i = 0; i < kTable.size(); ++i) words[i] = nameWord(kTable[i].first);
        return words;
    }();
    if (const auto word = asciiUpperWord(name)) {
        for (std::size_t i = 0; i < kTable.size(); ++i)
            if (*word == kWords[i] && name.size() == kTable[i].first.size()) return kTable[i].second;
        return std::nullopt;
    }
    for (const auto& [known, choice] : kTable)
        if (namesAnyCase(name, known)) return choice;
    return std::nullopt;
}

}  // namespace keysplit::detail
