// The small text tools: hexadecimal decoding and encoding, quoting for messages, the two
// integer syntaxes, Unicode upper-casing and the printable test.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/hex.hpp"
#include "text/integer.hpp"
#include "text/json.hpp"
#include "text/quote.hpp"
#include "text/unicode.hpp"

namespace {

using keysplit::text::IntegerError;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::vector<std::uint8_t> bytesOf(const keysplit::SecretBytes& b) {
    return {b.begin(), b.end()};
}

TEST(DecodeHex, AcceptsBothCasesAndTheEmptyText) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"0123456789ABCDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"aBcD", {0xAB, 0xCD}},
        {"fF", {0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = keysplit::text::decodeHex(c.text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(bytesOf(*decoded), c.bytes);
    }
}

TEST(DecodeHex, NamesTheFirstBadByteOrTheOddLength) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"abc", "hex: odd length hex string"},
        {"0", "hex: odd length hex string"},
        {"0x12", "hex: invalid byte: U+0078 'x'"},
        // The first bad character wins over an odd count of characters.
        {"abg", "hex: invalid byte: U+0067 'g'"},
        {"zz1", "hex: invalid byte: U+007A 'z'"},
        {"12 34", "hex: invalid byte: U+0020 ' '"},
        // Characters that are not printable are named by their code alone.
        {"12\t", "hex: invalid byte: U+0009"},
        {"12\x00"sv, "hex: invalid byte: U+0000"},
        {"\x7f", "hex: invalid byte: U+007F"},
        // Bytes above ASCII are read as the code points U+0080..U+00FF and shown in UTF-8.
        {"\xc3\xa9", "hex: invalid byte: U+00C3 '\xc3\x83'"},  // é = C3 A9 -> Ã
        {"\xff", "hex: invalid byte: U+00FF '\xc3\xbf'"},      // ÿ
        {"\xa1", "hex: invalid byte: U+00A1 '\xc2\xa1'"},      // ¡
        {"\xad", "hex: invalid byte: U+00AD"},                 // soft hyphen
        {"\xa0", "hex: invalid byte: U+00A0"},                 // no-break space
        {"\x85", "hex: invalid byte: U+0085"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(keysplit::text::quote(c.text));
        const auto decoded = keysplit::text::decodeHex(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// Hexadecimal as custodians type it: groups of digits with single spaces between them.
TEST(DecodeGroupedHex, ReadsDigitsInGroupsOfAnySize) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"00", {0x00}},
        {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"0123 4567 89AB CDEF", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        // A group may hold an odd number of digits; a byte then spans two groups.
        {"012 345", {0x01, 0x23, 0x45}},
        {"a b c d", {0xAB, 0xCD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto decoded = keysplit::text::decodeGroupedHex(c.text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(bytesOf(*decoded), c.bytes);
    }
}

// The text may be a key: a fault names its column, never the character.
TEST(DecodeGroupedHex, NamesTheColumnOfTheFirstFault) {
    struct Case {
        std::string_view text;
        std::size_t firstColumn;
        std::string_view error;
    };
    const Case cases[] = {
        {"", 1, "no hex digits"},
        {"abc", 1, "an odd number of hex digits"},
        {"ab c", 1, "an odd number of hex digits"},
        {"abcg", 1, "column 4 is not a hex digit"},
        {"0x12", 1, "column 2 is not a hex digit"},
        {"12\t34", 1, "column 3 is not a hex digit"},
        {"12\xc3\xa9", 1, "column 3 is not a hex digit"},
        // A bad character wins over an odd count, and the first fault over later ones.
        {"1z", 1, "column 2 is not a hex digit"},
        {"12  34 zz", 1, "column 4: a space only goes singly between groups of digits"},
        {" 12", 1, "column 1: a space only goes singly between groups of digits"},
        {"12 ", 1, "column 3: a space only goes singly between groups of digits"},
        {" ", 1, "column 1: a space only goes singly between groups of digits"},
        // Columns count from where the text stands on its line.
        {"12 3g", 11, "column 15 is not a hex digit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(keysplit::text::quote(c.text));
        const auto decoded = keysplit::text::decodeGroupedHex(c.text, c.firstColumn);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// Every pair of bytes, decoded both ways, against the C library's reading of hexadecimal
// (isxdigit in the C locale and strtoul in base 16): the masks give each digit its value and
// refuse every other byte.
TEST(DecodeHex, EveryPairOfBytesAgreesWithTheCLibrary) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            const std::string_view view(text, 2);
            const bool digits = std::isxdigit(a) != 0 && std::isxdigit(b) != 0;
            const auto strict = keysplit::text::decodeHex(view);
            const auto grouped = keysplit::text::decodeGroupedHex(view);
            ASSERT_EQ(strict.has_value(), digits) << a << " " << b;
            ASSERT_EQ(grouped.has_value(), digits) << a << " " << b;
            if (!digits) continue;
            const auto value = std::strtoul(text, nullptr, 16);
            ASSERT_EQ(bytesOf(*strict), std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)}) << text;
            ASSERT_EQ(bytesOf(*grouped), std::vector<std::uint8_t>{static_cast<std::uint8_t>(value)}) << text;
        }
    }
}

TEST(IsHexDigit, DigitsAndTheLettersAToFInEitherCase) {
    std::string digits;
    for (int c = 0; c < 256; ++c)
        if (keysplit::text::isHexDigit(static_cast<char>(c))) digits.push_back(static_cast<char>(c));
    EXPECT_EQ(digits, "0123456789ABCDEFabcdef");
}

TEST(EncodeHexUpper, WritesTwoUpperCaseDigitsPerByte) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA5, 0xFF, 0x10, 0xCB};
    std::string out(2 * bytes.size() + 1, '#');
    char* end = keysplit::text::encodeHexUpper(bytes, out.data());
    EXPECT_EQ(end, out.data() + 2 * bytes.size());
    EXPECT_EQ(out, "000FA5FF10CB#");  // the byte after the digits is left alone

