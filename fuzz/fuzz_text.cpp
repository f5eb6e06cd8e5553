// The text parsers the command line reaches: output ranges, both integer syntaxes,
// hexadecimal decoding (plain and grouped), quoting and JSON strings. Each result is checked against rules
// written out here independently of the parser (a grammar check and std::from_chars for the
// integers, the range rules in 128-bit arithmetic, a strict UTF-8 reader and an unquoter for
// quote, a JSON string reader for the record's strings).
//
// Input: the first byte picks the encrypted-output length for checkOutputRange (a table of
// typical and extreme lengths, small lengths around zero, or, from 0xF0 up, the next eight
// bytes as a raw 64-bit length); the rest is the text given to every parser. The first eight
// bytes of the text also serve as a 64-bit value for the round-trip checks.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "keysplit/part_code.hpp"
#include "text/hex.hpp"
#include "text/integer.hpp"
#include "text/json.hpp"
#include "text/quote.hpp"

namespace {

using keysplit::text::IntegerError;
__extension__ typedef __int128 Wide;  // room for every sum and difference of two 64-bit values

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void fault(std::string_view what, std::string_view text) {
    std::fprintf(stderr, "fuzz_text: %.*s\n--- text (%zu bytes):\n", static_cast<int>(what.size()), what.data(),
                 text.size());
    for (char c : text) std::fprintf(stderr, "%02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

void require(bool ok, std::string_view what, std::string_view text) {
    if (!ok) fault(what, text);
}

bool isDecimalDigit(char c) {
    return c >= '0' && c <= '9';
}

// ---- integers -------------------------------------------------------------------------

// The value of a digit string (no sign, no underscores) in `base`, with the sign applied,
// as the signed 64-bit parsers must give it.
std::expected<std::int64_t, IntegerError> valueOf(std::string_view digits, int base, bool negative) {
    std::uint64_t m = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m, base);
    if (ec == std::errc::result_out_of_range) return std::unexpected(IntegerError::outOfRange);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::unexpected(IntegerError::syntax);
    const Wide v = negative ? -static_cast<Wide>(m) : static_cast<Wide>(m);
    if (v < kMin || v > kMax) return std::unexpected(IntegerError::outOfRange);
    return static_cast<std::int64_t>(v);
}

bool takeSign(std::string_view& s) {
    const bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return negative;
}

// An optional sign and one or more decimal digits.
std::expected<std::int64_t, IntegerError> modelDecimal(std::string_view s) {
    const bool negative = takeSign(s);
    if (s.empty() || !std::all_of(s.begin(), s.end(), isDecimalDigit)) return std::unexpected(IntegerError::syntax);
    return valueOf(s, 10, negative);
}

bool isDigitIn(char c, int base) {
    int d = 99;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < base;
}

// An optional sign, a base prefix ("0x", "0b", "0o" with a digit after it; a bare "0" for
// octal), then digits of the base in groups split by single underscores; the first group
// may be empty only after a prefix.
std::expected<std::int64_t, IntegerError> modelPrefixed(std::string_view s) {
    const bool negative = takeSign(s);
    int base = 10;
    bool prefixed = false;
    if (s == "0") return 0;
    if (s.size() >= 3 && s[0] == '0' && std::string_view("xXbBoO").find(s[1]) != std::string_view::npos) {
        base = (s[1] | 0x20) == 'x' ? 16 : (s[1] | 0x20) == 'b' ? 2 : 8;
        prefixed = true;
        s.remove_prefix(2);
    } else if (!s.empty() && s[0] == '0') {
        base = 8;
        prefixed = true;
        s.remove_prefix(1);
    }
    std::string digits;
    std::size_t group = 0;
    for (std::size_t start = 0;; ++group) {
        const auto end = std::min(s.find('_', start), s.size());
        const auto g = s.substr(start, end - start);
        if (g.empty() && !(group == 0 && prefixed && end < s.size())) return std::unexpected(IntegerError::syntax);
        for (char c : g)
            if (!isDigitIn(c, base)) return std::unexpected(IntegerError::syntax);
        digits += g;
        if (end == s.size()) break;
        start = end + 1;
    }
    return valueOf(digits, base, negative);
}

std::string inBase(std::uint64_t m, int base) {
    std::array<char, 64> buf;
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), m, base);
    return std::string(buf.data(), end);
}

