// Threshold custody: Shamir shares made by Debian's gfsplit (libgfshare 2.0.0) formed here,
// every subset of K forming the key and K-1 not, XOR sets by their holders, and the faults a
// custodian team meets: too few shares, a tampered share, copies that differ, a component
// nobody brought.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "keysplit/parity.hpp"
#include "keysplit/threshold.hpp"
#include "support/hex.hpp"
#include "threshold_detail.hpp"

namespace {

using keysplit::CustodianShare;
using keysplit::Scheme;
using keysplit::SecretBytes;
using keysplit::ShareValue;
using keysplit::Threshold;
using keysplit_test::fromHex;
using keysplit_test::toHex;

SecretBytes bytes(std::string_view hex) {
    const auto raw = fromHex(hex);
    return SecretBytes(raw.begin(), raw.end());
}

struct GfsplitShare {
    std::size_t x;  // the file's suffix
    std::string_view hex;
};

// Made with `gfsplit -n K -m M key key` on the raw key bytes; each file key.NNN holds the
// share at x = NNN. gfcombine forms each key back from any K of them.
struct GfsplitVector {
    std::string_view key;
    std::size_t k;
    std::vector<GfsplitShare> shares;
};

const std::vector<GfsplitVector>& gfsplitVectors() {
    static const std::vector<GfsplitVector> vectors = {
        // FIPS 197's AES-128 key, -n 3 -m 5 (gfsplit picks the points at random).
        {"2B7E151628AED2A6ABF7158809CF4F3C",
         3,
         {{23, "228063A1B44AE17CAD2F8AA561293B30"},
          {121, "4B908FC8E1CA6B1BECD6F7F3D380C293"},
          {157, "E7CF27209194268A2F56B70A0B6B461F"},
          {182, "DF452B7BDF69BCFD46E99B0A7CFE5851"},
          {195, "B256C50DADC098F43CF8A7BDAC641BA2"}}},
        // The double-length DES key of psec's KCV example, -n 2 -m 255; the shares at 1, 2, 3, 9.
        {"0123456789ABCDEFFEDCBA9876543210",
         2,
         {{1, "EC5A7352DB3C29532A0E8DC26C830D99"},
          {2, "C6D1290D2D98188A4B65D42C42E74C1F"},
          {3, "2BA81F387F0FFC369FB7E37658307396"},
          {9, "D7B5DEE771F05ADAC4D02828BC75E8A5"}}},
        // The AES key of AWS's payment-cryptography sample, -n 3 -m 255; the shares at 1 to 5.
        {"8A8349794C9EE9A4C2927098F249FED6",
         3,
         {{1, "9DB4A46956D3AEA3E7B8E93DD9461817"},
          {2, "22027B6A38F4820053EC8931F91686E9"},
          {3, "3535967A22B9C50776C61094D2196028"},
          {4, "E507DE93B9AD8C63B6C6E0088DEE9012"},
          {5, "F2303383A3E0CB6493EC79ADA6E176D3"}}},
    };
    return vectors;
}

// Every subset of `size` indices of 0..n-1, in lexicographic order.
std::vector<std::vector<std::size_t>> subsets(std::size_t n, std::size_t size) {
    std::vector<std::vector<std::size_t>> out;
    for (unsigned mask = 0; mask < (1u << n); ++mask) {
        if (static_cast<std::size_t>(std::popcount(mask)) != size) continue;
        std::vector<std::size_t> subset;
        for (std::size_t i = 0; i < n; ++i)
            if ((mask >> i) & 1u) subset.push_back(i);
        out.push_back(subset);
    }
    return out;
}

TEST(Field, EveryNonZeroElementTimesItsInverseIsOne) {
    for (unsigned a = 1; a < 256; ++a)
        EXPECT_EQ(keysplit::detail::gfMultiply(static_cast<std::uint8_t>(a),
                                               keysplit::detail::gfInverse(static_cast<std::uint8_t>(a))),
                  1)
            << a;
    // x^8 = x^4 + x^3 + x^2 + 1 under 0x11d; under AES's 0x11b it would be 0x1b.
    EXPECT_EQ(keysplit::detail::gfMultiply(0x80, 0x02), 0x1d);
}

TEST(Shamir, GfsplitSharesFormTheirKeyFromEveryKAndNotFromKMinusOne) {
    for (const auto& vector : gfsplitVectors()) {
        for (const std::size_t size : {vector.k, vector.k - 1}) {
            for (const auto& subset : subsets(vector.shares.size(), size)) {
                std::vector<ShareValue> shares;
                std::string points;
                for (const std::size_t i : subset) {
                    shares.push_back({vector.shares[i].x, bytes(vector.shares[i].hex)});
                    points += std::to_string(vector.shares[i].x) + " ";
                }
                const auto formed = keysplit::combineShamir(shares);
                ASSERT_TRUE(formed) << formed.error();
                if (size == vector.k)
                    EXPECT_EQ(toHex(*formed), vector.key) << points;
                else
                    EXPECT_NE(toHex(*formed), vector.key) << points;
            }
        }
    }
}

// Fills every request with bytes counting up from 1, so that a split is repeatable.
std::expected<void, std::string> counting(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return {};
}

TEST(Shamir, SplitSharesAreGfcombineCompatible) {
    // These shares of the FIPS 197 key, 2 of 3 with coefficients 01 02 ... 10, were written
    // as raw bytes to files key.001 to key.003; `gfcombine -o out key.001 key.003`, and
    // every other pair, gives the key back.
    const auto key = fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
    const auto split = keysplit::splitThreshold(key, {Scheme::shamir, 2, 3}, false, counting);
    ASSERT_TRUE(split) << split.error();
    std::vector<std::string> shares;
    for (const auto& custodian : *split) {
        ASSERT_EQ(custodian.values.size(), 1u);
        EXPECT_EQ(custodian.values[0].number, custodian.custodian + 1);  // A at x = 1
        shares.push_back(toHex(custodian.values[0].value));
    }
    EXPECT_EQ(shares, (std::vector<std::string>{"2A7C16122DA8D5AEA2FD1E8404C1402C", "297A131E22A2DCB6B9E3039013D3511C",
                                                "2878101A27A4DBBEB0E9089C1EDD5E0C"}));
}

// A copy of what a custodian holds, its bytes cloned: secrets are copied only on request.
CustodianShare copyOf(const CustodianShare& custodian) {
    CustodianShare copy{custodian.custodian, {}};
    for (const ShareValue& value : custodian.values) copy.values.push_back({value.number, value.value.clone()});
    return copy;
}

// A copy of what every custodian holds, as copyOf.
std::vector<CustodianShare> copiesOf(const std::vector<CustodianShare>& custodians) {
    std::vector<CustodianShare> copies;
    for (const CustodianShare& custodian : custodians) copies.push_back(copyOf(custodian));
    return copies;
}

// The custodians of `split` whose letters are in `letters`, in that order.
std::vector<CustodianShare> custodiansOf(const std::vector<CustodianShare>& split, std::string_view letters) {
    std::vector<CustodianShare> out;
    for (const char letter : letters) out.push_back(copyOf(split.at(static_cast<std::size_t>(letter - 'A'))));
    return out;
}

// Shares at the x and of the bytes (hex) given.
std::vector<ShareValue> sharesAt(std::initializer_list<std::pair<std::size_t, std::string_view>> points) {
    std::vector<ShareValue> shares;
    for (const auto& [x, hex] : points) shares.push_back({x, bytes(hex)});
    return shares;
}

TEST(Threshold, EveryKFormsTheKeyAndEveryKMinusOneFallsShort) {
    struct Case {
        Scheme scheme;
        std::size_t k, n;
        std::string_view shortOfOne;  // the error of A..(K-1) alone
    };
    const Case cases[] = {
        {Scheme::shamir, 3, 5, "3 shares form the key; 2 given (A, B): 1 more needed"},
        {Scheme::shamir, 2, 9, "2 shares form the key; 1 given (A): 1 more needed"},
        {Scheme::xorSets, 2, 3, "component 1 is held by B and C; neither form was given"},
        {Scheme::xorSets, 3, 4, "component 1 is held by C and D; neither form was given"},
        {Scheme::xorSets, 2, 4, "component 1 is held by B, C and D; none of their forms was given"},
        {Scheme::xorSets, 3, 3, "component 1 is held by C; that form was not given"},
    };
    const auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    for (const auto& c : cases) {
        const Threshold threshold{c.scheme, c.k, c.n};
        const auto split = keysplit::splitThreshold(key, threshold, false);
        ASSERT_TRUE(split) << split.error();
        ASSERT_EQ(split->size(), c.n);
        for (const std::size_t size : {c.k, c.k - 1}) {
            for (const auto& subset : subsets(c.n, size)) {
                std::string letters;
                for (const std::size_t i : subset) letters += static_cast<char>('A' + i);
                const auto formed = keysplit::formThreshold(threshold, custodiansOf(*split, letters));
                if (size == c.k) {
                    ASSERT_TRUE(formed) << letters << ": " << formed.error();
                    EXPECT_EQ(toHex(formed->key), toHex(key)) << letters;
                    EXPECT_TRUE(formed->disagreeing.empty()) << letters;
                } else {
                    EXPECT_FALSE(formed) << letters;
                }
            }
        }
        std::string first;
        for (std::size_t i = 0; i + 1 < c.k; ++i) first += static_cast<char>('A' + i);
        const auto tooFew = keysplit::formThreshold(threshold, custodiansOf(*split, first));
        ASSERT_FALSE(tooFew);
        EXPECT_EQ(tooFew.error(), c.shortOfOne);
    }
}

TEST(XorSets, ComponentsGoToEveryCustodianOutsideTheirGroup) {
    // 2 of 3: A holds 2 and 3, B holds 1 and 3, C holds 1 and 2.
    EXPECT_EQ(keysplit::xorSetHolders(2, 3), (std::vector<std::uint16_t>{0b110, 0b101, 0b011}));
    // 3 of 4: groups AB AC AD BC BD CD, held by CD BD BC AD AC AB.
    EXPECT_EQ(keysplit::xorSetHolders(3, 4),
              (std::vector<std::uint16_t>{0b1100, 0b1010, 0b0110, 0b1001, 0b0101, 0b0011}));
    EXPECT_EQ(keysplit::xorSetCount(3, 5), 10u);
    EXPECT_EQ(keysplit::xorSetHolders(3, 5).size(), 10u);
    EXPECT_EQ(keysplit::xorSetCount(4, 6), 20u);
    EXPECT_TRUE(keysplit::xorSetHolders(2, 7).empty());
}

TEST(XorSets, OddParityComponentsKeepTheKeyBits) {
    const auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");
    const auto split = keysplit::splitThreshold(key, {Scheme::xorSets, 2, 3}, true);
    ASSERT_TRUE(split) << split.error();
    std::vector<std::uint8_t> sum(key.size(), 0);
    std::vector<std::size_t> seen;
    for (const auto& custodian : *split)
        for (const auto& value : custodian.values) {
            EXPECT_TRUE(keysplit::hasOddParity(value.value)) << value.number;
            if (std::find(seen.begin(), seen.end(), value.number) != seen.end()) continue;
            seen.push_back(value.number);
            for (std::size_t b = 0; b < sum.size(); ++b) sum[b] ^= value.value[b];
        }
    EXPECT_EQ(seen.size(), 3u);
    for (std::size_t b = 0; b < sum.size(); ++b) EXPECT_EQ(sum[b] & 0xFE, key[b] & 0xFE) << b;
}

TEST(Threshold, ATamperedShareIsNamed) {
    const auto key = fromHex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Threshold threshold{Scheme::shamir, 3, 5};
    const auto split = keysplit::splitThreshold(key, threshold, false);
    ASSERT_TRUE(split) << split.error();
    const auto isKey = [&](std::span<const std::uint8_t> formed) { return toHex(formed) == toHex(key); };
    struct Case {
        std::string_view letters;
        char tampered;
        bool withKeyCheck;
        std::string_view error;  // empty: formed, with `tampered` named
    };
    const Case cases[] = {
        {"ABCD", 'D', true, ""},  // beyond K: off the polynomial of A, B, C
        {"ABCD", 'A', true, ""},  // among the first K: the key's KCV tells which three are right
        {"ABCD", 'A', false, "the shares do not agree, and nothing tells which of them are right"},
        {"ABCDE", 'B', false, ""},  // a majority tells without the KCV
        {"ABC", 'B', true, "the shares do not agree, and no 3 of them form the key whose KCV the forms give"},
    };
    for (const auto& c : cases) {
        auto given = custodiansOf(*split, c.letters);
        for (auto& custodian : given)
            if (custodian.custodian == static_cast<std::size_t>(c.tampered - 'A')) custodian.values[0].value[5] ^= 0x40;
        const auto formed = keysplit::formThreshold(threshold, given, c.withKeyCheck ? isKey : keysplit::KeyCheck{});
        if (!c.error.empty()) {
            ASSERT_FALSE(formed) << c.letters;
            EXPECT_EQ(formed.error(), c.error);
            continue;
        }
        ASSERT_TRUE(formed) << c.letters << ": " << formed.error();
        EXPECT_EQ(toHex(formed->key), toHex(key)) << c.letters;
        EXPECT_EQ(formed->disagreeing, std::vector<std::size_t>{static_cast<std::size_t>(c.tampered - 'A')});
    }
}

TEST(Threshold, FaultsAreNamed) {
    const auto key = fromHex("0123456789ABCDEF");
    const auto xorSplit = keysplit::splitThreshold(key, {Scheme::xorSets, 2, 3}, false);
    const auto shamirSplit = keysplit::splitThreshold(key, {Scheme::shamir, 2, 3}, false);
    ASSERT_TRUE(xorSplit && shamirSplit);

    auto differing = custodiansOf(*xorSplit, "BC");  // both hold component 1
    differing[1].values[0].value[0] ^= 1;
    auto twice = custodiansOf(*shamirSplit, "AB");
    twice[1] = copyOf(twice[0]);
    auto moved = custodiansOf(*shamirSplit, "AB");
    moved[1].values[0].number = 3;
    struct Case {
        Threshold threshold;
        std::vector<CustodianShare> given;
        std::string_view error;
    };
    const Case cases[] = {
        {{Scheme::xorSets, 2, 3}, std::move(differing), "component 1: the copies of B and C differ"},
        {{Scheme::shamir, 2, 3}, std::move(twice), "custodian A given twice"},
        {{Scheme::shamir, 2, 3}, std::move(moved), "custodian B holds share x = 3; B's is x = 2"},
        {{Scheme::shamir, 2, 2}, custodiansOf(*shamirSplit, "AC"), "custodian C is beyond the 2 custodians"},
        {{Scheme::shamir, 1, 3}, {}, "the threshold must be 2 to 9, not 1"},
        {{Scheme::shamir, 4, 3}, {}, "the threshold (4) exceeds the number of custodians (3)"},
        {{Scheme::shamir, 2, 10}, {}, "threshold custody is for 2 to 9 custodians, not 10"},
        {{Scheme::xorSets, 2, 7}, {}, "XOR sets are for at most 6 custodians, not 7"},
    };
    for (const auto& c : cases) {
        const auto formed = keysplit::formThreshold(c.threshold, c.given);
        ASSERT_FALSE(formed) << c.error;
        EXPECT_EQ(formed.error(), c.error);
    }
    const auto parity = keysplit::splitThreshold(key, {Scheme::shamir, 2, 3}, true);
    ASSERT_FALSE(parity);
    EXPECT_EQ(parity.error(), "odd parity is for XOR components: Shamir shares are not keys");

    const std::vector<ShareValue> points = sharesAt({{1, "00"}, {0, "00"}});
    EXPECT_EQ(keysplit::combineShamir(points).error(), "share x = 0 is no share");
    const std::vector<ShareValue> same = sharesAt({{4, "00"}, {4, "01"}});
    EXPECT_EQ(keysplit::combineShamir(same).error(), "two shares at x = 4");
    const std::vector<ShareValue> lengths = sharesAt({{1, "0011"}, {2, "00"}});
    EXPECT_EQ(keysplit::combineShamir(lengths).error(), "share x = 2 is 1 bytes, but x = 1 is 2");
}

// What an HSM refuses of components entered one by one is refused of threshold shares too,
// with the same messages. The zero keys' shares are gfsplit's (`gfsplit -n 2 -m 255` on 16
// zero bytes, and on eight 0x01 bytes: a DES key zero but for its parity bits); the XOR
// components are chosen by hand so that their XOR is known.
TEST(Threshold, ZeroAndCancellingKeysAreRefused) {
    using keysplit::KeyType;
    const Threshold shamir{Scheme::shamir, 2, 3};
    const Threshold xorSets{Scheme::xorSets, 2, 3};
    // What each custodian holds, as text: gathered into CustodianShares, in order, when used.
    struct Held {
        std::size_t custodian;
        std::size_t number;
        std::string_view hex;
    };
    const auto share = [](std::size_t custodian, std::string_view hex) { return Held{custodian, custodian + 1, hex}; };
    // 2 of 3 XOR sets: A holds components 2 and 3, B 1 and 3, C 1 and 2.
    const auto xorSet = [](std::string_view one, std::string_view two, std::string_view three) {
        return std::vector<Held>{{0, 2, two}, {0, 3, three}, {1, 1, one}, {1, 3, three}};
    };
    const auto gather = [](std::span<const Held> held) {
        std::vector<CustodianShare> given;
        for (const Held& h : held) {
            if (given.empty() || given.back().custodian != h.custodian)
                given.push_back(CustodianShare{h.custodian, {}});
            given.back().values.push_back(ShareValue{h.number, bytes(h.hex)});
        }
        return given;
    };
    struct Case {
        std::string_view name;
        Threshold threshold;
        std::vector<Held> given;
        KeyType keyType;
        std::string_view error;  // empty: the key is formed
        std::string_view key = "";
    };
    const Case cases[] = {
        {"gfsplit's shares of a zero AES key",
         shamir,
         {share(0, "3ED858368BDCB3EE23F1931DCBBC00B9"), share(2, "4275E85A8079C82F650EA82740D900D6")},
         KeyType::aes,
         "the formed key is all zero; an HSM refuses it"},
        {"gfsplit's shares of a DES key of parity bits only",
         shamir,
         {share(0, "491180DB5FDD6E8E"), share(1, "91211EA8BDA4DF02")},
         KeyType::des,
         "the formed key is all zero; an HSM refuses it"},
        {"the same shares read as AES: the parity bits count, no zero key",
         shamir,
         {share(0, "491180DB5FDD6E8E"), share(1, "91211EA8BDA4DF02")},
         KeyType::aes,
         "",
         "0101010101010101"},
        {"two equal shares: a constant polynomial, the key in clear on each",
         shamir,
         {share(1, "0123456789ABCDEF"), share(2, "0123456789ABCDEF")},
         KeyType::des,
         "shares B and C are equal",
         ""},
        {"XOR components that cancel: 1 and 2 equal but for parity bits", xorSets,
         xorSet("0123456789ABCDEF", "0022446688AACCEE", "FEDCBA9876543210"), KeyType::des,
         "components 1 and 2 are equal"},
        {"XOR components whose XOR is zero", xorSets,
         xorSet("0123456789ABCDEF", "FEDCBA9876543210", "FFFFFFFFFFFFFFFF"), KeyType::aes,
         "the formed key is all zero; an HSM refuses it"},
        {"distinct XOR components of a non-zero key", xorSets,
         xorSet("0123456789ABCDEF", "FEDCBA9876543210", "0000000000000001"), KeyType::aes, "", "FFFFFFFFFFFFFFFE"},
    };
    for (const auto& c : cases) {
        const auto formed = keysplit::formThresholdKey(c.threshold, gather(c.given), c.keyType);
        if (c.error.empty()) {
            ASSERT_TRUE(formed) << c.name << ": " << formed.error();
            EXPECT_EQ(toHex(formed->key), c.key) << c.name;
            continue;
        }
        ASSERT_FALSE(formed) << c.name;
        EXPECT_EQ(formed.error(), c.error) << c.name;
    }
}

// The split's own check that every K of its N form the key: a sound split passes with
// C(N, K) sets (C(3,2) = 3, C(9,4) = 126, C(6,3) = 20); a set changed after the split is
// refused, naming the first K custodians whose key differs.
TEST(Threshold, EverySetOfKIsCheckedAndATamperedSplitRefused) {
    const auto key = fromHex("0123456789ABCDEFFEDCBA9876543210");  // odd parity
    // gfsplit's shares of this key at x = 1, 2, 3 (the vectors above): made outside this code.
    std::vector<CustodianShare> gfsplit;
    for (const auto& share : gfsplitVectors()[1].shares)
        if (share.x <= 3) {
            CustodianShare held{share.x - 1, {}};
            held.values.push_back(ShareValue{share.x, bytes(share.hex)});
            gfsplit.push_back(std::move(held));
        }
    const auto checked = keysplit::checkEverySet(key, {Scheme::shamir, 2, 3}, gfsplit, false);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, 3u);

