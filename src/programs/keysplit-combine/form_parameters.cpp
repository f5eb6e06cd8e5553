#include "form_parameters.hpp"

#include <utility>

#include "text/hex.hpp"
#include "text/integer.hpp"
#include "text/quote.hpp"

namespace keysplit::combine {
namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string shown(KeyType v) {
    return v == KeyType::aes ? "AES" : "DES";
}
std::string shown(std::size_t v) {
    return std::to_string(v) + " bytes";
}
std::string shown(KcvMethod v) {
    return v == KcvMethod::ecb ? "ECB" : "CMAC";
}
std::string shown(const std::string& v) {
    return text::quoteIfUnprintable(v);
}
std::string shown(BlockMode v) {
    return v == BlockMode::ecb ? "ECB" : "CBC";
}
std::string shown(const SecretBytes& v) {
    if (v.empty()) return "none";
    std::string out(2 * v.size(), '\0');
    text::encodeHexUpper(v, out.data());
    return out;
}
std::string shown(bool v) {
    return v ? "yes" : "no";
}

// Sets `slot` to `value`, said at `where`, unless something was said before: the same value
// again keeps the first place; another value is a contradiction between the two places.
template <class T>
std::expected<void, std::string> say(std::optional<Said<T>>& slot, T value, const std::string& where,
                                     std::string_view what) {
    if (!slot) {
        slot = Said<T>{std::move(value), where};
        return {};
    }
    if (slot->value == value) return {};
    return std::unexpected(std::string(what) + " " + shown(value) + ", but " + slot->where + " says " +
                           shown(slot->value));
}

std::expected<void, std::string> unreadable(std::string_view name, std::string_view form) {
    return std::unexpected("a " + std::string(name) + " line that is not " + std::string(form));
}

// "AES, 32 bytes"
std::expected<void, std::string> takeKeyType(std::string_view value, const std::string& where,
                                             CheckParameters& params) {
    const auto comma = value.find(", ");
    constexpr std::string_view kBytes = " bytes";
    const auto type = parseKeyType(value.substr(0, comma));
    if (comma == std::string_view::npos || !type || !value.ends_with(kBytes))
        return unreadable("Key type", "\"AES|DES, N bytes\"");
    const auto length = text::parseDecimal(value.substr(comma + 2, value.size() - comma - 2 - kBytes.size()));
    if (!length || *length <= 0) return unreadable("Key type", "\"AES|DES, N bytes\"");
    if (auto said = say(params.keyType, *type, where, "key type"); !said) return said;
    return say(params.keyLength, static_cast<std::size_t>(*length), where, "key length");
}

}  // namespace

// Forms only: laid out with the ceremony code (cmake/KeysplitLayout.cmake).
[[gnu::cold]] std::expected<void, std::string> takeFormLine(std::string_view line, const std::string& where,
                                                            CheckParameters& params) {
    if (!line.starts_with("# ")) return {};
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view name = line.substr(2, colon - 2);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (name == "Key type") return takeKeyType(value, where, params);
    if (name == "KCV method") {
        const auto method = parseKcvMethod(value);
        if (!method) return unreadable(name, "\"ECB\" or \"CMAC\"");
        return say(params.kcvMethod, *method, where, "KCV method");
    }
    if (name == "MAC range") {
        if (value.empty()) return unreadable(name, "a range");
        return say(params.outputRange, std::string(value), where, "MAC range");
    }
    if (name == "MAC mode") {
        const auto mode = parseBlockMode(value);
        if (!mode) return unreadable(name, "\"ECB\" or \"CBC\"");
        return say(params.blockMode, *mode, where, "MAC mode");
    }
    if (name == "MAC IV") {
        auto iv = text::decodeHex(value);
        if (!iv || iv->empty()) return unreadable(name, "hex");
        return say(params.iv, std::move(*iv), where, "MAC IV");
    }
    if (name == "Zero secret") {
        if (value != "yes" && value != "no") return unreadable(name, "\"yes\" or \"no\"");
        return say(params.zeroSecret, value == "yes", where, "zero secret");
    }
    return {};
}

std::expected<CheckSpec, std::string> checkSpecOf(const CheckParameters& params) {
    if (!params.keyType) return std::unexpected(std::string("key type (-key-type) not specified"));
    const KeyType keyType = params.keyType->value;
    CheckSpec checks{.keyType = keyType,
                   .kcvMethod = params.kcvMethod ? params.kcvMethod->value : defaultKcvMethod(keyType),
                   .mac = std::nullopt};
    const BlockMode blockMode = params.blockMode ? params.blockMode->value : BlockMode::ecb;
    const bool zeroSecret = params.zeroSecret && params.zeroSecret->value;
    const std::span<const std::uint8_t> iv =
        params.iv ? std::span<const std::uint8_t>(params.iv->value) : std::span<const std::uint8_t>();
    if (params.outputRange) {
        checks.mac = MacSpec{keyType, blockMode, zeroSecret, iv, params.outputRange->value};
        return checks;
    }
    // Without a range no MAC is made: the other MAC parameters would be silently ignored.
    const std::string* where = nullptr;
    if (blockMode != BlockMode::ecb) where = &params.blockMode->where;
    if (!iv.empty()) where = &params.iv->where;
    if (zeroSecret) where = &params.zeroSecret->where;
    if (where == nullptr) return checks;
    if (where->starts_with("-"))
        return std::unexpected(std::string("MAC options (-block-mode, -iv, -zero-secret) need -output-range"));
    return std::unexpected(*where + ": a MAC parameter without a MAC range");
}

}  // namespace keysplit::combine
