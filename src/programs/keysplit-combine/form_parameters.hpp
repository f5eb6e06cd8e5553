// The parameters that check values are made with, as the options and the forms' headers say
// them, each with the place that said it: a form carries everything its own check values
// are checked with, and two places that disagree can both be named.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "keysplit/check_value.hpp"
#include "keysplit/combine.hpp"
#include "keysplit/secret_bytes.hpp"

namespace keysplit::combine {

// A value and where it was said: an option ("-block-mode") or a form's line
// ("forms/A.txt line 8").
template <class T>
struct Said {
    T value;
    std::string where;
};

struct CheckParameters {
    std::optional<Said<KeyType>> keyType;
    std::optional<Said<std::size_t>> keyLength;  // bytes; said by forms only
    std::optional<Said<KcvMethod>> kcvMethod;
    std::optional<Said<std::string>> outputRange;
    std::optional<Said<BlockMode>> blockMode;
    std::optional<Said<SecretBytes>> iv;  // no secret, but the option's bytes come so
    std::optional<Said<bool>> zeroSecret;
};

// Takes a form's "#" line. A line that names a check parameter, as keysplit writes them,
//   # Key type:    AES, 32 bytes        # MAC range:   4
//   # KCV method:  CMAC                 # MAC mode:    CBC
//   # Zero secret: no                   # MAC IV:      000102030405060708090A0B0C0D0E0F
// sets it in `params`, said at `where`; any other "#" line is a comment and changes nothing.
// Errors, without the place of the line (the caller puts it first):
//   a Key type line that is not "AES|DES, N bytes"     (likewise for each name, with its form)
//   MAC mode ECB, but forms/A.txt line 8 says CBC      another form said otherwise
//   MAC mode ECB, but -block-mode says CBC             an option said otherwise
// Values in messages are the parameters' own (none is secret), quoted when unprintable.
std::expected<void, std::string> takeFormLine(std::string_view line, const std::string& where, CheckParameters& params);

// How a run's check values are made from what was said: the KCV method by the key type when
// unsaid; MACs only with a range, in ECB, with no IV and the data as its own key unless said
// otherwise. The result refers to `params`, which must outlive it. Errors:
//   key type (-key-type) not specified
//   MAC options (-block-mode, -iv, -zero-secret) need -output-range
//   forms/A.txt line 8: a MAC parameter without a MAC range
std::expected<CheckSpec, std::string> checkSpecOf(const CheckParameters& params);

}  // namespace keysplit::combine
