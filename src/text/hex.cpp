#include "text/hex.hpp"

#include "text/unicode.hpp"

namespace keysplit::text {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

int nibble(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string column(std::size_t at) {
    return "column " + std::to_string(at);
}

std::string invalidByte(unsigned char b) {
    std::string out = "hex: invalid byte: U+00";
    out.push_back(kUpperDigits[b >> 4]);
    out.push_back(kUpperDigits[b & 0xF]);
    // The byte is read as the code point U+0000..U+00FF and shown in UTF-8 when printable.
    if (isPrintable(b)) {
        out += " '";
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
        out.push_back('\'');
    }
    return out;
}

}  // namespace

std::expected<SecretBytes, std::string> decodeHex(std::string_view s) {
    for (char c : s)
        if (nibble(c) < 0) return std::unexpected(invalidByte(static_cast<unsigned char>(c)));
    if (s.size() % 2 != 0) return std::unexpected(std::string("hex: odd length hex string"));
    SecretBytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

std::expected<SecretBytes, std::string> decodeGroupedHex(std::string_view text, std::size_t firstColumn) {
    if (text.empty()) return std::unexpected(std::string("no hex digits"));
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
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

char* encodeHexUpper(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (std::uint8_t b : bytes) {
        *out++ = kUpperDigits[b >> 4];
        *out++ = kUpperDigits[b & 0xF];
    }
    return out;
}

}  // namespace keysplit::text
