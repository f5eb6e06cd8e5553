// The forms' layout, written and read by the same code: every header line of the forms that
// keysplit 1.0.0, 1.1.0 and 1.2.1 wrote (tests/data, made by those releases) is read into its
// name and value and written again byte for byte; lines the layout does not define are told
// apart from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "custody/form_format.hpp"

namespace {

namespace form = keysplit::custody::form;

const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> all = {
        form::kKey,     form::kComponent, form::kScheme,     form::kCustodian, form::kKeyType,
        form::kParity,  form::kKcvMethod, form::kShareKcv,   form::kEcbKcv,    form::kMacRange,
        form::kMacMode, form::kMacIv,     form::kZeroSecret, form::kCreated,   form::kMadeBy};
    return all;
}

TEST(FormFormat, EveryHeaderLineOfEarlierReleasesRoundTrips) {
    std::set<std::string> seen;
    std::size_t lines = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(KEYSPLIT_TEST_DATA)) {
        if (entry.path().extension() != ".txt") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const auto header = form::readHeaderLine(line);
            if (!header || std::find(names().begin(), names().end(), header->name) == names().end()) continue;
            EXPECT_EQ(form::headerLine(header->name, header->value), line + "\n") << entry.path();
            seen.insert(std::string(header->name));
            ++lines;
        }
    }
    EXPECT_GT(lines, 0u) << "no form found in " << KEYSPLIT_TEST_DATA;
    // Every name but the one this release adds was written by an earlier one.
    for (const auto name : names())
        if (name != form::kShareKcv) {
            EXPECT_TRUE(seen.contains(std::string(name))) << name;
        }
}

TEST(FormFormat, WrittenLinesReadBack) {
    for (const auto name : names()) {
        const std::string line = form::headerLine(name, "value, 2 words");
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find("value"), form::kHeaderWidth) << name;
        const auto header = form::readHeaderLine(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(header) << name;
        EXPECT_EQ(header->name, name);
        EXPECT_EQ(header->value, "value, 2 words");
    }
}

TEST(FormFormat, OtherLinesAreNoHeaderOrAnUnknownName) {
    EXPECT_FALSE(form::readHeaderLine("#"));
    EXPECT_FALSE(form::readHeaderLine("# Received by custodian B"));
    EXPECT_FALSE(form::readHeaderLine("  A Part: 0123"));
    const auto own = form::readHeaderLine("# Note:\tkept in safe 2 \r");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->name, "Note");
    EXPECT_EQ(own->value, "kept in safe 2");
    EXPECT_EQ(std::find(names().begin(), names().end(), own->name), names().end());
}

}  // namespace
