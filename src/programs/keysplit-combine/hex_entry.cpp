/*
 * Decodes hex digits that may be grouped by single spaces, in two passes: the first checks every
 * character and counts the digits, the second fills a buffer of exactly the right size. Errors
 * give a column or a general reason, not the text entered.
 */
#include "hex_entry.hpp"

namespace keysplit::combine {
namespace {

int nibble(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string column(std::size_t at) {
    return "column " + std::to_string(at);
}

}  // namespace

std::expected<SecretBytes, std::string> decodeGroupedHex(std::string_view text, std::size_t firstColumn) {
    if (text.empty()) return std::unexpected(std::string("no hex digits"));
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            // Testing i == 0 first keeps text[i - 1] inside the text.
            if (i == 0 || i + 1 == text.size() || text[i - 1] == ' ')
                return std::unexpected(column(firstColumn + i) + ": a space only goes singly between groups of digits");
            continue;
        }
        if (nibble(text[i]) < 0) return std::unexpected(column(firstColumn + i) + " is not a hex digit");
        ++digits;
    }
    if (digits % 2 != 0) return std::unexpected(std::string("an odd number of hex digits"));

    SecretBytes bytes(digits / 2);  // sized once: growing would leave copies behind
    std::size_t at = 0;
    // Holds the first digit of a pair, or -1 between pairs: "3F" stores 3, then writes 3 << 4 | 15
    // = 63. The even count checked above means no digit is left over.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = nibble(c);
            continue;
        }
        bytes[at++] = static_cast<std::uint8_t>(high << 4 | nibble(c));
        high = -1;
    }
    return bytes;
}

bool isHexDigit(char c) noexcept {
    return nibble(c) >= 0;
}

}  // namespace keysplit::combine