    char untouched = '#';
    EXPECT_EQ(keysplit::text::encodeHexUpper({}, &untouched), &untouched);
    EXPECT_EQ(untouched, '#');
}

// As Python's bytes.hex() writes them, and its upper() of that.
TEST(HexText, UpperAndLowerCase) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0F, 0xA5, 0xFF, 0x10, 0xCB, 0x9E};
    EXPECT_EQ(keysplit::text::hexUpper(bytes), "000FA5FF10CB9E");
    EXPECT_EQ(keysplit::text::hexLower(bytes), "000fa5ff10cb9e");
    EXPECT_EQ(keysplit::text::hexUpper({}), "");
    EXPECT_EQ(keysplit::text::hexLower({}), "");
}

TEST(Quote, EscapesWhatCannotStandOnOneLine) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", R"("")"},
        {"abc 123", R"("abc 123")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"\x01\x1f"
         "\x00"sv,
         R"("\x01\x1f\x00")"},
        {"\x7f", R"("\u007f")"},
        // Bytes that are not valid UTF-8 are escaped one by one.
        {"a\xff"
         "b",
         R"("a\xffb")"},
        {"\xc3", R"("\xc3")"},                         // truncated sequence
        {"\xc3(", R"("\xc3(")"},                       // bad continuation byte
        {"\xc0\x80", R"("\xc0\x80")"},                 // overlong encoding
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // a surrogate
        {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen, a format character
        {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
        {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // U+E0001 LANGUAGE TAG
        {"\xc3\xa9", "\"\xc3\xa9\""},                  // é stands as it is
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\""},          // a CJK character
        {"e\xcc\x81", "\"e\xcc\x81\""},                // a combining mark
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol above U+FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(keysplit::text::quote(c.in), c.out);
    }
}

// JSON strings of the ceremony record: Python's json.loads reads each of these back (with
// s.encode("utf-8", "surrogateescape") for the bytes that are not UTF-8).
TEST(JsonString, EscapesControlsAndBytesThatAreNotUtf8) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"", R"("")"},
        {"Test key 1", R"("Test key 1")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"line\nfeed\ttab\x01"
         "\x00"sv,
         R"("line\u000afeed\u0009tab\u0001\u0000")"},
        {"\x7f\xc2\x9b", R"("\u007f\u009b")"},                 // DEL and the C1 control CSI
        {"\xc2\xa0\xe2\x80\xa8", "\"\xc2\xa0\xe2\x80\xa8\""},  // printable or not, valid UTF-8 stays
        {"\xf0\x9f\x94\x91", "\"\xf0\x9f\x94\x91\""},          // above U+FFFF, as it is
        {"a\xff", R"("a\udcff")"},                             // not UTF-8: one escape per byte
        {"\xc0\xaf", R"("\udcc0\udcaf")"},                     // overlong
        {"\xed\xa0\x80", R"("\udced\udca0\udc80")"},           // an encoded surrogate
        {"\xe2\x82", R"("\udce2\udc82")"},                     // cut short
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(keysplit::text::jsonString(c.in), c.out);
    }
}