void checkIntegers(std::string_view text, std::int64_t v) {
    require(keysplit::text::parseDecimal(text) == modelDecimal(text), "parseDecimal differs from the rules", text);
    require(keysplit::text::parsePrefixed(text) == modelPrefixed(text), "parsePrefixed differs from the rules", text);

    // Every value in range comes back from its own spellings.
    const std::string decimal = std::to_string(v);
    require(keysplit::text::parseDecimal(decimal) == v, "parseDecimal does not read back to_string", decimal);
    require(keysplit::text::parsePrefixed(decimal) == v, "parsePrefixed does not read back to_string", decimal);
    const bool negative = v < 0;
    const std::uint64_t m = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    const std::string sign = negative ? "-" : (v & 1) ? "+" : "";
    for (const auto& spelled : {sign + "0x" + inBase(m, 16), sign + "0B" + inBase(m, 2), sign + "0o" + inBase(m, 8),
                                sign + "0" + inBase(m, 8), sign + "0X_" + inBase(m, 16)})
        require(keysplit::text::parsePrefixed(spelled) == v, "parsePrefixed does not read back a prefixed value",
                spelled);
    // Digits split by underscores read as the digits alone.
    std::string grouped = inBase(m, 10);
    for (std::size_t i = grouped.size(); i > 3; i -= 3) grouped.insert(i - 3, "_");  // 1_234_567
    if (grouped.front() != '0')
        require(keysplit::text::parsePrefixed(sign + grouped) == v, "parsePrefixed misreads digit groups",
                sign + grouped);
}

// ---- output ranges ----------------------------------------------------------------------

std::string integerError(std::string_view field, IntegerError e) {
    return "integer: parsing " + keysplit::text::quote(field) + ": " +
           (e == IntegerError::syntax ? "invalid syntax" : "value out of range");
}

// The range rules: a count "N" keeps the first N or the last -N bytes; a pair "from,to"
// keeps the inclusive indices from..to.
std::expected<keysplit::OutputRange, std::string> modelRange(std::string_view text, std::int64_t length) {
    using R = keysplit::OutputRange;
    if (length < 0) return std::unexpected("invalid encrypted output length " + std::to_string(length));
    const Wide l = length;
    const auto commas = std::count(text.begin(), text.end(), ',');
    if (commas == 0) {
        const auto n = modelDecimal(text);
        if (!n) return std::unexpected(integerError(text, n.error()));
        if (*n == 0) return std::unexpected(std::string("size must not be 0"));
        if (*n > l || *n < -l)
            return std::unexpected("size exceed length of encrypted output(" + std::to_string(length) + ")");
        return *n > 0 ? R{0, *n} : R{static_cast<std::int64_t>(l + *n), length};
    }
    if (commas != 1) return std::unexpected(std::string("must in form of 'from,to'"));
    const auto comma = text.find(',');
    const auto from = modelDecimal(text.substr(0, comma));
    if (!from) return std::unexpected(integerError(text.substr(0, comma), from.error()));
    const auto to = modelDecimal(text.substr(comma + 1));
    if (!to) return std::unexpected(integerError(text.substr(comma + 1), to.error()));
    if (*from < 0) return std::unexpected(std::string("from index must >= 0"));
    if (*to > l - 1)
        return std::unexpected("to index exceed last index of encrypted output(" +
                               std::to_string(static_cast<std::int64_t>(l - 1)) + ")");
    if (*from >= *to) return std::unexpected(std::string("from index must < to index"));
    return R{*from, static_cast<std::int64_t>(static_cast<Wide>(*to) + 1)};
}

void checkRange(std::string_view text, std::int64_t length) {
    const auto got = keysplit::checkOutputRange(text, length);
    if (got) require(0 <= got->from && got->from < got->to && got->to <= length, "range outside the output", text);
    const auto want = modelRange(text, length);
    require(got.has_value() == want.has_value(), "checkOutputRange succeeds or fails against the rules", text);
    if (got)
        require(got->from == want->from && got->to == want->to, "checkOutputRange gives the wrong range", text);
    else
        require(got.error() == want.error(), "checkOutputRange gives the wrong error", text);
}

// ---- hexadecimal --------------------------------------------------------------------------

bool isHexDigit(char c) {
    return isDigitIn(c, 16);
}

void checkHex(std::string_view text) {
    const auto decoded = keysplit::text::decodeHex(text);
    const auto bad = std::find_if_not(text.begin(), text.end(), isHexDigit);
    if (bad != text.end()) {
        // The first byte that is not a digit, as U+00XX, and itself when printable in Latin-1.
        const auto b = static_cast<unsigned char>(*bad);
        char want[64];
        std::snprintf(want, sizeof want, "hex: invalid byte: U+%04X", b);
        std::string message = want;
        if ((b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b != 0xAD)) {
            message += " '";
            if (b < 0x80) {
                message += static_cast<char>(b);
            } else {
                message += static_cast<char>(0xC0 | (b >> 6));
                message += static_cast<char>(0x80 | (b & 0x3F));
            }
            message += "'";
        }
        require(!decoded && decoded.error() == message, "decodeHex misreports a byte that is not a digit", text);
        return;
    }
    if (text.size() % 2 != 0) {
        require(!decoded && decoded.error() == "hex: odd length hex string", "decodeHex accepts an odd length", text);
        return;
    }
    require(decoded.has_value() && decoded->size() == text.size() / 2, "decodeHex refuses hexadecimal", text);
    std::string again(2 * decoded->size(), '\0');
    const char* end = keysplit::text::encodeHexUpper(*decoded, again.data());
    require(end == again.data() + again.size(), "encodeHexUpper writes the wrong length", text);
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; });
    require(again == upper, "hexadecimal does not survive decoding and encoding", text);
}

