#include "text/hex.hpp"

#include "text/unicode.hpp"

namespace keysplit::text {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

// All bits set where lo <= x <= hi, else none (x, lo and hi in 0..255): both differences
// are negative only inside the range, and the arithmetic shift spreads the sign.
constexpr int inRange(int x, int lo, int hi) noexcept {
    return ((lo - 1 - x) & (x - hi - 1)) >> 8;
}

// The value of a hexadecimal digit, or -1 for any other byte, computed with masks: secrets
// pass through here, and a branch on a digit's class (0-9, a-f, A-F) would tell, by time
// and by branch history, which class each digit of a key is in.
constexpr int nibble(char c) noexcept {
    const int x = static_cast<unsigned char>(c);
    const int digit = inRange(x, '0', '9');
    const int upper = inRange(x, 'A', 'F');
    const int lower = inRange(x, 'a', 'f');
    return (digit & (x - '0')) | (upper & (x - 'A' + 10)) | (lower & (x - 'a' + 10)) | ~(digit | upper | lower);
}
static_assert(nibble('0') == 0 && nibble('9') == 9 && nibble('a') == 10 && nibble('F') == 15);
static_assert(nibble('/') == -1 && nibble(':') == -1 && nibble('@') == -1 && nibble('G') == -1 && nibble('`') == -1 &&
              nibble('g') == -1 && nibble(' ') == -1 && nibble('\xff') == -1);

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

// The text's first fault, found with a branch per character: only for a text already known
// to be refused, whose message names a place in it anyway.
std::string strictFault(std::string_view s) {
    for (char c : s)
        if (nibble(c) < 0) return invalidByte(static_cast<unsigned char>(c));
    return "hex: odd length hex string";
}

std::string groupedFault(std::string_view text, std::size_t firstColumn) {
    if (text.empty()) return "no hex digits";
    std::size_t digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            if (i == 0 || i + 1 == text.size() || text[i - 1] == ' ')
                return column(firstColumn + i) + ": a space only goes singly between groups of digits";
            continue;
        }
        if (nibble(text[i]) < 0) return column(firstColumn + i) + " is not a hex digit";
        ++digits;
    }
    return "an odd number of hex digits";
}

}  // namespace

// Both decoders judge every digit and form every byte without a branch on a digit's value
// or class: the faults of all digits are gathered into one mask, tested once at the end.
// Only spaces, whose places are no secret, are branched on.
std::expected<SecretBytes, std::string> decodeHex(std::string_view s) {
    int fault = 0;
    for (char c : s) fault |= nibble(c);
    if (fault < 0 || s.size() % 2 != 0) return std::unexpected(strictFault(s));
    SecretBytes out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

std::expected<SecretBytes, std::string> decodeGroupedHex(std::string_view text, std::size_t firstColumn) {
    int fault = text.empty() ? -1 : 0;
    std::size_t digits = 0;
    bool lastSpace = true;  // a space first is out of place too
    for (char c : text) {
        if (c == ' ') {
            if (lastSpace) fault = -1;
            lastSpace = true;
            continue;
        }
        lastSpace = false;
        fault |= nibble(c);
        ++digits;
    }
    if (fault < 0 || lastSpace || digits % 2 != 0) return std::unexpected(groupedFault(text, firstColumn));

    SecretBytes bytes(digits / 2);  // sized once: growing would leave copies behind
    std::size_t at = 0;
    int high = 0;
    bool second = false;
    for (char c : text) {
        if (c == ' ') continue;
        if (second)
            bytes[at++] = static_cast<std::uint8_t>(high << 4 | nibble(c));
        else
            high = nibble(c);
        second = !second;
    }
    return bytes;
}

bool isHexDigit(char c) noexcept {
    return nibble(c) >= 0;
}

std::string hexUpper(std::span<const std::uint8_t> bytes) {
    std::string out(2 * bytes.size(), '\0');
    encodeHexUpper(bytes, out.data());
    return out;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out(2 * bytes.size(), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

char* encodeHexUpper(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (std::uint8_t b : bytes) {
        *out++ = kUpperDigits[b >> 4];
        *out++ = kUpperDigits[b & 0xF];
    }
    return out;
}

}  // namespace keysplit::text
