/*
 * Turns arbitrary bytes into text fit for a one-line message. Both the check and the escaping walk
 * the input one code point at a time, taking the length from iterate and the verdict from
 * isPrintable. quoteIfUnprintable checks first and escapes only on failure, so a printable text
 * holding quotes or backslashes comes back bare and unescaped.
 */
#include "text/quote.hpp"

#include "text/unicode.hpp"
#include "text/unicode_library.hpp"

namespace keysplit::text {
namespace {

// Writes exactly `digits` digits, highest first and zero-padded: 0x1b with 2 digits shifts by 4,
// then by 0, and gives "1b".
void appendHex(std::string& out, std::uint32_t v, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

bool allPrintable(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    auto left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c = *p;
        const utf8proc_ssize_t n = c < 0x80 ? 1 : utf8proc::iterate(p, left, &c);
        // Leaving here on n <= 0 also keeps the loop finite, since such a length would never
        // advance p.
        if (n <= 0 || !isPrintable(static_cast<char32_t>(c))) return false;
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    auto left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t c = *p;
        // An ASCII byte is its own code point; only longer sequences need decoding.
        const utf8proc_ssize_t n = c < 0x80 ? 1 : utf8proc::iterate(p, left, &c);
        if (n <= 0) {  // not valid UTF-8: escape this one byte and resynchronise after it
            out += "\\x";
            // Two digits hold any byte: a lone 0xff becomes \xff, and decoding starts afresh at
            // the next byte.
            appendHex(out, *p, 2);
            ++p;
            --left;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (isPrintable(static_cast<char32_t>(c))) {
                    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
                } else if (c < ' ') {
                    out += "\\x";
                    appendHex(out, static_cast<std::uint32_t>(c), 2);
                } else if (c <= 0xFFFF) {
                    out += "\\u";
                    appendHex(out, static_cast<std::uint32_t>(c), 4);
                } else {
                    out += "\\U";
                    appendHex(out, static_cast<std::uint32_t>(c), 8);
                }
        }
        p += n;
        left -= n;
    }
    out.push_back('"');
    return out;
}

std::string quoteIfUnprintable(std::string_view s) {
    return allPrintable(s) ? std::string(s) : quote(s);
}

}  // namespace keysplit::text
