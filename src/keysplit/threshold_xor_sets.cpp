// Replicated sets of XOR components: one component for each group of K-1 custodians, held by
// every custodian outside the group.
#include <algorithm>
#include <bit>

#include "keysplit/combine.hpp"
#include "keysplit/parity.hpp"
#include "threshold_detail.hpp"

namespace keysplit {

// Counts the groups of K-1 custodians, one component for each. For k = 3 and n = 5 the loop gives
// 1 * 4 / 1 = 4, then 4 * 5 / 2 = 10. Multiplying before dividing keeps each division free of a
// remainder.
std::size_t xorSetCount(std::size_t k, std::size_t n) noexcept {
    if (k == 0 || k - 1 > n) return 0;
    std::size_t count = 1;  // C(n, k-1), exact at every step
    for (std::size_t i = 1; i < k; ++i) count = count * (n - k + 1 + i) / i;
    return count;
}

// Entry j is the mask of those who hold component j + 1, with bit c for custodian c. For K = 2 and
// N = 3 the groups A, B and C give 6, 5 and 3. Splitting and forming both number components by
// this order, so changing it would make forms already issued unusable. A bad threshold gives an
// empty list.
std::vector<std::uint16_t> xorSetHolders(std::size_t k, std::size_t n) {
    if (!checkThreshold({Scheme::xorSets, k, n})) return {};
    const auto everybody = static_cast<std::uint16_t>((1u << n) - 1);
    // The groups of K-1 custodians in lexicographic order of their letters: AB, AC, ..., BC.
    std::vector<std::uint16_t> holders;
    std::vector<std::size_t> group(k - 1);
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
    for (;;) {
        std::uint16_t mask = 0;
        for (const std::size_t c : group) mask = static_cast<std::uint16_t>(mask | (1u << c));
        holders.push_back(static_cast<std::uint16_t>(everybody & ~mask));
        // Finds the last position that can still advance; position p stops at n - (k - 1) + p.
        // With n = 4 and pairs the limits are 2 and 3, so AD (0, 3) moves on to BC (1, 2). When no
        // position can advance, the list is complete.
        std::size_t i = group.size();
        while (i > 0 && group[i - 1] == n - group.size() + i - 1) --i;
        if (i == 0) break;
        ++group[i - 1];
        for (std::size_t j = i; j < group.size(); ++j) group[j] = group[j - 1] + 1;
    }
    return holders;
}

namespace detail {
namespace {

bool holds(std::uint16_t mask, std::size_t custodian) {
    return ((static_cast<unsigned>(mask) >> custodian) & 1u) != 0;
}

std::vector<std::size_t> custodiansIn(std::uint16_t mask) {
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < kMaxCustodians; ++c)
        if (holds(mask, c)) out.push_back(c);
    return out;
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not show where two secret copies part.
bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace

// Every component but the last is random, and the last makes the XOR of them all equal the key.
// For K = 2 and N = 3, A gets components 2 and 3, B gets 1 and 3, C gets 1 and 2. The threshold
// must have passed checkThreshold, or there would be no last component.
std::expected<std::vector<CustodianShare>, std::string> splitXorSets(std::span<const std::uint8_t> key, std::size_t k,
                                                                     std::size_t n, bool oddParity,
                                                                     const RandomSource& random) {
    const auto holders = xorSetHolders(k, n);
    std::vector<SecretBytes> components(holders.size());
    SecretBytes last(key.begin(), key.end());  // the key XOR every component drawn
    for (std::size_t j = 0; j + 1 < components.size(); ++j) {
        components[j].resize(key.size());
        if (auto drawn = random(components[j]); !drawn) return std::unexpected(std::move(drawn.error()));
        // Parity is set before the XOR into `last`, so that `last` accounts for the bytes as they
        // are handed out.
        if (oddParity) setOddParity(components[j]);
        for (std::size_t b = 0; b < key.size(); ++b) last[b] ^= components[j][b];
    }
    // This can cost the key its parity bits: an even number of odd-parity bytes always XORs to
    // even parity.
    if (oddParity) setOddParity(last);
    components.back() = std::move(last);

    std::vector<CustodianShare> custodians(n);
    for (std::size_t c = 0; c < n; ++c) {
        custodians[c].custodian = c;
        for (std::size_t j = 0; j < holders.size(); ++j)
            if (holds(holders[j], c)) custodians[c].values.push_back({j + 1, components[j].clone()});
    }
    return custodians;
}

// Any K custodians hold every component, since no group of K-1 can contain them all; K-1
// custodians lack the one made for their own group. Extra forms only add copies to compare, and a
// differing copy is refused, not outvoted.
std::expected<FormedKey, std::string> formXorSets(const Threshold& threshold, std::span<const CustodianShare> given) {
    const auto holders = xorSetHolders(threshold.k, threshold.n);
    // The first copy of each component, and whose it was.
    std::vector<const ShareValue*> found(holders.size(), nullptr);
    std::vector<std::size_t> foundWith(holders.size(), 0);
    for (const CustodianShare& share : given) {
        for (const ShareValue& value : share.values) {
            // A number of 0 wraps round to a huge index, so both range tests must come before
            // holders[j] is read.
            const std::size_t j = value.number - 1;
            if (value.number == 0 || j >= holders.size() || !holds(holders[j], share.custodian))
                return std::unexpected(std::string("custodian ") + componentLetter(share.custodian) +
                                       " holds component " + std::to_string(value.number) + ", which is not " +
                                       componentLetter(share.custodian) + "'s");
            if (found[j] == nullptr) {
                found[j] = &value;
                foundWith[j] = share.custodian;
                continue;
            }
            if (!sameBytes(found[j]->value, value.value))
                return std::unexpected("component " + std::to_string(value.number) + ": the copies of " +
                                       componentLetter(foundWith[j]) + " and " + componentLetter(share.custodian) +
                                       " differ");
        }
    }
    std::size_t length = 0;
    for (std::size_t j = 0; j < holders.size(); ++j) {
        if (found[j] == nullptr) {
            const auto who = custodiansIn(holders[j]);
            return std::unexpected("component " + std::to_string(j + 1) + " is held by " + letterList(who) +
                                   (who.size() == 1   ? "; that form was not given"
                                    : who.size() == 2 ? "; neither form was given"
                                                      : "; none of their forms was given"));
        }
        // Component 1 sets the length. The XOR below reads that many bytes from each component and
        // would run past a shorter one.
        if (j > 0 && found[j]->value.size() != length)
            return std::unexpected("component " + std::to_string(j + 1) + " is " +
                                   std::to_string(found[j]->value.size()) + " bytes, but component 1 is " +
                                   std::to_string(length));
        length = found[j]->value.size();
    }
    FormedKey formed{SecretBytes(length), {}, {}};
    for (const ShareValue* value : found)
        for (std::size_t b = 0; b < length; ++b) formed.key[b] ^= value->value[b];
    for (const CustodianShare& share : given) formed.formedBy.push_back(share.custodian);
    return formed;
}

}  // namespace detail
}  // namespace keysplit
