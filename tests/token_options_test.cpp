// The PKCS#11 options of keysplit-combine, read before anything is opened: each fault said in
// one line naming its option, and the key's usage as the token will get it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "programs/keysplit-combine/pkcs11_output.hpp"

namespace {

using keysplit::combine::readTokenOptions;
using keysplit::combine::TokenOptions;
namespace custody = keysplit::custody;

// Baseline that the tests below accept as it stands. Each case takes a fresh copy and changes only
// what it is about, so a refusal can be put down to that change.
TokenOptions valid() {
    // C++ wants designated initializers in the order the members are declared, so reordering the
    // struct means reordering this list too.
    return {.module = "/usr/lib/softhsm/libsofthsm2.so",
            .token = "Ceremony",
            .pinFile = "pin",
            .label = "ZMK 2026",
            .id = "",
            .usage = "encrypt,decrypt",
            .byValue = false,
            .anyGiven = true};
}

TEST(TokenOptions, NothingWithoutAModuleAndTheOthersNeedOne) {
    TokenOptions none{};
    // A usage is set while anyGiven stays false, so the default usage alone must not count as a
    // PKCS#11 request.
    none.usage = "encrypt,decrypt";  // the default
    const auto nothing = readTokenOptions(none);
    ASSERT_TRUE(nothing.has_value());
    // The result has two layers: the outer one says whether the options were free of faults, the
    // inner one whether a token was asked for. Here the outer holds a value and the inner is
    // empty.
    EXPECT_FALSE(nothing->has_value());
    TokenOptions stray = valid();
    // anyGiven is still true from valid(), which sets this apart from the case above: an empty
    // module with other options given is an error, not a quiet nothing.
    stray.module = "";
    const auto refused = readTokenOptions(stray);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "PKCS#11 options (-pkcs11-token, -pkcs11-pin-file, -pkcs11-label, -pkcs11-id, -pkcs11-usage, "
              "-pkcs11-by-value) need -pkcs11-module");
}

TEST(TokenOptions, UsageListsAndIdAsTheTokenGetsThem) {
    struct Case {
        std::string_view usage;
        unsigned want;
    };
    // The wanted value is the OR of one flag per listed word, so the order of the words does not
    // affect it.
    for (const Case& c : {Case{"encrypt,decrypt", custody::kUsageEncrypt | custody::kUsageDecrypt},
                          Case{"wrap", custody::kUsageWrap},
                          Case{"derive,sign,verify,unwrap",
                               custody::kUsageDerive | custody::kUsageSign | custody::kUsageVerify |
                                   custody::kUsageUnwrap}}) {
        SCOPED_TRACE(c.usage);
        TokenOptions o = valid();
        o.usage = c.usage;
        // Two hex digits make one byte, in either letter case: "0a" gives 0x0A and "0B" gives
        // 0x0B.
        o.id = "0a0B";
        const auto read = readTokenOptions(o);
        // ASSERT rather than EXPECT, because the lines after it dereference the result.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ((*read)->target.usage, c.want);
        EXPECT_EQ((*read)->target.id, (std::vector<std::uint8_t>{0x0A, 0x0B}));
    }
}

TEST(TokenOptions, EachFaultNamesItsOption) {
    struct Case {
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(TokenOptions&);
        // The full expected message; empty means the changed options must be accepted.
        std::string_view error;
    };
    // Length limits are tested in pairs, the longest accepted value and then one byte more.
    // Positions in messages count from 1 and in bytes: "key\x7f" fails at byte 4, and "cl\xc3\xa9"
    // at byte 3, the first of the two bytes of one UTF-8 character. An empty item between commas
    // is an unknown usage "", while a wholly empty list has its own message.
    const Case cases[] = {
        {[](TokenOptions& o) { o.token = ""; }, "token label (-pkcs11-token) not specified"},
        {[](TokenOptions& o) { o.token = "a token label of thirty-three by"; }, ""},  // 32 bytes: taken
        {[](TokenOptions& o) { o.token = "a token label of thirty-three byt"; },
         "token label (-pkcs11-token) is longer than 32 bytes"},
        {[](TokenOptions& o) { o.label = ""; }, "key label (-pkcs11-label) not specified"},
        {[](TokenOptions& o) { o.label = std::string_view("0123456789012345678901234567890123456789012345678901234567890123"); },
         ""},  // 64 bytes: taken
        {[](TokenOptions& o) { o.label = "01234567890123456789012345678901234567890123456789012345678901234"; },
         "key label (-pkcs11-label) is longer than 64 bytes"},
        {[](TokenOptions& o) { o.label = "key\x7f"; }, "key label (-pkcs11-label) byte 4 is not printable ASCII"},
        {[](TokenOptions& o) { o.label = "cl\xc3\xa9"; }, "key label (-pkcs11-label) byte 3 is not printable ASCII"},
        {[](TokenOptions& o) { o.id = "0G"; }, "key ID (-pkcs11-id): column 2 is not a hex digit"},
        {[](TokenOptions& o) { o.usage = "encrypt,,decrypt"; },
         "key usage (-pkcs11-usage): unknown usage \"\" (should be one of encrypt, decrypt, wrap, unwrap, sign, "
         "verify, derive)"},
        {[](TokenOptions& o) { o.usage = "Encrypt"; },
         "key usage (-pkcs11-usage): unknown usage \"Encrypt\" (should be one of encrypt, decrypt, wrap, unwrap, "
         "sign, verify, derive)"},
        {[](TokenOptions& o) { o.usage = "sign,verify,sign"; }, "key usage (-pkcs11-usage): usage \"sign\" given twice"},
        {[](TokenOptions& o) { o.usage = ""; }, "key usage (-pkcs11-usage): no usage given"},
        // A wrapping key that decrypts data gives away the keys it wraps; named in the
        // list's order, whatever the order given.
        {[](TokenOptions& o) { o.usage = "wrap,decrypt"; },
         "key usage (-pkcs11-usage): \"wrap\" and \"decrypt\" do not go together: a key that wraps or unwraps "
         "keys does not encrypt or decrypt data"},
        {[](TokenOptions& o) { o.usage = "sign,encrypt,unwrap"; },
         "key usage (-pkcs11-usage): \"unwrap\" and \"encrypt\" do not go together: a key that wraps or unwraps "
         "keys does not encrypt or decrypt data"},
        {[](TokenOptions& o) { o.usage = "wrap,unwrap,sign,verify,derive"; }, ""},
    };
    for (const Case& c : cases) {
        TokenOptions o = valid();
        c.change(o);
        // Built after the change, so a failure shows the values that were actually read.
        SCOPED_TRACE(std::string(o.token) + " | " + std::string(o.label) + " | " + std::string(o.id) + " | " +
                     std::string(o.usage));
        const auto read = readTokenOptions(o);
        if (c.error.empty()) {
            // The streamed error() is evaluated only when the check fails, which is the only time
            // an error exists to read.
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            // Stops the test, leaving later cases unrun, since error() may not be read from a
            // result that holds a value.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

}  // namespace
