/*
 * Collects the parameters of the check values from the forms' header lines and turns them into a
 * CheckSpec. takeFormLine parses one line and passes its value on to be stored in the shared
 * CheckParameters, where a differing second statement is an error, and to be noted in that form's
 * FormStatements. compareForms uses those notes to find what only one of two forms states, which
 * the shared parameters cannot show. checkSpecOf comes last, filling in defaults for what nobody
 * said.
 */
#include "form_parameters.hpp"

#include <algorithm>
#include <utility>

#include "custody/form_format.hpp"
#include "text/hex.hpp"
#include "text/integer.hpp"
#include "text/quote.hpp"

namespace keysplit::combine {
namespace {

// The shown overloads give the text of a value in messages and in a form's notes. say and state
// choose one by the parameter's type, so a parameter of a new type needs an overload of its own.
std::string shown(KeyType v) {
    return std::string(keyTypeName(v));
}
// Adds the unit, so it suits lengths only; the number of components is also a size_t and brings
// its own way of being shown.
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
// Used for the IV, which is no secret, so an ordinary string may hold its digits. Two digits go to
// a byte: 16 bytes make 32 characters.
std::string shown(const SecretBytes& v) {
    if (v.empty()) return "none";
    std::string out(2 * v.size(), '\0');
    text::encodeHexUpper(v, out.data());
    return out;
}
std::string shown(bool v) {
    return v ? "yes" : "no";
}
std::string shown(const Kcv& v) {
    std::string out(2 * v.size(), '\0');
    text::encodeHexUpper(v, out.data());
    return out;
}

// Sets `slot` to `value`, said at `where`, unless something was said before: the same value
// again keeps the first place; another value is a contradiction between the two places.
// Values are shown by `show`.
template <class T, class Show>
std::expected<void, std::string> sayShown(std::optional<Said<T>>& slot, T value, const std::string& where,
                                          std::string_view what, Show show) {
    if (!slot) {
        slot = Said<T>{std::move(value), where};
        return {};
    }
    // Keeping the first place matters later: if -block-mode and a form both say CBC, the place
    // stays "-block-mode", and checkSpecOf words its error by that.
    if (slot->value == value) return {};
    return std::unexpected(std::string(what) + " " + show(value) + ", but " + slot->where + " says " +
                           show(slot->value));
}

template <class T>
std::expected<void, std::string> say(std::optional<Said<T>>& slot, T value, const std::string& where,
                                     std::string_view what) {
    return sayShown(slot, std::move(value), where, what, [](const T& v) { return shown(v); });
}

// What a form's line said, for the comparison of forms: set in `params` as say does, and
// noted in `form`.
template <class T>
std::expected<void, std::string> state(std::optional<Said<T>>& slot, T value, const std::string& where,
                                       std::string_view what, FormStatements& form) {
    // The text is made first because the value is moved away in the next step.
    std::string value_shown = shown(value);
    // A contradicted value is not noted, so the notes hold only statements that were accepted.
    if (auto said = say(slot, std::move(value), where, what); !said) return said;
    form.said.push_back({.what = what, .where = where, .value = std::move(value_shown)});
    return {};
}

std::expected<void, std::string> unreadable(std::string_view name, std::string_view form) {
    return std::unexpected("a " + std::string(name) + " line that is not " + std::string(form));
}

// "AES, 32 bytes": one statement, the key type, whose value is the whole line's.
std::expected<void, std::string> takeKeyType(std::string_view value, const std::string& where, CheckParameters& params,
                                             FormStatements& form) {
    // Without a comma the type is looked up in the whole value, which does no harm; the test for
    // npos below comes before the position is used in arithmetic.
    const auto comma = value.find(", ");
    constexpr std::string_view kBytes = " bytes";
    const auto type = parseKeyType(value.substr(0, comma));
    if (comma == std::string_view::npos || !type || !value.ends_with(kBytes))
        return unreadable("Key type", "\"AES|DES, N bytes\"");
    // For "AES, 32 bytes" the comma is at 3 and the size is 13, so 13 - 3 - 2 - 6 = 2 characters
    // are taken from position 5: "32".
    const auto length = text::parseDecimal(value.substr(comma + 2, value.size() - comma - 2 - kBytes.size()));
    if (!length || *length <= 0) return unreadable("Key type", "\"AES|DES, N bytes\"");
    // Type and length are two parameters but one statement, so they go through say, and a single
    // note is added once both have been accepted.
    if (auto said = say(params.keyType, *type, where, "key type"); !said) return said;
    if (auto said = say(params.keyLength, static_cast<std::size_t>(*length), where, "key length"); !said) return said;
    form.said.push_back(
        {.what = "key type", .where = where, .value = shown(*type) + ", " + shown(static_cast<std::size_t>(*length))});
    return {};
}

// "B of 3": the number of components the split made; the letter is the Part line's to say.
std::expected<void, std::string> takeComponentCount(std::string_view value, const std::string& where,
                                                    CheckParameters& params, FormStatements& form) {
    constexpr std::string_view kOf = " of ";
    // An empty value gives a letter outside the range, so lettered is false and the substr(1)
    // below, which would throw on an empty view, is not evaluated.
    const auto letter = value.empty() ? '\0' : value[0];
    const bool lettered = letter >= 'A' && letter < static_cast<char>('A' + kMaxComponents);
    std::optional<std::int64_t> count;
    if (lettered && value.substr(1).starts_with(kOf))
        if (const auto parsed = text::parseDecimal(value.substr(1 + kOf.size()))) count = *parsed;
    // The letter must lie within the count: "C of 3" passes with 2 < 3, while "D of 3" is refused
    // because 3 >= 3.
    if (!count || *count < static_cast<std::int64_t>(kMinComponents) ||
        *count > static_cast<std::int64_t>(kMaxComponents) || letter - 'A' >= *count)
        return unreadable("Component", "\"X of N\" (N 2 to 9)");
    // Only the count is stored, so "A of 3" and "B of 3" agree with each other.
    const auto n = static_cast<std::size_t>(*count);
    const auto asCount = [](std::size_t v) { return std::to_string(v); };
    if (auto said = sayShown(params.components, n, where, "number of components", asCount); !said) return said;
    form.said.push_back({.what = "number of components", .where = where, .value = asCount(n)});
    return {};
}

}  // namespace

// Fields are listed by hand: one added to the struct but not here would be left unset in the copy
// without any error.
CheckParameters CheckParameters::clone() const {
    CheckParameters copy{.keyType = keyType,
                         .keyLength = keyLength,
                         .kcvMethod = kcvMethod,
                         .outputRange = outputRange,
                         .blockMode = blockMode,
                         .iv = std::nullopt,
                         .zeroSecret = zeroSecret,
                         .components = components,
                         .oddParity = oddParity,
                         .ecbKcv = ecbKcv};
    if (iv) copy.iv = Said<SecretBytes>{iv->value.clone(), iv->where};
    return copy;
}

// Returns null for a parameter the form did not state. The pointer refers into said, so adding
// another statement may invalidate it.
const FormStatements::Statement* FormStatements::find(std::string_view what) const {
    for (const Statement& s : said)
        if (s.what == what) return &s;
    return nullptr;
}

std::expected<void, std::string> takeFormLine(std::string_view line, const std::string& where, CheckParameters& params,
                                              FormStatements& form) {
    namespace layout = custody::form;
    const auto header = layout::readHeaderLine(line);
    if (!header) return {};
    const std::string_view name = header->name;
    const std::string_view value = header->value;
    // Key type and Component have functions of their own because their values have several parts;
    // the other names below parse one value, refuse it if unreadable and hand it to state.
    if (name == layout::kKeyType) return takeKeyType(value, where, params, form);
    if (name == layout::kComponent) return takeComponentCount(value, where, params, form);
    if (name == layout::kKcvMethod) {
        const auto method = parseKcvMethod(value);
        if (!method) return unreadable(name, "\"ECB\" or \"CMAC\"");
        return state(params.kcvMethod, *method, where, "KCV method", form);
    }
    if (name == layout::kParity) {
        if (value != "odd") return unreadable(name, "\"odd\"");
        // Only true is ever stored here: a form without odd parity has no such line, and parityOf
        // relies on that.
        auto said = state(params.oddParity, true, where, "parity", form);
        // state has noted the bool as "yes"; the note is changed to the form's own word. back() is
        // that note only if state succeeded.
        if (said) form.said.back().value = "odd";
        return said;
    }
    if (name == layout::kEcbKcv) {
        const auto kcv = text::decodeHex(value);
        // The length is tested before the copy below, which writes into a Kcv without making room
        // for more bytes.
        if (!kcv || kcv->size() != kKcvLength) return unreadable(name, "6 hex digits");
        Kcv ecb;
        std::copy(kcv->begin(), kcv->end(), ecb.begin());
        return state(params.ecbKcv, ecb, where, "ECB KCV", form);
    }
    if (name == layout::kMacRange) {
        // Only an empty range is refused here; the text is otherwise kept as it stands, in a
        // string of its own because value is just a view.
        if (value.empty()) return unreadable(name, "a range");
        return state(params.outputRange, std::string(value), where, "MAC range", form);
    }
    if (name == layout::kMacMode) {
        const auto mode = parseBlockMode(value);
        if (!mode) return unreadable(name, "\"ECB\" or \"CBC\"");
        return state(params.blockMode, *mode, where, "MAC mode", form);
    }
    if (name == layout::kMacIv) {
        // Not const, so that the bytes can be moved into the parameter instead of copied.
        auto iv = text::decodeHex(value);
        if (!iv || iv->empty()) return unreadable(name, "hex");
        return state(params.iv, std::move(*iv), where, "MAC IV", form);
    }
    if (name == layout::kZeroSecret) {
        if (value != "yes" && value != "no") return unreadable(name, "\"yes\" or \"no\"");
        // Its MACs would be the components and the key encrypted under a key everybody knows;
        // keysplit refuses to make such forms, so one that says so was made by hand.
        if (value == "yes")
            return std::unexpected(std::string(
                "zero secret yes on a form, which keysplit never writes: its MACs would give the key away"));
        // Only "no" is left at this point. Stating it still has an effect: it contradicts a zero
        // secret of yes said earlier by an option.
        return state(params.zeroSecret, false, where, "zero secret", form);
    }
    // A well-formed header line whose name is no check parameter is ignored like any comment.
    return {};
}

// Looks only at which parameters are stated, not at their values: unequal values already fail in
// sayShown when both forms are read into the same parameters. Two passes are needed because each
// finds only what the other form lacks.
std::expected<void, std::string> compareForms(const FormStatements& first, const FormStatements& later) {
    for (const auto& s : first.said)
        if (!later.find(s.what))
            return std::unexpected(later.form + ": no " + std::string(s.what) + ", but " + s.where + " says " +
                                   s.value);
    for (const auto& s : later.said)
        if (!first.find(s.what))
            return std::unexpected(s.where + ": " + std::string(s.what) + " " + s.value + ", but " + first.form +
                                   " says none");
    return {};
}

// Presence alone decides, so a form can make the rule odd but cannot relax an option that already
// asks for it.
ParityRule parityOf(ParityRule option, const CheckParameters& params) {
    return params.oddParity ? ParityRule::odd : option;
}

std::expected<CheckSpec, std::string> checkSpecOf(const CheckParameters& params) {
    // The key type is the one parameter without a default, and the default KCV method depends on
    // it.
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
    // Only values that differ from the defaults count, so an explicit ECB or a zero secret of "no"
    // passes without a range. When several differ, the last test that matches decides which place
    // is named.
    if (blockMode != BlockMode::ecb) where = &params.blockMode->where;
    if (!iv.empty()) where = &params.iv->where;
    if (zeroSecret) where = &params.zeroSecret->where;
    if (where == nullptr) return checks;
    // A place that starts with "-" is an option, and the message lists the options; any other
    // place is a form's line and is named itself.
    if (where->starts_with("-"))
        return std::unexpected(std::string("MAC options (-block-mode, -iv, -zero-secret) need -output-range"));
    return std::unexpected(*where + ": a MAC parameter without a MAC range");
}

}  // namespace keysplit::combine
