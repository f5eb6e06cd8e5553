// checkOutputRange: the count form and the "from,to" form, resolved against the length of
// an encrypted output.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "keysplit/part_code.hpp"

namespace {

// Largest length the signed 64-bit type can hold. The row that uses it pairs it with "-1", so from
// is kMax - 1 and to is kMax itself, which leaves no room for a step that goes past the length on
// the way.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One call of checkOutputRange and its expected outcome. A row expects either a range or an error,
// never both: where error is set, from and to are 0 as filler and are not compared.
struct Case {
    std::string_view range;
    // Signed, so that rows can pass a negative length and expect it to be refused even when the
    // range text is well formed, as with "4" against -1.
    std::int64_t length;
    std::int64_t from;  // the half-open [from, to) when error is empty
    // One past the last byte. In the pair form the text names the last byte itself, so "14,15"
    // gives from 14 and to 16, while the count form "-3" against 16 gives 13 and 16.
    std::int64_t to;
    // The whole message, not a prefix. The number in it depends on the form: against length 16 a
    // count that is too large names the length, 16, and a pair names the last index, 15.
    std::string_view error;
};

// Where an input has several faults, its row fixes which one is reported: "-5,x" names the
// unparsable field, not the negative from. "-9223372036854775808" parses, but its magnitude has no
// positive counterpart in 64 bits, so it must be refused as too long without being negated in that
// type.
const Case kCases[] = {
    // Count form: first N bytes, or last -N bytes.
    {"4", 16, 0, 4, ""},
    {"+4", 16, 0, 4, ""},
    {"-3", 16, 13, 16, ""},
    {"16", 16, 0, 16, ""},
    {"-16", 16, 0, 16, ""},
    {"1", 16, 0, 1, ""},
    {"-1", 16, 15, 16, ""},
    {"0004", 16, 0, 4, ""},
    {"17", 16, 0, 0, "size exceed length of encrypted output(16)"},
    {"-17", 16, 0, 0, "size exceed length of encrypted output(16)"},
    {"9223372036854775807", 16, 0, 0, "size exceed length of encrypted output(16)"},
    {"-9223372036854775808", 16, 0, 0, "size exceed length of encrypted output(16)"},
    {"0", 16, 0, 0, "size must not be 0"},
    {"-0", 16, 0, 0, "size must not be 0"},
    {"+0", 16, 0, 0, "size must not be 0"},
    {"8", 8, 0, 8, ""},
    {"-8", 8, 0, 8, ""},
    {"4", 8, 0, 4, ""},
    {"-3", 8, 5, 8, ""},
    {"9", 8, 0, 0, "size exceed length of encrypted output(8)"},
    {"-9", 8, 0, 0, "size exceed length of encrypted output(8)"},
    {"0", 8, 0, 0, "size must not be 0"},
    {"-1", kMax, kMax - 1, kMax, ""},
    // Pair form: inclusive zero-based indices, at least two bytes.
    {"14,15", 16, 14, 16, ""},
    {"0,15", 16, 0, 16, ""},
    {"0,1", 16, 0, 2, ""},
    {"+2,+09", 16, 2, 10, ""},
    {"15,15", 16, 0, 0, "from index must < to index"},
    {"20,5", 16, 0, 0, "from index must < to index"},
    {"3,16", 16, 0, 0, "to index exceed last index of encrypted output(15)"},
    {"5,20", 16, 0, 0, "to index exceed last index of encrypted output(15)"},
    {"-1,20", 16, 0, 0, "from index must >= 0"},  // the from test comes first
    {"-9223372036854775808,1", 16, 0, 0, "from index must >= 0"},
    {"0,9223372036854775807", 16, 0, 0, "to index exceed last index of encrypted output(15)"},
    {"0,7", 8, 0, 8, ""},
    {"6,7", 8, 6, 8, ""},
    {"0,8", 8, 0, 0, "to index exceed last index of encrypted output(7)"},
    {"7,7", 8, 0, 0, "from index must < to index"},
    // The form: exactly two fields, each a plain decimal integer.
    {"1,2,3", 16, 0, 0, "must in form of 'from,to'"},
    {",,", 16, 0, 0, "must in form of 'from,to'"},
    {"x,y,z", 16, 0, 0, "must in form of 'from,to'"},  // the field count is checked first
    {",", 16, 0, 0, R"(integer: parsing "": invalid syntax)"},
    {"1,", 16, 0, 0, R"(integer: parsing "": invalid syntax)"},
    {",1", 16, 0, 0, R"(integer: parsing "": invalid syntax)"},
    {"1, 2", 16, 0, 0, R"(integer: parsing " 2": invalid syntax)"},
    {"1 ,2", 16, 0, 0, R"(integer: parsing "1 ": invalid syntax)"},
    {"x,y", 16, 0, 0, R"(integer: parsing "x": invalid syntax)"},  // the first field first
    {"99999999999999999999,x", 16, 0, 0, R"(integer: parsing "99999999999999999999": value out of range)"},
    {"1,99999999999999999999", 16, 0, 0, R"(integer: parsing "99999999999999999999": value out of range)"},
    {"-5,x", 16, 0, 0, R"(integer: parsing "x": invalid syntax)"},  // parsing comes before the from test
    {"x", 16, 0, 0, R"(integer: parsing "x": invalid syntax)"},
    {"", 16, 0, 0, R"(integer: parsing "": invalid syntax)"},
    {"+", 16, 0, 0, R"(integer: parsing "+": invalid syntax)"},
    {"-", 16, 0, 0, R"(integer: parsing "-": invalid syntax)"},
    {" 4", 16, 0, 0, R"(integer: parsing " 4": invalid syntax)"},
    {"4\t", 16, 0, 0, R"(integer: parsing "4\t": invalid syntax)"},
    {"0x4", 16, 0, 0, R"(integer: parsing "0x4": invalid syntax)"},
    {"1_0", 16, 0, 0, R"(integer: parsing "1_0": invalid syntax)"},
    {"4.0", 16, 0, 0, R"(integer: parsing "4.0": invalid syntax)"},
    {"\"4\"", 16, 0, 0, R"(integer: parsing "\"4\"": invalid syntax)"},
    {"99999999999999999999", 16, 0, 0, R"(integer: parsing "99999999999999999999": value out of range)"},
    {"9223372036854775808", 16, 0, 0, R"(integer: parsing "9223372036854775808": value out of range)"},
    {"-9223372036854775809", 16, 0, 0, R"(integer: parsing "-9223372036854775809": value out of range)"},
    {"99999999999999999999x", 16, 0, 0, R"(integer: parsing "99999999999999999999x": invalid syntax)"},
    // A length no encrypted output can have.
    {"4", -1, 0, 0, "invalid encrypted output length -1"},
    {"0,1", -16, 0, 0, "invalid encrypted output length -16"},
};

// Rows are independent of each other, but a failed ASSERT leaves the whole test, so the rows after
// it are not run; a failed EXPECT lets the loop go on.
TEST(CheckOutputRange, ResolvesOrNamesTheFirstFault) {
    for (const auto& c : kCases) {
        // The length belongs in the trace because the same text appears against several lengths,
        // such as "4" against 16, 8 and -1. The quotes make an empty range or a leading space
        // visible.
        SCOPED_TRACE(testing::Message() << '"' << c.range << "\" against length " << c.length);
        const auto range = keysplit::checkOutputRange(c.range, c.length);
        // An empty error marks a row that must succeed, so a failure with an empty message cannot
        // be expressed in this table.
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, since the lines below read the range, which exists only
            // on success. The streamed error is evaluated only when the assertion fails.
            ASSERT_TRUE(range.has_value()) << range.error();
            EXPECT_EQ(range->from, c.from);
            EXPECT_EQ(range->to, c.to);
        } else {
            ASSERT_FALSE(range.has_value()) << "[" << range->from << ", " << range->to << ")";
            EXPECT_EQ(range.error(), c.error);
        }
    }
}

}  // namespace