TEST(JsonObject, FieldsInTheOrderAdded) {
    keysplit::text::JsonObject inner;
    inner.text("letter", "A").text("kcv", "0AE3AA");
    const std::vector<std::string> words = {"-label", "a \"b\""};
    keysplit::text::JsonObject entry;
    entry.text("program", "keysplit")
        .number("status", -1)
        .boolean("confirmed", false)
        .texts("arguments", words)
        .objects("component_kcvs", std::vector<keysplit::text::JsonObject>{inner, inner})
        .object("one", inner)
        .texts("none", {});
    EXPECT_EQ(entry.str(), R"({"program":"keysplit","status":-1,"confirmed":false,"arguments":["-label","a \"b\""],)"
                           R"("component_kcvs":[{"letter":"A","kcv":"0AE3AA"},{"letter":"A","kcv":"0AE3AA"}],)"
                           R"("one":{"letter":"A","kcv":"0AE3AA"},"none":[]})");
}

// A record line's own fields found by name, never a name or a lookalike inside a string, a
// nested object or an array; a line that is not an object of well-formed strings gives none.
// Each text as Python's json.loads judges it (RFC 8259; the programs' own objects included),
// save that only an object is taken, and nesting stops at 64.
TEST(IsJsonObject, WhatJsonLoadsTakesAsAnObject) {
    const std::string deep64 = std::string(63, '[') + std::string(63, ']');
    const std::string deep65 = std::string(64, '[') + std::string(64, ']');
    const struct {
        std::string text;
        bool object;
    } cases[] = {
        {R"({})", true},
        {R"( { "a" : [1, -2.5e+3, 0.0, true, false, null, {"b": "\u00e9\n"}] } )", true},
        {R"({"label":"caf\u00e9 \"x\" \\ \/","n":-0,"e":1E-2})", true},
        {"{\"label\":\"caf\xc3\xa9\"}", true},
        {"{\"a\":" + deep64 + "}", true},
        {"{\"a\":" + deep65 + "}", false},  // json.loads takes it; refused here as too deep
        {R"([])", false},
        {R"("text")", false},
        {R"()", false},
        {R"({"a":1} {})", false},
        {R"({"a":1,})", false},
        {R"({"a" 1})", false},
        {R"({a:1})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":.5})", false},
        {R"({"a":+1})", false},
        {R"({"a":1e})", false},
        {R"({"a":tru})", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12"})", false},
        {"{\"a\":\"\t\"}", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":\"\xc3\"}", false},
        {R"({"a":[1,]})", false},
        {R"({"a":"b)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(keysplit::text::isJsonObject(c.text), c.object) << c.text;
}

TEST(JsonFieldText, TheObjectsOwnFieldsOnly) {
    struct Case {
        std::string_view object;
        std::string_view name;
        std::optional<std::string_view> text;
    };
    const Case cases[] = {
        {R"({"event":"started","prev":"00"})", "event", R"("started")"},
        {R"({"event":"started","prev":"00"})", "prev", R"("00")"},
        {R"({"status":-1,"ok":true})", "status", "-1"},
        {R"({"status":-1,"ok":true})", "ok", "true"},
        {R"({"arguments":["-label","a \"event\":\"x\"","]"],"event":"ended"})", "arguments",
         R"(["-label","a \"event\":\"x\"","]"])"},
        {R"({"arguments":["-label","a \"event\":\"x\"","]"],"event":"ended"})", "event", R"("ended")"},
        {R"({"forms":[{"letter":"A","event":"x"}],"one":{"event":"y"},"event":"z"})", "event", R"("z")"},
        {R"({"one":{"event":"y"}})", "event", std::nullopt},
        {R"({"label":"\\","event":"e"})", "event", R"("e")"},
        {R"({"event":"a","event":"b"})", "event", R"("a")"},
        {R"({"event":"a)", "event", std::nullopt},
        {R"({"label":"x\"})", "label", std::nullopt},
        {R"(["event","a"])", "event", std::nullopt},
        {R"({})", "event", std::nullopt},
        {"", "event", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.object) + " " + std::string(c.name));
        EXPECT_EQ(keysplit::text::jsonFieldText(c.object, c.name), c.text);
    }
}