// Grouped hexadecimal: the first fault by its column (a space first, last or doubled; a
// character that is neither a digit nor a space), else an odd count of digits; otherwise the
// digits decode as plain hexadecimal does.
void checkGroupedHex(std::string_view text) {
    const auto decoded = keysplit::text::decodeGroupedHex(text);
    std::string want;
    std::string digits;
    for (std::size_t i = 0; i < text.size() && want.empty(); ++i) {
        const std::string column = "column " + std::to_string(i + 1);
        if (text[i] == ' ' && (i == 0 || i + 1 == text.size() || text[i - 1] == ' '))
            want = column + ": a space only goes singly between groups of digits";
        else if (text[i] != ' ' && !isHexDigit(text[i]))
            want = column + " is not a hex digit";
        else if (text[i] != ' ')
            digits.push_back(text[i]);
    }
    if (want.empty() && text.empty()) want = "no hex digits";
    if (want.empty() && digits.size() % 2 != 0) want = "an odd number of hex digits";
    if (!want.empty()) {
        require(!decoded && decoded.error() == want, "decodeGroupedHex misreports a fault", text);
        return;
    }
    const auto plain = keysplit::text::decodeHex(digits);
    require(decoded.has_value() && plain.has_value() && *decoded == *plain,
            "decodeGroupedHex reads the digits unlike decodeHex", text);
}

// ---- quoting ------------------------------------------------------------------------------

