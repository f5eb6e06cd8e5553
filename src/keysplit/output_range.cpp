/*
 * Turns a textual output range into half-open byte offsets within an encrypted output of the given
 * length, or into an error text. Without a comma the text is a signed size taken from one end;
 * with one it is a pair of inclusive indexes.
 */
#include <algorithm>

#include "keysplit/check_value.hpp"
#include "text/integer.hpp"

namespace keysplit {

std::expected<OutputRange, std::string> checkOutputRange(std::string_view outputRange, std::int64_t length) {
    using text::decimalErrorText;
    using text::parseDecimal;

    // Lengths come from encrypted outputs; a negative one has no valid range at all.
    if (length < 0) return std::unexpected("invalid encrypted output length " + std::to_string(length));

    const auto comma = outputRange.find(',');
    if (comma == std::string_view::npos) {
        const auto n = parseDecimal(outputRange);
        if (!n) return std::unexpected(decimalErrorText(outputRange, n.error()));
        if (*n == 0) return std::unexpected(std::string("size must not be 0"));
        if (*n > length || *n < -length)
            return std::unexpected("size exceed length of encrypted output(" + std::to_string(length) + ")");
        if (*n > 0) return OutputRange{0, *n};
        // A negative size counts back from the end: -4 of 16 gives {12, 16}.
        return OutputRange{length + *n, length};
    }

    // Counted before either half is parsed, so "1,2,3" gets this error, not a number error for
    // "2,3".
    if (std::count(outputRange.begin(), outputRange.end(), ',') != 1)
        return std::unexpected(std::string("must in form of 'from,to'"));
    const auto first = outputRange.substr(0, comma);
    const auto second = outputRange.substr(comma + 1);
    const auto from = parseDecimal(first);
    if (!from) return std::unexpected(decimalErrorText(first, from.error()));
    const auto to = parseDecimal(second);
    if (!to) return std::unexpected(decimalErrorText(second, to.error()));
    if (*from < 0) return std::unexpected(std::string("from index must >= 0"));
    if (*to > length - 1)
        return std::unexpected("to index exceed last index of encrypted output(" + std::to_string(length - 1) + ")");
    // Equal indexes fail too, so a pair spans at least two bytes; a negative `to` also ends here.
    if (*from >= *to) return std::unexpected(std::string("from index must < to index"));
    // The inclusive `to` becomes an exclusive end: "0,3" gives {0, 4}.
    return OutputRange{*from, *to + 1};
}

}  // namespace keysplit
