#include "text/unicode.hpp"

#include <algorithm>
#include <cstdint>

#include "text/unicode_library.hpp"

namespace keysplit::text {
namespace {

// Appends the UTF-8 form of a Unicode scalar value.
void appendUtf8(std::string& out, std::uint32_t c) {
    const auto byte = [](std::uint32_t b) { return static_cast<char>(b); };
    if (c < 0x80) {
        out.push_back(byte(c));
    } else if (c < 0x800) {
        out.push_back(byte(0xC0 | c >> 6));
        out.push_back(byte(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(byte(0xE0 | c >> 12));
        out.push_back(byte(0x80 | (c >> 6 & 0x3F)));
        out.push_back(byte(0x80 | (c & 0x3F)));
    } else {
        out.push_back(byte(0xF0 | c >> 18));
        out.push_back(byte(0x80 | (c >> 12 & 0x3F)));
        out.push_back(byte(0x80 | (c >> 6 & 0x3F)));
        out.push_back(byte(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool isPrintable(char32_t c) noexcept {
    // ASCII, which every option value and message of an ordinary run is, needs no tables: its
    // printable characters are the space and U+0021..U+007E, the rest are controls (Cc).
    if (c < 0x80) return c >= U' ' && c < 0x7F;
    switch (utf8proc::category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

std::string toUpperSimple(std::string_view s) {
    std::string out;
    // Plain ASCII, the usual case, needs no tables.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        out.assign(s);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    auto left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c = 0;
        const utf8proc_ssize_t n = utf8proc::iterate(p, left, &c);
        if (n <= 0) {  // not valid UTF-8: keep the byte
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        // utf8proc maps U+00DF LATIN SMALL LETTER SHARP S to U+1E9E LATIN CAPITAL LETTER
        // SHARP S; Unicode's simple mapping has no upper case for it and leaves it unchanged.
        const utf8proc_int32_t upper = c == 0xDF ? c : utf8proc::toUpper(c);
        appendUtf8(out, static_cast<std::uint32_t>(upper));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace keysplit::text
