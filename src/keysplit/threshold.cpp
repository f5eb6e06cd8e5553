/*
 * Splits a key among custodians and forms it again, by Shamir shares or by replicated sets of XOR
 * components. Splitting and forming both check the threshold first, then hand over to the scheme's
 * functions in detail, which rely on that check. formThresholdKey adds refusals of equal parts and
 * of a zero key to formThreshold, while checkEverySet tests a split by forming the key from each
 * set of K custodians. Failures come back as text in std::expected, and no state is kept between
 * calls.
 */
#include "keysplit/threshold.hpp"

#include <nettle/sha2.h>

#include <algorithm>
#include <array>
#include <bit>

#include "keysplit/combine.hpp"
#include "threshold_detail.hpp"

namespace keysplit {
namespace {

// Folds `text` alone, so `lower` must already be lower case. The sizes are compared first, since
// std::equal reads as many characters of `lower` as `text` has.
bool equalsAsciiCaseless(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Each custodian at most once, each one of the N.
std::expected<void, std::string> checkCustodians(const Threshold& threshold, std::span<const CustodianShare> given) {
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::size_t custodian = given[i].custodian;
        if (custodian >= threshold.n)
            return std::unexpected(std::string("custodian ") + componentLetter(custodian) + " is beyond the " +
                                   std::to_string(threshold.n) + " custodians");
        // Looking only at earlier entries meets each pair once, and the shares may come in any
        // order.
        for (std::size_t j = 0; j < i; ++j)
            if (given[j].custodian == custodian)
                return std::unexpected(std::string("custodian ") + componentLetter(custodian) + " given twice");
    }
    return {};
}

}  // namespace

std::optional<Scheme> parseScheme(std::string_view name) {
    if (equalsAsciiCaseless(name, "shamir")) return Scheme::shamir;
    if (equalsAsciiCaseless(name, "xor")) return Scheme::xorSets;
    return std::nullopt;
}

std::string_view schemeName(Scheme scheme) noexcept {
    return scheme == Scheme::shamir ? "shamir" : "xor";
}

// Other code counts on these limits: K of at least 2 leaves something to draw at random, and N of
// at most 9 keeps the shift in checkEverySet in range. The messages spell out 9 and 6 themselves,
// so they must change together with the constants.
std::expected<void, std::string> checkThreshold(const Threshold& threshold) {
    if (threshold.k < 2 || threshold.k > kMaxCustodians)
        return std::unexpected("the threshold must be 2 to 9, not " + std::to_string(threshold.k));
    if (threshold.n < 2 || threshold.n > kMaxCustodians)
        return std::unexpected("threshold custody is for 2 to 9 custodians, not " + std::to_string(threshold.n));
    if (threshold.k > threshold.n)
        return std::unexpected("the threshold (" + std::to_string(threshold.k) +
                               ") exceeds the number of custodians (" + std::to_string(threshold.n) + ")");
    if (threshold.scheme == Scheme::xorSets && threshold.n > kMaxXorSetCustodians)
        return std::unexpected("XOR sets are for at most 6 custodians, not " + std::to_string(threshold.n));
    return {};
}

// Refuses a bad threshold, an empty key or odd parity with Shamir before any random bytes are
// drawn. The detail functions do not repeat these checks.
std::expected<std::vector<CustodianShare>, std::string> splitThreshold(std::span<const std::uint8_t> key,
                                                                       const Threshold& threshold, bool oddParity,
                                                                       const RandomSource& random) {
    if (auto checked = checkThreshold(threshold); !checked) return std::unexpected(std::move(checked.error()));
    if (key.empty()) return std::unexpected(std::string("no key to split"));
    if (threshold.scheme == Scheme::shamir) {
        if (oddParity)
            return std::unexpected(std::string("odd parity is for XOR components: Shamir shares are not keys"));
        return detail::splitShamir(key, threshold.k, threshold.n, random);
    }
    return detail::splitXorSets(key, threshold.k, threshold.n, oddParity, random);
}

std::expected<std::vector<CustodianShare>, std::string> splitThreshold(std::span<const std::uint8_t> key,
                                                                       const Threshold& threshold, bool oddParity) {
    return splitThreshold(key, threshold, oddParity, systemRandom);
}

// The key is the polynomial's constant term, so it is the value at x = 0. No threshold is passed
// in: too few shares give unrelated bytes and no error, which is why formThreshold counts them
// first.
std::expected<SecretBytes, std::string> combineShamir(std::span<const ShareValue> shares) {
    return interpolateShamir(shares, 0);
}

// Custodians are checked before either scheme runs, because both use the custodian's index and
// expect no one twice. An unset isKey is allowed; XOR sets do not use it at all.
std::expected<FormedKey, std::string> formThreshold(const Threshold& threshold, std::span<const CustodianShare> given,
                                                    const KeyCheck& isKey) {
    if (auto checked = checkThreshold(threshold); !checked) return std::unexpected(std::move(checked.error()));
    if (auto checked = checkCustodians(threshold, given); !checked) return std::unexpected(std::move(checked.error()));
    if (threshold.scheme == Scheme::shamir) {
        // XOR sets need no such count, as formXorSets names the component that is missing. With K
        // = 3 and shares from C and A, the sorted list gives "3 shares form the key; 2 given (A,
        // C): 1 more needed".
        if (given.size() < threshold.k) {
            std::vector<std::size_t> letters;
            for (const auto& share : given) letters.push_back(share.custodian);
            std::sort(letters.begin(), letters.end());
            std::string list = letters.empty() ? std::string("none") : std::string();
            for (const std::size_t letter : letters)
                list += (list.empty() ? "" : ", ") + std::string(1, componentLetter(letter));
            return std::unexpected(std::to_string(threshold.k) + " shares form the key; " +
                                   std::to_string(given.size()) + " given (" + list +
                                   "): " + std::to_string(threshold.k - given.size()) + " more needed");
        }
        return detail::formShamir(threshold, given, isKey);
    }
    return detail::formXorSets(threshold, given);
}

// Adds to formThreshold the refusals that depend on the key's type. They come after forming, so
// the shares are already known to be complete and to belong to their custodians.
std::expected<FormedKey, std::string> formThresholdKey(const Threshold& threshold,
                                                       std::span<const CustodianShare> given, KeyType keyType,
                                                       const KeyCheck& isKey) {
    auto formed = formThreshold(threshold, given, isKey);
    if (!formed) return formed;
    if (threshold.scheme == Scheme::xorSets) {
        // Every component is there, its copies equal: the first copy of each, by number.
        std::vector<const ShareValue*> components(xorSetCount(threshold.k, threshold.n), nullptr);
        // The pointers refer into `given` and own nothing. Component numbers start at 1, hence the
        // shift by one for the index.
        for (const CustodianShare& share : given)
            for (const ShareValue& value : share.values)
                if (value.number >= 1 && value.number <= components.size() && components[value.number - 1] == nullptr)
                    components[value.number - 1] = &value;
        // Two equal components cancel under XOR and add nothing to the key; if they were the only
        // two, the key would be zero.
        for (std::size_t later = 1; later < components.size(); ++later)
            for (std::size_t earlier = 0; earlier < later; ++earlier)
                if (components[earlier] && components[later] &&
                    sameKeyBits(components[earlier]->value, components[later]->value, keyType))
                    return std::unexpected("components " + std::to_string(earlier + 1) + " and " +
                                           std::to_string(later + 1) + " are equal");
    } else {
        // Shares are compared as KeyType::aes whatever keyType says, since a Shamir share is not
        // itself a key. With K = 2, two equal shares on the line mean a constant polynomial, so
        // each would be the key itself.
        for (std::size_t later = 1; later < given.size(); ++later)
            for (std::size_t earlier = 0; earlier < later; ++earlier)
                if (!given[earlier].values.empty() && !given[later].values.empty() &&
                    sameKeyBits(given[earlier].values.front().value, given[later].values.front().value, KeyType::aes))
                    return std::unexpected(std::string("shares ") + componentLetter(given[earlier].custodian) +
                                           " and " + componentLetter(given[later].custodian) + " are equal");
    }
    if (isZeroKey(formed->key, keyType)) return std::unexpected(std::string(kZeroKeyRefusal));
    return formed;
}

// Returns how many sets were tried, which is C(n, k) on success, and stops at the first set that
// fails. It expects the whole split, one entry for each of the N custodians.
std::expected<std::size_t, std::string> checkEverySet(std::span<const std::uint8_t> key, const Threshold& threshold,
                                                      std::span<const CustodianShare> custodians, bool oddParity) {
    if (auto checked = checkThreshold(threshold); !checked) return std::unexpected(std::move(checked.error()));
    if (custodians.size() != threshold.n)
        return std::unexpected("the split holds " + std::to_string(custodians.size()) + " custodians, not " +
                               std::to_string(threshold.n));
    // Every set of K custodians, as the bits of a mask: bit c for custodian c.
    std::size_t sets = 0;
    // For K = 2 and N = 3 the masks with two bits are 3, 5 and 6: AB, AC and BC, so 3 is returned.
    for (unsigned mask = 0; mask < (1u << threshold.n); ++mask) {
        if (static_cast<std::size_t>(std::popcount(mask)) != threshold.k) continue;
        std::vector<CustodianShare> given;
        std::vector<std::size_t> letters;
        given.reserve(threshold.k);
        for (std::size_t c = 0; c < threshold.n; ++c)
            if ((mask >> c) & 1u) {
                // A copy on purpose: formThreshold takes whole custodians, and this set lasts
                // one interpolation.
                CustodianShare copy{custodians[c].custodian, {}};
                for (const ShareValue& held : custodians[c].values)
                    copy.values.push_back({held.number, held.value.clone()});
                given.push_back(std::move(copy));
                letters.push_back(custodians[c].custodian);
            }
        auto formed = formThreshold(threshold, given);
        if (!formed) return std::unexpected(std::move(formed.error()));
        // Odd parity calls for the DES comparison: setting parity on the last component can change
        // the XOR of them all, so the formed key may differ from `key` in its parity bits.
        if (!formed->disagreeing.empty() || !sameKeyBits(formed->key, key, oddParity ? KeyType::des : KeyType::aes))
            return std::unexpected("the shares of " + detail::letterList(letters) + " do not form the key");
        ++sets;
    }
    return sets;
}

ShareKcv shareKcvFor(KeyType keyType) noexcept {
    return keyType == KeyType::des ? ShareKcv::sha256 : ShareKcv::asKey;
}

// With ShareKcv::asKey the share is checked like a key and computeKcv may fail. Otherwise the
// value is the leading bytes of the share's SHA-256 digest, and keyType and method play no part.
std::expected<Kcv, std::string> shareKcv(std::span<const std::uint8_t> share, KeyType keyType, KcvMethod method,
                                         ShareKcv how) {
    if (how == ShareKcv::asKey) return computeKcv(share, keyType, method);
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, share.size(), share.data());
    std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&context, digest.size(), digest.data());
    Kcv kcv{};
    std::copy_n(digest.begin(), kcv.size(), kcv.begin());
    // Nettle's context buffers input, so share bytes can remain in it after the digest is taken.
    // The full digest is wiped too, as only its leading bytes are meant to leave.
    secureWipe(&context, sizeof context);
    secureWipe(digest.data(), digest.size());
    return kcv;
}

namespace detail {

// For three custodians the separators are ", " and then " and ", the latter only before the last
// letter. An empty list gives an empty string.
std::string letterList(std::span<const std::size_t> custodians) {
    std::string out;
    for (std::size_t i = 0; i < custodians.size(); ++i) {
        if (i > 0) out += i + 1 == custodians.size() ? " and " : ", ";
        out += componentLetter(custodians[i]);
    }
    return out;
}

}  // namespace detail
}  // namespace keysplit
