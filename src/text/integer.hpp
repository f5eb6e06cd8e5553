// Signed 64-bit integer syntax: the plain decimal form of output ranges and the prefixed
// form of the parts option.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace keysplit::text {

enum class IntegerError {
    syntax,      // the text is not an integer of the accepted form
    outOfRange,  // an integer of the accepted form beyond the signed 64-bit range
};

// Decimal: an optional "+" or "-", then one or more digits 0-9 (leading zeros allowed),
// nothing else.
std::expected<std::int64_t, IntegerError> parseDecimal(std::string_view s) noexcept;

// With a base prefix: an optional "+" or "-", then "0x"/"0X" (base 16), "0b"/"0B" (base 2),
// "0o"/"0O" (base 8) or a bare leading "0" (base 8), else base 10; a prefix letter counts
// only when something follows it. Underscores may stand between two digits or between a
// prefix and a digit, never first, last or doubled.
std::expected<std::int64_t, IntegerError> parsePrefixed(std::string_view s) noexcept;

// "invalid syntax" or "value out of range".
std::string_view reason(IntegerError e) noexcept;

// The one-line error of the decimal parser, as output-range callers see it:
// integer: parsing "<s quoted>": <reason>
std::string decimalErrorText(std::string_view s, IntegerError e);

}  // namespace keysplit::text