// A string of a record line read back for the minutes: the escapes of RFC 8259 section 7
// undone, its example of a character above U+FFFF among them ("\uD834\uDD1E", U+1D11E
// MUSICAL SYMBOL G CLEF, UTF-8 F0 9D 84 9E), and every string jsonString writes given back
// as it was, the bytes that were not UTF-8 included.
TEST(JsonText, UndoesTheEscapes) {
    struct Case {
        std::string_view quoted;
        std::optional<std::string_view> text;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {R"("")", ""},
        {R"("a\"b\\c\/d")", R"(a"b\c/d)"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
        {R"("\u5f20\u4f1f")", "\xe5\xbc\xa0\xe4\xbc\x9f"},  // 张伟
        {R"("\u0000")", "\x00"sv},
        {R"("\udcff")", "\xff"},              // a byte that was not UTF-8
        {R"("\uD834")", std::nullopt},        // half a pair
        {R"("\uDD1E\uD834")", std::nullopt},  // a pair the wrong way round
        {R"("\u12")", std::nullopt},
        {R"("\x41")", std::nullopt},
        {R"("abc)", std::nullopt},
        {R"("a"b")", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(keysplit::text::jsonText(c.quoted), c.text);
    }
    for (const std::string_view text : {"line\nfeed\ttab\x01"sv, "a\xff\xc0\xaf"sv, "\xf0\x9f\x94\x91 \"q\" \\"sv}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(keysplit::text::jsonText(keysplit::text::jsonString(text)), text);
    }
}

// The items of an array field, each as its text stands: strings, objects, numbers.
TEST(JsonArrayItems, EachItemAsItStands) {
    using Items = std::vector<std::string_view>;
    EXPECT_EQ(keysplit::text::jsonArrayItems("[]"), Items{});
    EXPECT_EQ(keysplit::text::jsonArrayItems(R"(["-label","a,\"]\"",3])"),
              (Items{R"("-label")", R"("a,\"]\"")", "3"}));
    EXPECT_EQ(keysplit::text::jsonArrayItems(R"([{"letter":"A","x":[1,2]},{"letter":"B"}])"),
              (Items{R"({"letter":"A","x":[1,2]})", R"({"letter":"B"})"}));
    EXPECT_EQ(keysplit::text::jsonArrayItems(R"(["a",])"), std::nullopt);
    EXPECT_EQ(keysplit::text::jsonArrayItems(R"(["a")"), std::nullopt);
    EXPECT_EQ(keysplit::text::jsonArrayItems(R"({"a":1})"), std::nullopt);
}

// Words shown bare in messages (option names) stay as they are unless they hold something
// a terminal could act on or that is not UTF-8; then they are quoted.
TEST(QuoteIfUnprintable, QuotesOnlyWhatCouldNotStandBare) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"-parts", "-parts"},
        {"-a\"b\\c", "-a\"b\\c"},
        {"-cl\xc3\xa9", "-cl\xc3\xa9"},
        {"-a b", "-a b"},
        {"-\x1b]0;x\a", R"("-\x1b]0;x\a")"},
        {"-x\t", R"("-x\t")"},
        {"-x\n", R"("-x\n")"},
        {"-\xff", R"("-\xff")"},
        {"-\x7f", R"("-\u007f")"},
        {"-\xc2\x9b", R"("-\u009b")"},      // the single-character CSI of 8-bit terminals
        {"-\xe2\x80\xae", R"("-\u202e")"},  // right-to-left override
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(keysplit::text::quote(c.in));
        EXPECT_EQ(keysplit::text::quoteIfUnprintable(c.in), c.out);
    }
}

struct IntegerCase {
    std::string text;
    std::int64_t value;  // when error is empty
    std::optional<IntegerError> error;
};

