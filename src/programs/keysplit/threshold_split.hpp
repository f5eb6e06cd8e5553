// keysplit under threshold custody (-threshold K with -parts N): the request's checks, and
// the split itself with its report, forms and record.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "custody/record.hpp"
#include "keysplit/secret_bytes.hpp"
#include "options.hpp"
#include "recipients.hpp"
#include "tool/output.hpp"

namespace keysplit::split {

// The custodians' letters under threshold custody.
inline constexpr std::string_view kCustodianLetters = "ABCDEFGHI";

// The line for standard output that refuses a threshold request (or a -scheme without
// -threshold) before any key is read or drawn, or nothing.
std::optional<std::string> refuseThresholdRequest(const Request& r);

// The names of the forms of `n` custodians: "A.txt", "B.txt", ..., ".asc" added to those
// whose letters are in `sealed`.
std::vector<std::string> custodianFormNames(std::int64_t n, std::string_view sealed);

// Splits `key` for the custodians of `r` (checked by refuseThresholdRequest), with a KCV for
// every share and for the key; writes the forms when asked (all or none, with the record),
// else prints the report; warnings of the forms' folder go to `err`; tells `recorder` the scheme, K and N.
// `keyBlockLines` go on the forms of a key taken from a key block.
std::expected<void, SplitFailure> splitInCustody(const Request& r, std::span<const Recipient> recipients,
                                                 const SecretBytes& key, tool::Lines& lines, tool::Output& err,
                                                 custody::RunRecorder& recorder, std::string_view keyBlockLines);

}  // namespace keysplit::split
