// The names of the library's choices, as the cipher and the check values know them.
#pragma once

#include <array>
#include <optional>
#include <string_view>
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

// choiceNamed of `name` upper-cased, as namesAnyCase compares.
template <class Choice, std::size_t N>
std::optional<Choice> choiceNamedAnyCase(std::string_view name, const NameTable<Choice, N>& table) {
    for (const auto& [known, choice] : table)
        if (namesAnyCase(name, known)) return choice;
    return std::nullopt;
}

}  // namespace keysplit::detail