void checkParser(std::expected<std::int64_t, IntegerError> (*parse)(std::string_view) noexcept,
                 const std::vector<IntegerCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(keysplit::text::quote(c.text));
        const auto parsed = parse(c.text);
        if (c.error) {
            ASSERT_FALSE(parsed.has_value()) << "parsed as " << *parsed;
            EXPECT_EQ(parsed.error(), *c.error) << keysplit::text::reason(parsed.error());
        } else {
            ASSERT_TRUE(parsed.has_value()) << keysplit::text::reason(parsed.error());
            EXPECT_EQ(*parsed, c.value);
        }
    }
}

constexpr auto kSyntax = IntegerError::syntax;
constexpr auto kRange = IntegerError::outOfRange;

TEST(ParseDecimal, SignAndDecimalDigitsOnly) {
    checkParser(&keysplit::text::parseDecimal, {
                                                   {"3", 3, {}},
                                                   {"+3", 3, {}},
                                                   {"-3", -3, {}},
                                                   {"03", 3, {}},
                                                   {"007", 7, {}},
                                                   {"08", 8, {}},  // leading zeros are decimal here
                                                   {"0", 0, {}},
                                                   {"-0", 0, {}},
                                                   {"9223372036854775807", kMax, {}},
                                                   {"-9223372036854775808", kMin, {}},
                                                   {"-00009223372036854775808", kMin, {}},
                                                   {"", 0, kSyntax},
                                                   {"+", 0, kSyntax},
                                                   {"-", 0, kSyntax},
                                                   {"++3", 0, kSyntax},
                                                   {"+-3", 0, kSyntax},
                                                   {" 3", 0, kSyntax},
                                                   {"3 ", 0, kSyntax},
                                                   {"3.0", 0, kSyntax},
                                                   {"1e3", 0, kSyntax},
                                                   {"1_0", 0, kSyntax},
                                                   {"0x3", 0, kSyntax},
                                                   {"0b11", 0, kSyntax},
                                                   {"\xd9\xa3", 0, kSyntax},  // ARABIC-INDIC DIGIT THREE
                                                   {"9223372036854775808", 0, kRange},
                                                   {"-9223372036854775809", 0, kRange},
                                                   {"99999999999999999999", 0, kRange},
                                                   // Too long and not a number: the syntax fault wins.
                                                   {"99999999999999999999x", 0, kSyntax},
                                                   {"-99999999999999999999 ", 0, kSyntax},
                                               });
}

TEST(ParsePrefixed, BasePrefixesAndUnderscores) {
    checkParser(&keysplit::text::parsePrefixed, {
                                                    {"3", 3, {}},
                                                    {"+3", 3, {}},
                                                    {"-3", -3, {}},
                                                    {"03", 3, {}},
                                                    {"017", 15, {}},  // a bare leading zero means base 8
                                                    {"0o3", 3, {}},
                                                    {"0O17", 15, {}},
                                                    {"0b11", 3, {}},
                                                    {"0B11", 3, {}},
                                                    {"0x3", 3, {}},
                                                    {"0X3", 3, {}},
                                                    {"0xfF", 255, {}},
                                                    {"-0x10", -16, {}},
                                                    {"+0x3", 3, {}},
                                                    {"0", 0, {}},
                                                    {"-0", 0, {}},
                                                    {"1_0", 10, {}},
                                                    {"1_000_000", 1000000, {}},
                                                    {"0_7", 7, {}},
                                                    {"0x_1", 1, {}},
                                                    {"0b_1_1", 3, {}},
                                                    {"9223372036854775807", kMax, {}},
                                                    {"-9223372036854775808", kMin, {}},
                                                    {"0x7fffffffffffffff", kMax, {}},
                                                    {"-0x8000000000000000", kMin, {}},
                                                    {"08", 0, kSyntax},
                                                    {"09", 0, kSyntax},
                                                    {"3.0", 0, kSyntax},
                                                    {" 3", 0, kSyntax},
                                                    {"3 ", 0, kSyntax},
                                                    {"_3", 0, kSyntax},
                                                    {"3_", 0, kSyntax},
                                                    {"1__0", 0, kSyntax},
                                                    {"-_3", 0, kSyntax},
                                                    {"0x", 0, kSyntax},
                                                    {"0b", 0, kSyntax},
                                                    {"0o", 0, kSyntax},
                                                    {"-0x", 0, kSyntax},
                                                    {"0x_", 0, kSyntax},
                                                    {"0x__1", 0, kSyntax},
                                                    {"0x1_", 0, kSyntax},
                                                    {"0xg", 0, kSyntax},
                                                    {"0b2", 0, kSyntax},
                                                    {"0o8", 0, kSyntax},
                                                    {"0_x1", 0, kSyntax},
                                                    {"+", 0, kSyntax},
                                                    {"-", 0, kSyntax},
                                                    {"", 0, kSyntax},
                                                    {"++3", 0, kSyntax},
                                                    {"+-3", 0, kSyntax},
                                                    {"\t", 0, kSyntax},
                                                    {"9223372036854775808", 0, kRange},
                                                    {"-9223372036854775809", 0, kRange},
                                                    {"0x8000000000000000", 0, kRange},
                                                    {"0xffffffffffffffff", 0, kRange},
                                                    {"0x10000000000000000000000000", 0, kRange},
                                                    {"0b1" + std::string(64, '0'), 0, kRange},
                                                    // Too long and not a number: the syntax fault wins.
                                                    {"0x10000000000000000000000000g", 0, kSyntax},
                                                    {"99999999999999999999_", 0, kSyntax},
                                                });
}