    struct Sound {
        Threshold threshold;
        bool oddParity;
        std::size_t sets;
    };
    const Sound sound[] = {
        {{Scheme::shamir, 4, 9}, false, 126},
        {{Scheme::xorSets, 3, 6}, false, 20},
        {{Scheme::xorSets, 2, 4}, true, 6},  // parity set after the draw: bit 0 left out
    };
    for (const auto& c : sound) {
        const auto split = keysplit::splitThreshold(key, c.threshold, c.oddParity);
        ASSERT_TRUE(split) << split.error();
        const auto sets = keysplit::checkEverySet(key, c.threshold, *split, c.oddParity);
        ASSERT_TRUE(sets) << sets.error();
        EXPECT_EQ(*sets, c.sets);
        // Without the exemption, odd components do not form the key's parity bits again.
        if (c.oddParity) {
            EXPECT_FALSE(keysplit::checkEverySet(key, c.threshold, *split, false));
        }
    }

    const auto shamir = keysplit::splitThreshold(key, {Scheme::shamir, 3, 5}, false);
    const auto xorSets = keysplit::splitThreshold(key, {Scheme::xorSets, 2, 3}, false);
    ASSERT_TRUE(shamir && xorSets);
    auto shareD = copiesOf(*shamir);  // D's share changed in one bit
    shareD[3].values[0].value[7] ^= 0x01;
    auto oneCopy = copiesOf(*xorSets);  // A's copy of component 3 changed, B's not
    oneCopy[0].values[1].value[0] ^= 0x80;
    auto bothCopies = copiesOf(*xorSets);  // component 1 changed on both its holders' forms
    bothCopies[1].values[0].value[0] ^= 0x80;
    bothCopies[2].values[0].value[0] ^= 0x80;
    auto otherKey = key;
    otherKey[15] ^= 0x02;
    struct Tampered {
        std::string_view name;
        Threshold threshold;
        const std::vector<CustodianShare>& split;
        std::vector<std::uint8_t> key;
        std::string_view error;
    };
    const Tampered tampered[] = {
        {"a Shamir share", {Scheme::shamir, 3, 5}, shareD, key, "the shares of A, B and D do not form the key"},
        {"one copy of a component", {Scheme::xorSets, 2, 3}, oneCopy, key, "component 3: the copies of A and B differ"},
        {"both copies of a component",
         {Scheme::xorSets, 2, 3},
         bothCopies,
         key,
         "the shares of A and B do not form the key"},
        {"another key", {Scheme::shamir, 3, 5}, *shamir, otherKey, "the shares of A, B and C do not form the key"},
        {"a custodian short", {Scheme::shamir, 3, 6}, *shamir, key, "the split holds 5 custodians, not 6"},
    };
    for (const auto& c : tampered) {
        const auto sets = keysplit::checkEverySet(c.key, c.threshold, c.split, false);
        ASSERT_FALSE(sets) << c.name;
        EXPECT_EQ(sets.error(), c.error) << c.name;
    }
}

