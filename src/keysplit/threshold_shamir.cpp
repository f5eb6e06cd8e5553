// Shamir's scheme byte by byte over GF(2^8), 0x11d: gfsplit/gfcombine's field and numbering.
#include <algorithm>

#include "keysplit/combine.hpp"
#include "threshold_detail.hpp"

namespace keysplit::detail {
namespace {

std::string at(std::size_t x) {
    return "x = " + std::to_string(x);
}

// The shares' points, checked: 1..255, distinct, all as long as the first.
std::expected<void, std::string> checkShares(std::span<const ShareValue> shares) {
    if (shares.empty()) return std::unexpected(std::string("no share given"));
    for (std::size_t i = 0; i < shares.size(); ++i) {
        const std::size_t x = shares[i].number;
        if (x == 0) return std::unexpected(std::string("share x = 0 is no share"));
        if (x > 255) return std::unexpected("share " + at(x) + " is beyond 255");
        for (std::size_t j = 0; j < i; ++j)
            if (shares[j].number == x) return std::unexpected("two shares at " + at(x));
        if (shares[i].value.size() != shares[0].value.size())
            return std::unexpected("share " + at(x) + " is " + std::to_string(shares[i].value.size()) + " bytes, but " +
                                   at(shares[0].number) + " is " + std::to_string(shares[0].value.size()));
    }
    return {};
}

// Equal in constant time: a share compared is a secret.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

// The shares of the custodians `chosen` (indices into `given`).
std::vector<ShareValue> sharesOf(std::span<const CustodianShare> given, std::span<const std::size_t> chosen) {
    std::vector<ShareValue> shares;
    shares.reserve(chosen.size());
    for (const std::size_t i : chosen) {
        const ShareValue& share = given[i].values.front();
        shares.push_back({share.number, share.value.clone()});
    }
    return shares;
}

// The custodians of `given` whose shares lie off the polynomial through `chosen`.
std::expected<std::vector<std::size_t>, std::string> offPolynomial(std::span<const CustodianShare> given,
                                                                   std::span<const std::size_t> chosen) {
    const auto shares = sharesOf(given, chosen);
    std::vector<std::size_t> off;
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
        const ShareValue& share = given[i].values.front();
        auto expected = interpolateShamir(shares, static_cast<std::uint8_t>(share.number));
        if (!expected) return std::unexpected(std::move(expected.error()));
        if (!sameBytes(*expected, share.value)) off.push_back(given[i].custodian);
    }
    return off;
}

// The next K-subset of 0..size-1 in lexicographic order; false after the last.
bool nextSubset(std::vector<std::size_t>& subset, std::size_t size) {
    const std::size_t k = subset.size();
    for (std::size_t i = k; i-- > 0;) {
        if (subset[i] < size - k + i) {
            ++subset[i];
            for (std::size_t j = i + 1; j < k; ++j) subset[j] = subset[j - 1] + 1;
            return true;
        }
    }
    return false;
}

// The key of the custodians `chosen`, with those that disagree with it.
std::expected<FormedKey, std::string> formFrom(std::span<const CustodianShare> given,
                                               std::span<const std::size_t> chosen) {
    const auto shares = sharesOf(given, chosen);
    auto key = combineShamir(shares);
    if (!key) return std::unexpected(std::move(key.error()));
    auto off = offPolynomial(given, chosen);
    if (!off) return std::unexpected(std::move(off.error()));
    FormedKey formed{std::move(*key), {}, std::move(*off)};
    for (const std::size_t i : chosen) formed.formedBy.push_back(given[i].custodian);
    return formed;
}

}  // namespace

std::expected<std::vector<CustodianShare>, std::string> splitShamir(std::span<const std::uint8_t> key, std::size_t k,
                                                                    std::size_t n, const RandomSource& random) {
    // Row i holds the coefficients of x^(i+1) for every key byte; the key is the constant term.
    SecretBytes coefficients((k - 1) * key.size());
    if (auto drawn = random(coefficients); !drawn) return std::unexpected(std::move(drawn.error()));
    std::vector<CustodianShare> custodians(n);
    for (std::size_t c = 0; c < n; ++c) {
        const auto x = static_cast<std::uint8_t>(c + 1);
        SecretBytes value(key.size());
        for (std::size_t b = 0; b < key.size(); ++b) {
            // Horner's rule from the highest coefficient down to the key byte.
            std::uint8_t y = 0;
            for (std::size_t i = k - 1; i-- > 0;) y = gfMultiply(y, x) ^ coefficients[i * key.size() + b];
            value[b] = gfMultiply(y, x) ^ key[b];
        }
        custodians[c].custodian = c;
        custodians[c].values.push_back({c + 1, std::move(value)});
    }
    return custodians;
}

std::expected<FormedKey, std::string> formShamir(const Threshold& threshold, std::span<const CustodianShare> given,
                                                 const KeyCheck& isKey) {
    for (const CustodianShare& share : given) {
        const std::size_t x = share.values.empty() ? 0 : share.values.front().number;
        if (share.values.size() != 1 || x != share.custodian + 1)
            return std::unexpected(std::string("custodian ") + componentLetter(share.custodian) + " holds share " +
                                   at(x) + "; " + componentLetter(share.custodian) + "'s is " +
                                   at(share.custodian + 1));
    }
    std::vector<std::size_t> chosen(threshold.k);
    for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
    auto first = formFrom(given, chosen);
    if (!first || (first->disagreeing.empty() && (!isKey || isKey(first->key)))) return first;

    // Some share disagrees, or the key is not the one the forms name: try every K of them.
    std::optional<FormedKey> best;
    bool tied = false;
    do {
        auto formed = formFrom(given, chosen);
        if (!formed) return formed;
        if (isKey) {
            if (isKey(formed->key)) return formed;
            continue;
        }
        if (!best || formed->disagreeing.size() < best->disagreeing.size()) {
            tied = false;
            best = std::move(*formed);
        } else if (formed->disagreeing.size() == best->disagreeing.size() && !sameBytes(formed->key, best->key)) {
            tied = true;
        }
    } while (nextSubset(chosen, given.size()));
    if (isKey)
        return std::unexpected("the shares do not agree, and no " + std::to_string(threshold.k) +
                               " of them form the key whose KCV the forms give");
    if (!best || tied)
        return std::unexpected(std::string("the shares do not agree, and nothing tells which of them are right"));
    return std::move(*best);
}

}  // namespace keysplit::detail

namespace keysplit {

std::expected<SecretBytes, std::string> interpolateShamir(std::span<const ShareValue> shares, std::uint8_t x) {
    if (auto checked = detail::checkShares(shares); !checked) return std::unexpected(std::move(checked.error()));
    SecretBytes value(shares[0].value.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // The Lagrange basis polynomial of share i at x: it depends on the points alone, which
        // are public, never on a share's bytes.
        std::uint8_t numerator = 1;
        std::uint8_t denominator = 1;
        const auto xi = static_cast<std::uint8_t>(shares[i].number);
        for (std::size_t j = 0; j < shares.size(); ++j) {
            if (j == i) continue;
            const auto xj = static_cast<std::uint8_t>(shares[j].number);
            numerator = detail::gfMultiply(numerator, x ^ xj);
            denominator = detail::gfMultiply(denominator, xi ^ xj);
        }
        const std::uint8_t basis = detail::gfMultiply(numerator, detail::gfInverse(denominator));
        for (std::size_t b = 0; b < value.size(); ++b) value[b] ^= detail::gfMultiply(shares[i].value[b], basis);
    }
    return value;
}

}  // namespace keysplit
