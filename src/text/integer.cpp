/*
 * Turns signed integer text into a 64-bit value in steps that both parsers share: the sign is
 * taken off, the rest is read as an unsigned magnitude, and the sign is put back together with the
 * signed range check. Working unsigned lets the most negative value, whose magnitude no positive
 * int64 can hold, take the same path as the others. A failed step ends the parse with an
 * IntegerError, which the functions at the end put into words.
 */
#include "text/integer.hpp"

#include <limits>

#include "text/quote.hpp"

namespace keysplit::text {
namespace {

// Letters beyond f get values too, so the single test against the base refuses them: 'g' is 16,
// too large even for base 16. The 99 lies above any base used here.
int digitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// Reads the whole of `digits` in `base` as a magnitude. A syntax fault anywhere wins over
// an overflow, so a text that is not an integer is never called out of range.
std::expected<std::uint64_t, IntegerError> magnitude(std::string_view digits, int base, bool underscores,
                                                     bool afterPrefix) noexcept {
    if (digits.empty()) return std::unexpected(IntegerError::syntax);
    std::uint64_t value = 0;
    bool overflow = false;
    bool previousWasDigit = afterPrefix;  // an underscore may follow a base prefix
    bool sawDigit = false;
    for (char c : digits) {
        if (c == '_' && underscores) {
            if (!previousWasDigit) return std::unexpected(IntegerError::syntax);
            previousWasDigit = false;
            continue;
        }
        const int d = digitValue(c);
        if (d >= base) return std::unexpected(IntegerError::syntax);
        previousWasDigit = true;
        sawDigit = true;
        const auto b = static_cast<std::uint64_t>(base);
        // Tested before multiplying, so value never wraps. In base 10 with value
        // 1844674407370955161, a next digit 5 gives exactly the largest uint64, while a 6 sets
        // overflow.
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) / b)
            overflow = true;
        else
            value = value * b + static_cast<std::uint64_t>(d);
    }
    if (!previousWasDigit || !sawDigit) return std::unexpected(IntegerError::syntax);
    if (overflow) return std::unexpected(IntegerError::outOfRange);
    return value;
}

std::expected<std::int64_t, IntegerError> applySign(bool negative, std::uint64_t m) noexcept {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further, to 9223372036854775808. That magnitude maps
        // straight to the minimum, because negating its int64 form would overflow.
        if (m > kMax + 1) return std::unexpected(IntegerError::outOfRange);
        return m == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
    }
    if (m > kMax) return std::unexpected(IntegerError::outOfRange);
    return static_cast<std::int64_t>(m);
}

// Removes at most one sign: in "+-5" the "-" stays and magnitude refuses it as no digit.
bool takeSign(std::string_view& s) noexcept {
    if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    return negative;
}

}  // namespace

std::expected<std::int64_t, IntegerError> parseDecimal(std::string_view s) noexcept {
    const bool negative = takeSign(s);
    auto m = magnitude(s, 10, false, false);
    if (!m) return std::unexpected(m.error());
    return applySign(negative, *m);
}

std::expected<std::int64_t, IntegerError> parsePrefixed(std::string_view s) noexcept {
    const bool negative = takeSign(s);
    int base = 10;
    bool prefixed = false;
    if (!s.empty() && s.front() == '0') {
        // The OR with 0x20 folds 'X' to 'x'. A two-character "0x" gets no letter, so it goes to
        // the octal branch, where 'x' is a syntax error.
        const char letter = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
        prefixed = true;
        if (letter == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else if (letter == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (letter == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
            // Without this return, "0" and "-0" would reach magnitude as an empty text and fail.
            if (s.empty()) return 0;  // a bare "0"
        }
    }
    auto m = magnitude(s, base, true, prefixed);
    if (!m) return std::unexpected(m.error());
    return applySign(negative, *m);
}

std::string_view reason(IntegerError e) noexcept {
    return e == IntegerError::syntax ? "invalid syntax" : "value out of range";
}

std::string decimalErrorText(std::string_view s, IntegerError e) {
    return "integer: parsing " + quote(s) + ": " + std::string(reason(e));
}

}  // namespace keysplit::text