// A DES share's KCV covers every bit: two shares that differ in bit 0 of their last byte
// have the same KCV as keys (`openssl enc -des-ede -K <share> -nopad` of a zero block gives
// D11B5F2C... for both) but not by SHA-256 (`xxd -r -p | sha256sum`: 9E860F..., D8F45A...).
TEST(Threshold, ADesShareKcvCoversItsParityBits) {
    using keysplit::KcvMethod;
    using keysplit::KeyType;
    using keysplit::ShareKcv;
    EXPECT_EQ(keysplit::shareKcvFor(KeyType::des), ShareKcv::sha256);
    EXPECT_EQ(keysplit::shareKcvFor(KeyType::aes), ShareKcv::asKey);
    struct Case {
        std::string_view share;
        ShareKcv how;
        std::string_view kcv;
    };
    const Case cases[] = {
        {"EC5A7352DB3C29532A0E8DC26C830D99", ShareKcv::sha256, "9E860F"},
        {"EC5A7352DB3C29532A0E8DC26C830D98", ShareKcv::sha256, "D8F45A"},
        {"EC5A7352DB3C29532A0E8DC26C830D99", ShareKcv::asKey, "D11B5F"},
        {"EC5A7352DB3C29532A0E8DC26C830D98", ShareKcv::asKey, "D11B5F"},
    };
    for (const auto& c : cases) {
        const auto kcv = keysplit::shareKcv(fromHex(c.share), KeyType::des, KcvMethod::ecb, c.how);
        ASSERT_TRUE(kcv) << kcv.error();
        EXPECT_EQ(toHex(*kcv), c.kcv) << c.share;
    }
}

TEST(Threshold, SchemeNames) {
    EXPECT_EQ(keysplit::parseScheme("Shamir"), Scheme::shamir);
    EXPECT_EQ(keysplit::parseScheme("XOR"), Scheme::xorSets);
    EXPECT_EQ(keysplit::parseScheme("xors"), std::nullopt);
    EXPECT_EQ(keysplit::schemeName(Scheme::xorSets), "xor");
}

}  // namespace
