// Custody by any K of N custodians: a key split so that any K of its N custodians form it
// again and any K-1 of them learn nothing of it.
//
// Two schemes:
// - Shamir's scheme byte by byte over GF(2^8), field polynomial x^8+x^4+x^3+x^2+1 (0x11d):
//   for each key byte a random polynomial of degree K-1 whose constant term is that byte;
//   custodian A holds its value at x = 1, B at x = 2, and so on. These are the field and the
//   numbering of Debian's gfsplit/gfcombine (libgfshare), so those tools can form the key
//   from the shares' bytes too. The arithmetic takes no branch and no table index that
//   depends on a secret byte.
// - Sets of XOR components (replicated sharing): one component for each group of K-1
//   custodians, held by every custodian outside that group, C(N, K-1) components in all,
//   numbered from 1 in the lexicographic order of the groups. Their XOR is the key, and
//   each is an ordinary component that an HSM console takes as it is.
//
// Every share, component, coefficient and intermediate value lives in SecretBytes. Errors
// are returned as the one line of text the user sees; nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keysplit/check_value.hpp"
#include "keysplit/part_code.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit {

enum class Scheme {
    shamir,   // Shamir's scheme over GF(2^8), 0x11d
    xorSets,  // replicated sets of XOR components
};

// Reads "shamir" or "xor" in any letter case (ASCII); nothing for any other text.
std::optional<Scheme> parseScheme(std::string_view name);

// "shamir" or "xor", as parseScheme reads them.
std::string_view schemeName(Scheme scheme) noexcept;

// Custodians are named A to I: at most 9, and at most 6 for XOR sets (3 of 6 already makes
// 20 components, 10 for each custodian).
inline constexpr std::size_t kMaxCustodians = 9;
inline constexpr std::size_t kMaxXorSetCustodians = 6;

// Any `k` of `n` custodians form the key.
struct Threshold {
    Scheme scheme;
    std::size_t k;
    std::size_t n;
};

// Checks that `threshold` can be made: 2 <= K <= N <= 9, and N <= 6 for XOR sets. Errors:
//   "the threshold must be 2 to 9, not 1"
//   "the threshold (3) exceeds the number of custodians (2)"
//   "threshold custody is for 2 to 9 custodians, not 12"
//   "XOR sets are for at most 6 custodians, not 7"
std::expected<void, std::string> checkThreshold(const Threshold& threshold);

// The number of XOR components of a K-of-N split: C(N, K-1).
std::size_t xorSetCount(std::size_t k, std::size_t n) noexcept;

// Who holds each XOR component: element j is the mask of the custodians (bit 0 for A) who
// hold component j+1, that is every custodian outside the j-th group of K-1 in
// lexicographic order. 2 of 3: {B,C}, {A,C}, {A,B}. Empty when checkThreshold fails.
std::vector<std::uint16_t> xorSetHolders(std::size_t k, std::size_t n);

// One value a custodian holds: a Shamir share (`number` is its x, 1 for A) or an XOR
// component (`number` counts from 1).
struct ShareValue {
    std::size_t number;
    SecretBytes value;
};

// What one custodian holds: `custodian` 0 for A; one Shamir share, or the XOR components
// held, in increasing number.
struct CustodianShare {
    std::size_t custodian;
    std::vector<ShareValue> values;
};

// Splits `key` (never written) for `threshold`: one CustodianShare for each custodian, in
// the order A, B, ... Shamir coefficients and all but the last XOR component are drawn from
// `random`; the last XOR component is the key XOR the others. With `oddParity` (DES keys,
// XOR sets only) every byte of every component gets odd parity: bit 0 is set after the
// draw, so the other seven bits of each byte still XOR to the key's, and an HSM that forms
// the key sets its parity. Errors: checkThreshold's; "no key to split";
// "odd parity is for XOR components: Shamir shares are not keys"; those of `random`,
// passed through.
std::expected<std::vector<CustodianShare>, std::string> splitThreshold(std::span<const std::uint8_t> key,
                                                                       const Threshold& threshold, bool oddParity,
                                                                       const RandomSource& random);

// The same, with the kernel's random source.
std::expected<std::vector<CustodianShare>, std::string> splitThreshold(std::span<const std::uint8_t> key,
                                                                       const Threshold& threshold, bool oddParity);

// The value at `x` of the polynomial through `shares` (their numbers are the points,
// 1..255), byte by byte: at 0 it is the secret, at a share's x that share's value when the
// shares are at least K and agree. Errors: "no share given"; "share x = 0 is no share";
// "share x = 300 is beyond 255"; "two shares at x = 3"; "share x = 2 is 15 bytes, but
// x = 1 is 16". The shares are never written.
std::expected<SecretBytes, std::string> interpolateShamir(std::span<const ShareValue> shares, std::uint8_t x);

// The secret formed from `shares`: interpolateShamir at 0. gfcombine's operation.
std::expected<SecretBytes, std::string> combineShamir(std::span<const ShareValue> shares);