// One character of strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// its code point and length, or nullopt.
std::optional<std::pair<char32_t, std::size_t>> utf8At(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
    std::size_t n = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        c = b0 & 0x1Fu;
        least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        c = b0 & 0x0Fu;
        least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        c = b0 & 0x07u;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (b & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{c, n};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Letters, marks, numbers, punctuation, symbols and the plain space, read from the
// category's name ("Lu", "Mn", "Zs", ...).
bool standsAsItIs(char32_t c) {
    if (c == U' ') return true;
    const char* category = utf8proc_category_string(static_cast<utf8proc_int32_t>(c));
    return std::string_view("LMNPS").find(category[0]) != std::string_view::npos;
}

std::optional<std::uint32_t> lowerHexAt(std::string_view s, std::size_t i, std::size_t digits) {
    if (i + digits > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = s[i + k];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return v;
}

// Checks the form of a quoted text and returns the bytes it stands for.
std::string unquote(std::string_view quoted, std::string_view text) {
    require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "quote lacks its quotes", text);
    const auto inner = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size();) {
        const auto ch = utf8At(inner, i);
        require(ch.has_value(), "quote writes text that is not valid UTF-8", text);
        const auto [c, n] = *ch;
        if (c != U'\\') {
            require(c != U'"', "quote leaves a double quote unescaped", text);
            require(standsAsItIs(c), "quote leaves a character that is not printable", text);
            out.append(inner.substr(i, n));
            i += n;
            continue;
        }
        require(i + 1 < inner.size(), "quote ends in a lone backslash", text);
        const char e = inner[i + 1];
        i += 2;
        constexpr std::string_view kShort = "abfnrtv\\\"";
        constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
        if (const auto k = kShort.find(e); k != std::string_view::npos) {
            out += kMeaning[k];
            continue;
        }
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        require(digits != 0, "quote writes an unknown escape", text);
        const auto v = lowerHexAt(inner, i, digits);
        require(v.has_value(), "quote writes a malformed escape", text);
        i += digits;
        if (e == 'x') {
            out += static_cast<char>(*v);
        } else {
            require(*v >= 0x20 && *v <= 0x10FFFF && !(*v >= 0xD800 && *v <= 0xDFFF) && !standsAsItIs(*v),
                    "quote escapes a character it should not", text);
            require((e == 'U') == (*v > 0xFFFF), "quote picks the wrong escape width", text);
            appendUtf8(out, *v);
        }
    }
    return out;
}

void checkQuote(std::string_view text) {
    const std::string quoted = keysplit::text::quote(text);
    require(unquote(quoted, text) == text, "quote loses or changes bytes", text);
    // Shown bare only when quoting would have changed nothing but the quotes around it (a
    // double quote or backslash stands bare too), and never with a control character.
    const std::string bare = keysplit::text::quoteIfUnprintable(text);
    if (bare == quoted) return;
    require(bare == text, "quoteIfUnprintable changes a text it leaves unquoted", text);
    require(std::none_of(text.begin(), text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "quoteIfUnprintable leaves a control character bare", text);
    std::string escapedOnlyQuotes = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') escapedOnlyQuotes += '\\';
        escapedOnlyQuotes += c;
    }
    require(quoted == escapedOnlyQuotes + "\"", "quoteIfUnprintable leaves bare a text that quote escapes", text);
}

// ---- JSON strings ---------------------------------------------------------------------------

std::optional<std::uint32_t> hexAt(std::string_view s, std::size_t i) {
    if (i + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const char c = s[i + k];
        if (!isDigitIn(c, 16)) return std::nullopt;
        v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// Reads `json` as one JSON string (RFC 8259: quotes, no raw control character, the escapes
// \" \\ \/ \b \f \n \r \t \uXXXX with surrogate pairs) and returns the bytes it stands
// for, a lone low surrogate U+DC80 to U+DCFF being the byte 0x80 to 0xFF it escapes
// (surrogateescape).
std::string decodeJsonString(std::string_view json, std::string_view text) {
    require(json.size() >= 2 && json.front() == '"' && json.back() == '"', "JSON string lacks its quotes", text);
    const auto inner = json.substr(1, json.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size();) {
        const auto ch = utf8At(inner, i);
        require(ch.has_value(), "JSON string holds bytes that are not valid UTF-8", text);
        const auto [c, n] = *ch;
        require(c >= 0x20, "JSON string holds a raw control character", text);
        require(c != 0x7F && !(c >= 0x80 && c <= 0x9F), "JSON string leaves DEL or a C1 control bare", text);
        if (c != U'\\') {
            require(c != U'"', "JSON string leaves a double quote unescaped", text);
            out.append(inner.substr(i, n));
            i += n;
            continue;
        }
        require(i + 1 < inner.size(), "JSON string ends in a lone backslash", text);
        const char e = inner[i + 1];
        i += 2;
        constexpr std::string_view kShort = "\"\\/bfnrt";
        constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
        if (const auto k = kShort.find(e); k != std::string_view::npos) {
            out += kMeaning[k];
            continue;
        }
        require(e == 'u', "JSON string writes an unknown escape", text);
        const auto v = hexAt(inner, i);
        require(v.has_value(), "JSON string writes a malformed \\u escape", text);
        i += 4;
        if (*v >= 0xDC80 && *v <= 0xDCFF) {
            out += static_cast<char>(*v - 0xDC00);
            continue;
        }
        require(!(*v >= 0xD800 && *v <= 0xDFFF), "JSON string writes a surrogate other than an escaped byte", text);
        appendUtf8(out, *v);
    }
    return out;
}

void checkJson(std::string_view text) {
    const std::string json = keysplit::text::jsonString(text);
    require(decodeJsonString(json, text) == text, "JSON string loses or changes bytes", text);
    // Printable UTF-8 is written as it is: only what must be escaped is.
    bool plain = true;
    for (std::size_t i = 0; i < text.size() && plain;) {
        const auto ch = utf8At(text, i);
        plain = ch && ch->first >= 0x20 && ch->first != 0x7F && !(ch->first >= 0x80 && ch->first <= 0x9F) &&
                ch->first != U'"' && ch->first != U'\\';
        i += ch ? ch->second : 1;
    }
    if (plain) require(json == "\"" + std::string(text) + "\"", "JSON string escapes what needs no escape", text);
}

// ---- input ----------------------------------------------------------------------------------

constexpr std::array<std::int64_t, 16> kLengths = {8, 16, 24, 32, 0,  -1,   -8,   1,
                                                   2, 15, 17, 48, 64, kMax, kMin, kMax - 1};

std::uint64_t littleEndian(std::string_view bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 8); i-- > 0;)
        v = v << 8 | static_cast<unsigned char>(bytes[i]);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.empty()) return 0;
    const auto pick = static_cast<unsigned char>(text.front());
    text.remove_prefix(1);
    std::int64_t length = 0;
    if (pick < 0xC0) {
        length = kLengths[pick % kLengths.size()];
    } else if (pick < 0xF0) {
        length = pick - 0xD8;  // -24 to 23
    } else {
        length = static_cast<std::int64_t>(littleEndian(text));
        text.remove_prefix(std::min<std::size_t>(text.size(), 8));
    }

    checkRange(text, length);
    checkIntegers(text, static_cast<std::int64_t>(littleEndian(text)));
    checkHex(text);
    checkGroupedHex(text);
    checkQuote(text);
    checkJson(text);
    return 0;
}