TEST(IntegerError, ReasonTexts) {
    EXPECT_EQ(keysplit::text::reason(kSyntax), "invalid syntax");
    EXPECT_EQ(keysplit::text::reason(kRange), "value out of range");
    EXPECT_EQ(keysplit::text::decimalErrorText("a\"b", kSyntax), R"(integer: parsing "a\"b": invalid syntax)");
}

TEST(ToUpperSimple, MapsEachCharacterToItsSimpleUpperCase) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {"aes", "AES"},
        {"Des", "DES"},
        {"cbc", "CBC"},
        {"ECB", "ECB"},
        {" aes ", " AES "},  // nothing is trimmed
        {"\xc5\xbf", "S"},   // U+017F LATIN SMALL LETTER LONG S
        {"DE\xc5\xbf", "DES"},
        {"i", "I"},                        // not the Turkish dotted capital
        {"\xc4\xb1", "I"},                 // U+0131 dotless i
        {"\xc3\xa9", "\xc3\x89"},          // é -> É
        {"\xc2\xb5", "\xce\x9c"},          // micro sign -> GREEK CAPITAL MU
        {"\xc7\x86", "\xc7\x84"},          // dž -> DŽ, not the title case Dž
        {"\xc3\x9f", "\xc3\x9f"},          // ß has no simple upper case: it stays
        {"\xef\xac\x80", "\xef\xac\x80"},  // the ligature ff has none either
        {"\xef\xbd\x81", "\xef\xbc\xa1"},  // fullwidth a -> fullwidth A
        {"a\xff"
         "b",
         "A\xff"
         "B"},  // a byte that is not UTF-8 is kept
        {"\xc3"
         "a",
         "\xc3"
         "A"},  // so is a truncated sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(keysplit::text::quote(c.in));
        EXPECT_EQ(keysplit::text::toUpperSimple(c.in), c.out);
    }
}

TEST(IsPrintable, LettersMarksNumbersPunctuationSymbolsAndTheSpace) {
    struct Case {
        char32_t c;
        bool printable;
    };
    const Case cases[] = {
        {U' ', true},       {U'a', true},           {U'~', true},       {U'0', true},
        {U'\u00e9', true},  {U'\u0301', true},  // combining acute accent (a mark)
        {U'\u4e2d', true},  {U'\U0001F600', true},  {U'\t', false},     {U'\n', false},
        {U'\x7f', false},   {U'\u00a0', false},     {U'\u00ad', false}, {U'\u3000', false},  // ideographic space
        {U'\u2028', false}, {U'\U000E0001', false}, {U'\u0378', false},                      // unassigned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        EXPECT_EQ(keysplit::text::isPrintable(c.c), c.printable);
    }
}

// ASCII is judged without Unicode's tables; it must agree with them (utf8proc's general
// categories, read directly) for every one of its 128 code points.
TEST(IsPrintable, AsciiAgreesWithTheUnicodeCategories) {
    for (char32_t c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
        const bool printable = c == U' ' || (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO);
        EXPECT_EQ(keysplit::text::isPrintable(c), printable);
    }
}

}  // namespace
