/*
 * Turns base64 text into bytes and bytes into URL-safe base64, both by way of a 24-bit group: four
 * characters of 6 bits each are three bytes. Each direction handles full groups in its loop and a
 * shorter last group after it. Decoding stops at the first bad character and returns no partial
 * bytes.
 */
#include "custody/base64.hpp"

namespace keysplit::custody {
namespace {

int sextet(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decodeBase64(std::string_view text) {
    std::vector<std::uint8_t> out;
    // An upper bound, so that the vector never grows: 7 characters reserve 6 bytes and decode to
    // 5.
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int held = 0;  // sextets in `bits`
    bool padded = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (isBlank(c)) continue;
        if (c == '=') {
            // From here on only blanks and further '=' pass; an alphabet character fails below.
            padded = true;
            continue;
        }
        const int value = sextet(c);
        if (value < 0 || padded) return std::unexpected("base64: invalid character at offset " + std::to_string(i));
        bits = bits << 6 | static_cast<std::uint32_t>(value);
        if (++held == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            held = 0;
        }
    }
    if (held == 1) return std::unexpected(std::string("base64: cut short"));
    // Two sextets are 12 bits, one byte and 4 spare bits that are dropped: "TQ" gives 19 << 6 | 16
    // = 1232, and 1232 >> 4 is 77, 'M'.
    if (held == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
    // Three sextets are 18 bits, two bytes and 2 spare bits: "TWE" gives "Ma".
    if (held == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    if (out.empty()) return std::unexpected(std::string("base64: nothing to decode"));
    return out;
}

std::string encodeBase64Url(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    // One byte left over becomes two characters, two become three; the missing low bits are zero.
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (left == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace keysplit::custody