// Says whether a formed key is the one expected (by the key's KCV that forms carry).
using KeyCheck = std::function<bool(std::span<const std::uint8_t>)>;

// A key formed from custodians' shares.
struct FormedKey {
    SecretBytes key;
    std::vector<std::size_t> formedBy;     // the custodians whose shares formed it, in the order given
    std::vector<std::size_t> disagreeing;  // custodians given whose shares do not agree with it
};

// Forms the key from the shares of the custodians `given` (each at most once, each below
// N) and checks that every share beyond K agrees with it.
//
// Shamir: the first K custodians form the key and every other share must lie on the same
// polynomial. When one does not, or when `isKey` refuses the key, every K of the custodians
// are tried in order: the first set whose key `isKey` accepts (without `isKey`: the one set
// with which the most shares agree, when one set has more than any other) forms the key,
// and the custodians whose shares disagree with it are named in `disagreeing`. The caller
// decides whether a disagreeing share ends the run.
// XOR sets: the components are gathered by number; every component must be given, and the
// copies of one component must be equal. The key is their XOR (parity left as it is).
//
// Errors:
//   "3 shares form the key; 2 given (A, C): 1 more needed"
//   "custodian B given twice"   "custodian F is beyond the 5 custodians"
//   "custodian B holds share x = 3; B's is x = 2"         (Shamir)
//   "custodian B holds component 4, which is not B's"      (XOR sets)
//   "component 2: the copies of A and C differ"            (XOR sets)
//   "component 2 is held by A and B; neither form was given"
//   "component 4 is held by A, B and E; none of their forms was given"
//   "the shares do not agree, and no 3 of them form the key whose KCV the forms give"
//   "the shares do not agree, and nothing tells which of them are right"
//   and those of checkThreshold and interpolateShamir.
std::expected<FormedKey, std::string> formThreshold(const Threshold& threshold, std::span<const CustodianShare> given,
                                                    const KeyCheck& isKey = {});

// formThreshold for a key of `keyType`, refusing what an HSM refuses of components entered
// one by one, with formKey's messages:
//   "components 1 and 3 are equal"    (XOR sets: two equal components cancel out, so that the
//                                      others alone would make the key; the first pair by number)
//   "shares A and C are equal"        (Shamir: equal shares of an honest split are as likely as
//                                      a guessed key; among those given, in the order given)
//   "the formed key is all zero; an HSM refuses it"
// For DES, the parity bits of components and of the key are left out, as formKey leaves them
// out; Shamir shares, which are no keys, are compared whole. A key refused is wiped; the
// shares are never written.
std::expected<FormedKey, std::string> formThresholdKey(const Threshold& threshold,
                                                       std::span<const CustodianShare> given, KeyType keyType,
                                                       const KeyCheck& isKey = {});

// Forms the key again from every K of the N custodians of `custodians` (as splitThreshold
// made them, A first) and compares each with `key`, in constant time: the check a split
// passes before any share leaves it, so that no custodian team finds out at the load that
// its K do not form the key. With `oddParity` (XOR components made with odd parity) bit 0 of
// each byte is left out, as the components' parity was set after the draw. Returns the
// number of sets, C(N, K): at most C(9, 4) = 126. Errors:
//   "the shares of A, C and D do not form the key"
//   and those of checkThreshold and formThreshold.
std::expected<std::size_t, std::string> checkEverySet(std::span<const std::uint8_t> key, const Threshold& threshold,
                                                      std::span<const CustodianShare> custodians, bool oddParity);

// How the KCV of a Shamir share is made. A share is no key: a KCV that takes it as a DES key
// ignores bit 0 of every byte, so that a share changed in those bits forms another key (one
// differing in its parity bits) while every check says ok.
enum class ShareKcv {
    // The KCV of the share's bytes taken as a key of the key's type, by the forms' KCV
    // method: every share of an AES key, and the DES shares of forms made before
    // `sha256` existed (they say no "# Share KCV:" line).
    asKey,
    // The first 3 bytes of the SHA-256 of the share's bytes, 6 hex digits as a KCV is: every
    // bit counts, and `xxd -r -p | sha256sum` shows it too. The DES shares of this version.
    sha256,
};

// The method this version gives the Shamir shares of a key of `keyType`: sha256 for DES,
// asKey for AES (whose KCV covers every bit already).
ShareKcv shareKcvFor(KeyType keyType) noexcept;

// "SHA-256", as a share form's "# Share KCV:" line names the sha256 method.
inline constexpr std::string_view kShareKcvSha256 = "SHA-256";

// The KCV of a Shamir share by `how`; `keyType` and `method` are the key's, used by asKey.
// Errors: computeKcv's. The share is never written; the digest's state is wiped.
std::expected<Kcv, std::string> shareKcv(std::span<const std::uint8_t> share, KeyType keyType, KcvMethod method,
                                         ShareKcv how);

}  // namespace keysplit
