// The option reader on its own, with options unlike the program's, for what the program's
// seven options never show: a switch that defaults to on, an integer that defaults to 0, a
// text default that needs quoting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/option_set.hpp"

namespace {

using keysplit::tool::OptionKind;
using keysplit::tool::OptionSet;

const OptionSet& exampleOptions() {
    static const OptionSet options({
        {.name = "verbose", .kind = OptionKind::flag, .help = "talk more", .flagDefault = true},
        {.name = "count", .kind = OptionKind::integer, .help = "how many"},
        {.name = "label", .kind = OptionKind::text, .help = "a name\non two lines", .textDefault = "say \"hi\"\t"},
    });
    return options;
}

TEST(OptionSet, RendersUsageFromItsDefinitions) {
    EXPECT_EQ(exampleOptions().usage("/bin/x"),
              "Usage of /bin/x:\n"
              "  -count int\n"
              "    \thow many\n"
              "  -label string\n"
              "    \ta name\n"
              "    \ton two lines (default \"say \\\"hi\\\"\\t\")\n"
              "  -verbose\n"
              "    \ttalk more (default true)\n");
}

TEST(OptionSet, KeepsDefaultsAndReadsGivenValues) {
    const std::vector<const char*> none;
    const auto defaults = exampleOptions().read(none);
    ASSERT_TRUE(defaults.has_value());
    EXPECT_TRUE(defaults->flag("verbose"));
    EXPECT_EQ(defaults->integer("count"), 0);
    EXPECT_EQ(defaults->text("label"), "say \"hi\"\t");

    const std::vector<const char*> given = {"-verbose=false", "--count", "0x10", "-label=a=b", "rest", "-count=1"};
    const auto values = exampleOptions().read(given);
    ASSERT_TRUE(values.has_value());
    EXPECT_FALSE(values->flag("verbose"));
    EXPECT_EQ(values->integer("count"), 16);
    EXPECT_EQ(values->text("label"), "a=b");
}

// Every value of a text option, as views into the very argument strings: what a program
// overwrites when a value was a secret.
TEST(OptionSet, ListsWhereEachTextValueLies) {
    const std::vector<const char*> args = {"-label", "first", "--count=2", "--label=second",
                                           "-label", "",      "end",       "-label=ignored"};
    const auto values = exampleOptions().read(args);
    ASSERT_TRUE(values.has_value());
    const auto given = values->given("label");
    ASSERT_EQ(given.size(), 3u);
    EXPECT_EQ(given[0].data(), args[1]);
    EXPECT_EQ(given[0], "first");
    EXPECT_EQ(given[1].data(), args[3] + 8);
    EXPECT_EQ(given[1], "second");
    EXPECT_EQ(given[2].data(), args[5]);
    EXPECT_EQ(given[2], "");
    EXPECT_TRUE(exampleOptions().read(std::vector<const char*>{})->given("label").empty());
}

TEST(OptionSet, ReportsErrorsAndHelpAsValues) {
    struct Row {
        std::vector<const char*> args;
        bool help;
        std::string message;
    };
    const Row rows[] = {
        {{"-help"}, true, ""},
        {{"-count=1", "--h=x"}, true, ""},
        {{"-nope"}, false, "flag provided but not defined: -nope"},
        {{"-count"}, false, "flag needs an argument: -count"},
        {{"-count=ten"}, false, "invalid value \"ten\" for flag -count: parse error"},
        {{"-verbose=maybe"}, false, "invalid boolean value \"maybe\" for -verbose: parse error"},
        {{"---count"}, false, "bad flag syntax: ---count"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.front());
        const auto values = exampleOptions().read(row.args);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error().helpRequested, row.help);
        EXPECT_EQ(values.error().message, row.message);
    }
}

}  // namespace
