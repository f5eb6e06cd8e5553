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

// An option given with its default value is told apart from one not given; what follows
// the options is there, in order, for a program that takes operands.
TEST(OptionSet, TellsGivenOptionsAndKeepsTheOperands) {
    struct Case {
        std::string name;
        std::vector<const char*> args;
        bool countGiven;
        std::vector<std::string> operands;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, {}},
        {"a default given", {"-count=0"}, true, {}},
        {"operands after the options", {"-count", "0", "a.txt", "-", "-count=2"}, true, {"a.txt", "-", "-count=2"}},
        {"a lone dash ends the options", {"-", "b.txt"}, false, {"-", "b.txt"}},
        {"-- is consumed, a second one is an operand", {"-verbose", "--", "--", "-count=1"}, false, {"--", "-count=1"}},
        {"an empty argument", {"", "-count=1"}, false, {"", "-count=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = exampleOptions().read(c.args);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ(values->isGiven("count"), c.countGiven);
        const auto operands = values->operands();
        EXPECT_EQ(std::vector<std::string>(operands.begin(), operands.end()), c.operands);
    }
}

// What was read before an option error counts an option as given only with its value: a
// program that records such a run (-record) is not sent to a file that was never named.
TEST(OptionSet, CountsAnOptionGivenOnlyWithItsValue) {
    struct Case {
        std::vector<const char*> args;
        std::string message;
        bool labelGiven, countGiven;
    };
    const std::vector<Case> cases = {
        {{"-count=1", "-label"}, "flag needs an argument: -label", false, true},
        {{"-label", "a", "-count", "x"}, "invalid value \"x\" for flag -count: parse error", true, false},
        {{"-label=", "-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto values = exampleOptions().read(c.args);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error().message, c.message);
        EXPECT_EQ(values.error().readSoFar.isGiven("label"), c.labelGiven);
        EXPECT_EQ(values.error().readSoFar.isGiven("count"), c.countGiven);
        EXPECT_FALSE(values.error().readSoFar.isGiven("verbose"));
    }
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

// Where reading stopped, and the arguments it left: what a program ignores, warns about or
// takes as operands.
TEST(OptionSet, SaysWhereReadingStoppedAndWhatWasLeft) {
    struct Row {
        std::vector<const char*> args;
        std::size_t start;  // index of the first argument left
        bool doubleDash;
    };
    const Row rows[] = {
        {{}, 0, false},
        {{"-count", "2", "-verbose"}, 3, false},
        {{"word", "-count", "2"}, 0, false},
        {{"-count", "2", "rest", "-label", "x"}, 2, false},
        {{"-count=2", "-", "-label"}, 1, false},
        {{"-verbose", "", "-count"}, 1, false},
        {{"-verbose", "false", "-count", "3"}, 1, false},
        // "--" is read, and what follows it is left.
        {{"-count", "2", "--", "-label", "x"}, 3, true},
        {{"--"}, 1, true},
        // A value that is "--" is a value, not the end of the options.
        {{"-label", "--", "rest"}, 2, false},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const char* a : row.args) trace += std::string(trace.empty() ? "" : " ") + "[" + a + "]";
        SCOPED_TRACE(trace);
        const auto values = exampleOptions().read(row.args);
        ASSERT_TRUE(values.has_value());
        EXPECT_EQ(values->leftOverStart(), row.start);
        EXPECT_EQ(values->leftOver().data(), row.args.data() + row.start);
        EXPECT_EQ(values->leftOver().size(), row.args.size() - row.start);
        EXPECT_EQ(values->endedByDoubleDash(), row.doubleDash);
    }
}

TEST(OptionSet, ReportsErrorsHelpAndVersionAsValues) {
    enum class Stop { error, help, version };
    struct Row {
        std::vector<const char*> args;
        Stop stop;
        std::string message = {};
    };
    const Row rows[] = {
        {{"-help"}, Stop::help},
        {{"-count=1", "--h=x"}, Stop::help},
        {{"-version"}, Stop::version},
        {{"--version"}, Stop::version},
        {{"-version=false"}, Stop::version},
        {{"-count=1", "-version", "-nope"}, Stop::version},
        {{"-version", "-h"}, Stop::version},
        {{"-h", "-version"}, Stop::help},
        {{"-nope", "-version"}, Stop::error, "flag provided but not defined: -nope"},
        {{"-Version"}, Stop::error, "flag provided but not defined: -Version"},
        {{"-v"}, Stop::error, "flag provided but not defined: -v"},
        {{"-nope"}, Stop::error, "flag provided but not defined: -nope"},
        {{"-count"}, Stop::error, "flag needs an argument: -count"},
        {{"-count=ten"}, Stop::error, "invalid value \"ten\" for flag -count: parse error"},
        {{"-verbose=maybe"}, Stop::error, "invalid boolean value \"maybe\" for -verbose: parse error"},
        {{"---count"}, Stop::error, "bad flag syntax: ---count"},
        // Names are shown as written unless a terminal could act on them: then quoted.
        {{"-\x1b[31m"}, Stop::error, R"(flag provided but not defined: "-\x1b[31m")"},
        {{"--\x9b"}, Stop::error, R"(flag provided but not defined: "-\x9b")"},
        {{"---\r"}, Stop::error, R"(bad flag syntax: "---\r")"},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const char* a : row.args) trace += std::string(trace.empty() ? "" : " ") + a;
        SCOPED_TRACE(trace);
        const auto values = exampleOptions().read(row.args);
        ASSERT_FALSE(values.has_value());
        EXPECT_EQ(values.error().helpRequested, row.stop == Stop::help);
        EXPECT_EQ(values.error().versionRequested, row.stop == Stop::version);
        EXPECT_EQ(values.error().message, row.message);
    }
}

// "-version" after "--" or a plain word is not read, like any option there.
TEST(OptionSet, ReadsNoVersionRequestAfterTheOptions) {
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"--", "-version"}, std::vector<const char*>{"word", "-version"}}) {
        SCOPED_TRACE(args.front());
        EXPECT_TRUE(exampleOptions().read(args).has_value());
    }
}

}  // namespace
