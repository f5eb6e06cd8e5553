// A key read from a file: only from a private regular file of the user's own, only as one
// line of hex, and never quoted in an error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/hex.hpp"
#include "support/temp_files.hpp"
#include "custody/key_file.hpp"

namespace {

using keysplit::custody::readKeyFile;
using keysplit_test::TempDir;

// Error messages put the path between plain double quotes, and the tests below compare whole
// messages, so this must match that form exactly.
std::string inQuotes(std::string_view path) {
    return "\"" + std::string(path) + "\"";
}

TEST(KeyFile, ReadsOneLineOfHexInEitherCase) {
    const TempDir dir;
    const std::vector<std::uint8_t> want = keysplit_test::fromHex("00112233445566778899AABBCCDDEEFF");
    for (const std::string_view content :
         {"00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff\n",
          "00112233445566778899AaBbCcDdEeFf\r\n", "0011 2233 4455 6677 8899 AABB CCDD EEFF\n"}) {
        SCOPED_TRACE(content);
        const auto key = readKeyFile(dir.write("kbpk", content));
        ASSERT_TRUE(key.has_value()) << key.error();
        EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), want);
    }
    // The longest file taken: 256 bytes.
    const auto longest = readKeyFile(dir.write("long", std::string(255, 'A') + "\n"));
    // With its newline the file is exactly 256 bytes, so its size is still allowed; what refuses
    // it is the digits, since 255 can't be paired into bytes.
    EXPECT_FALSE(longest.has_value());  // 255 digits: odd
    const auto full = readKeyFile(dir.write("full", std::string(256, 'A')));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->size(), 128U);
}

TEST(KeyFile, RefusesAFileOthersCanUseAndSaysHowToFixIt) {
    const TempDir dir;
    // 0610 and 0601 add just an execute bit and 0720 just group write, so the rule is about any
    // use by others, not about reading alone.
    for (const mode_t mode : {0644U, 0640U, 0604U, 0610U, 0601U, 0660U, 0720U}) {
        SCOPED_TRACE(mode);
        const std::string file = dir.write("kbpk", "00112233445566778899AABBCCDDEEFF\n", mode);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
        const auto key = readKeyFile(file);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), inQuotes(file) + " can be used by its group or others (mode " + octal +
                                   "); make it private: chmod 600 " + inQuotes(file));
    }
    // Its owner's own permissions are the owner's business.
    for (const mode_t mode : {0400U, 0600U, 0700U}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(readKeyFile(dir.write("kbpk", "0011223344556677\n", mode)).has_value());
    }
}

TEST(KeyFile, RefusesAFileOfAnotherUser) {
    const TempDir dir;
    std::string file;
    std::string owner;
    // An ordinary user can't give a file away, so without root the test needs one that already
    // belongs to someone else.
    if (::geteuid() == 0) {
        // root can give the file away, and still reads it: the check is our own.
        file = dir.write("kbpk", "00112233445566778899AABBCCDDEEFF\n");
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        owner = "65534";
    } else {
        // Being readable by everyone, this file breaks the privacy rule too, yet the message
        // expected is the one about its owner: ownership has to be checked before the mode.
        file = "/etc/passwd";  // root's, and readable by everyone
        owner = "0";
    }
    const auto key = readKeyFile(file);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), inQuotes(file) + " belongs to another user (uid " + owner + "); use a file of your own");
}

TEST(KeyFile, RefusesWhatIsNoRegularFile) {
    const TempDir dir;
    const std::string fifo = dir.path("fifo");
    // Private and the user's own, so the file type alone can be the reason for the refusal.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = dir.path("missing");
    struct Case {
        std::string path;
        std::string error;
    };
    // /dev/null is root's and open to everyone, but its type is what must be reported, so the type
    // check comes before those of owner and mode.
    const std::vector<Case> cases = {
        {fifo, inQuotes(fifo) + " is not a regular file"},  // refused without waiting for a writer
        {"/dev/null", "\"/dev/null\" is not a regular file"},
        {missing, inQuotes(missing) + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto key = readKeyFile(c.path);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), c.error);
    }
    // A directory of one's own, private: still no key file.
    const auto directory = readKeyFile(dir.path(""));
    ASSERT_FALSE(directory.has_value());
    // Just the ending is compared, so it doesn't matter how the message spells the directory's
    // path.
    EXPECT_TRUE(directory.error().ends_with(" is not a regular file")) << directory.error();
}

TEST(KeyFile, NamesWhatIsWrongInsideWithoutQuotingIt) {
    const TempDir dir;
    struct Case {
        std::string content;
        std::string error;  // after the quoted path
    };
    // Columns count from 1: in "0011  2233" the digits fill 1 to 4, the first space is 5 and the
    // refused second one is 6. A \r without \n is no line end, so in "0011223\r" it is a bad
    // character at column 8. The size limit counts the newline: 256 digits and \n make 257 bytes.
    const std::vector<Case> cases = {
        {"", " is empty"},
        {"\n", " is empty"},
        {"\r\n", " is empty"},
        {"0011  2233", ": column 6: a space only goes singly between groups of digits"},
        {"0011 2233 ", ": column 10: a space only goes singly between groups of digits"},
        {"00112233\t\n", ": column 9 is not a hex digit"},
        {"0011223\r", ": column 8 is not a hex digit"},
        {"001122\n334455\n", ": more than one line"},
        {"001122\n\n", ": more than one line"},
        {"0011223\n", ": an odd number of hex digits"},
        {std::string(257, 'A'), " is longer than 256 bytes"},
        {std::string(256, 'A') + "\n", " is longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string file = dir.write("kbpk", c.content);
        const auto key = readKeyFile(file);
        ASSERT_FALSE(key.has_value());
        // Equality over the whole message shows that none of the file's content got into it.
        EXPECT_EQ(key.error(), inQuotes(file) + c.error);
    }
}

}  // namespace
