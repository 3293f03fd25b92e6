// Flag parsing conventions, parse errors and the flag listing.
#include "cli/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

// A repeatable number flag: every value is checked and kept.
class NumbersValue final : public Value {
 public:
  // The empty check is needed because find_first_not_of also returns npos for empty text, which
  // would pass as a number. Signs and spaces are refused, and a refused text leaves the items
  // unchanged.
  Outcome<void> Set(std::string_view text) override {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return Failure::Text("not a number");
    }
    items.emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string joined;
    // The comma is skipped only while joined is empty, which works because Set never stores an
    // empty item. Items 3, 4 and 5 give "3,4,5".
    for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
    return joined;
  }
  std::vector<std::string> items;
};

// A bool-like flag that refuses every value.
class StubbornBool final : public Value {
 public:
  // The text returned here ends up behind the parser's own prefix, as in "invalid boolean flag
  // strict: read-only".
  Outcome<void> Set(std::string_view) override { return Failure::Text("read-only"); }
  std::string String() const override { return "false"; }
  // Lets a bare "-strict" reach Set. Without it the parser would ask for an argument and the
  // refusal would not be tested.
  bool IsBoolFlag() const override { return true; }
};

constexpr const char* kUsageMark = "USAGE\n";

class FlagSetTest : public testing::Test {
 protected:
  FlagSetTest()
      : name_(flags_.String("name", "def", "a name")),
        verbose_(flags_.Bool("v", false, "verbose")),
        on_(flags_.Bool("on", true, "on by default")) {
    flags_.Var(numbers_, "num", "numbers");
    flags_.Var(stubborn_, "strict", "refuses values");
    flags_.IntVar(count_, "count", 1, "a count");
    flags_.SetOutput(&out_);
    flags_.SetUsage([this] {
      ++usage_calls_;
      out_ << kUsageMark;
    });
  }

  FlagSet flags_{"test"};
  std::string& name_;
  bool& verbose_;
  bool& on_;
  NumbersValue numbers_;
  StubbornBool stubborn_;
  int count_ = 0;
  std::ostringstream out_;
  int usage_calls_ = 0;
};

// Expected state after a parse: the value of each flag, then the arguments left over once parsing
// stopped.
struct ParseCase {
  std::vector<std::string> args;
  std::string name;
  bool verbose;
  bool on;
  std::vector<std::string> numbers;
  std::vector<std::string> rest;
};

// Flags end at the first plain argument, at a lone "-", which stays in the rest, or at "--", which
// is dropped. So {"-v", "--", "--"} sets v and leaves one "--".
TEST_F(FlagSetTest, ParsesConventions) {
  const std::vector<ParseCase> cases = {
      {{}, "def", false, true, {}, {}},
      {{"-name", "x"}, "x", false, true, {}, {}},
      {{"--name=x", "-v"}, "x", true, true, {}, {}},
      {{"-name=", "rest"}, "", false, true, {}, {"rest"}},
      {{"-name=a=b"}, "a=b", false, true, {}, {}},
      // A value argument is taken even when it looks like a flag.
      {{"-name", "-v"}, "-v", false, true, {}, {}},
      {{"-v=false", "--on=0"}, "def", false, false, {}, {}},
      {{"-v=T", "-on=F"}, "def", true, false, {}, {}},
      {{"-v=True", "-on=FALSE"}, "def", true, false, {}, {}},
      {{"-v=1", "-on=f"}, "def", true, false, {}, {}},
      // A bool flag never takes the next argument.
      {{"-v", "false"}, "def", true, true, {}, {"false"}},
      {{"-num", "3", "--num=4", "-num", "5"}, "def", false, true, {"3", "4", "5"}, {}},
      {{"--", "-name", "x"}, "def", false, true, {}, {"-name", "x"}},
      {{"-v", "--", "--"}, "def", true, true, {}, {"--"}},
      {{"pos", "-name", "x"}, "def", false, true, {}, {"pos", "-name", "x"}},
      {{"-", "-v"}, "def", false, true, {}, {"-", "-v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case gets its own set, because parsed values stay in place: numbers would pile up and a
    // changed name would hide the default expected next.
    FlagSet flags("case");
    auto& name = flags.String("name", "def", "");
    auto& verbose = flags.Bool("v", false, "");
    auto& on = flags.Bool("on", true, "");
    NumbersValue numbers;
    flags.Var(numbers, "num", "");

    EXPECT_TRUE(flags.Parse(c.args));
    EXPECT_TRUE(flags.Parsed());
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(verbose, c.verbose);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(numbers.items, c.numbers);
    EXPECT_EQ(flags.Args(), c.rest);
  }
}

TEST_F(FlagSetTest, ErrorsAreWrittenThenUsageThenReturned) {
  struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<ErrorCase> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-v", "--num"}, "flag needs an argument: -num"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-strict"}, "invalid boolean flag strict: read-only"},
      {{"-num=x"}, "invalid value \"x\" for flag -num: not a number"},
      {{"-num", "a\"b\\\n\x01\xff\xc3\xa9"},
       "invalid value \"a\\\"b\\\\\\n\\x01\\xff\xc3\xa9\" for flag -num: not a number"},
      {{"-count=x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count", "4x"}, "invalid value \"4x\" for flag -count: parse error"},
      {{"-count=99999999999"}, "invalid value \"99999999999\" for flag -count: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    out_.str("");
    usage_calls_ = 0;

    const auto err = flags_.Parse(c.args);
    EXPECT_EQ(err.error().text, c.message);
    EXPECT_NE(err.error().code, Errc::help);
    EXPECT_EQ(out_.str(), c.message + "\n" + kUsageMark);
    EXPECT_EQ(usage_calls_, 1);
  }
}

TEST_F(FlagSetTest, HelpCallsUsageAndReturnsSentinel) {
  // Either dash form counts as help, and a value attached with "=" does not change that.
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SCOPED_TRACE(arg);
    out_.str("");
    usage_calls_ = 0;
    const auto err = flags_.Parse({"-v", arg, "-name", "x"});
    EXPECT_EQ(err.error().code, Errc::help);
    EXPECT_EQ(err.error().text, "flag: help requested");
    EXPECT_EQ(out_.str(), kUsageMark) << "help is not reported as an error";
    EXPECT_EQ(usage_calls_, 1);
    EXPECT_EQ(name_, "def") << "parsing stops at the help flag";
  }
}

// The built-in help applies only when the name is not defined. With its own "h" the set parses
// normally, sets the flag and prints nothing.
TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet flags("own-help");
  auto& help = flags.Bool("h", false, "");
  std::ostringstream out;
  flags.SetOutput(&out);
  EXPECT_TRUE(flags.Parse({"-h"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSet, VarFlagsBindCallerStorage) {
  FlagSet flags("vars");
  // Both variables start with values other than their defaults, which proves that defining a flag
  // overwrites them at once, before Parse is called.
  std::string addr = "stale";
  bool http = true;
  flags.StringVar(addr, "addr", ":1080", "listen address");
  flags.BoolVar(http, "http", false, "enable");
  EXPECT_EQ(addr, ":1080");
  EXPECT_FALSE(http);
  EXPECT_TRUE(flags.Parse({"-addr", "127.0.0.1:9", "-http"}));
  EXPECT_EQ(addr, "127.0.0.1:9");
  EXPECT_TRUE(http);
}

TEST(FlagSet, ListingFollowsNameOrderAndShowsOnlyNonZeroDefaults) {
  FlagSet flags("listing");
  std::ostringstream out;
  flags.SetOutput(&out);
  NumbersValue empty_numbers;
  NumbersValue preset_numbers;
  // Filled before Var is called, so the flag already holds a value when it is defined and is
  // listed with "(default 7)". The empty list shows no default.
  ASSERT_TRUE(preset_numbers.Set("7"));
  flags.Var(preset_numbers, "preset", "preset numbers");
  // Each line of the description is indented, and the trailing newline yields one more indented,
  // empty line in the listing.
  flags.Var(empty_numbers, "nums", "numbers\nsecond line\n");
  flags.Bool("yes", true, "on by default");
  flags.Bool("b", false, "one letter");
  flags.String("quoted", "say \"hi\"\t", "quoted default");
  flags.String("empty", "", "no default");
  // Names sort by byte value, which puts "Upper" ahead of "b", and the order of definition plays
  // no part.
  flags.String("Upper", "u", "sorted before lower case");

  flags.PrintDefaults();
  // Flags added through Var show the type word "value", strings show "string" and bools show none.
  // Only string defaults are quoted and escaped.
  EXPECT_EQ(out.str(),
            "  -Upper string\n    \tsorted before lower case (default \"u\")\n"
            "  -b\n    \tone letter\n"
            "  -empty string\n    \tno default\n"
            "  -nums value\n    \tnumbers\n    \tsecond line\n    \t\n"
            "  -preset value\n    \tpreset numbers (default 7)\n"
            "  -quoted string\n    \tquoted default (default \"say \\\"hi\\\"\\t\")\n"
            "  -yes\n    \ton by default (default true)\n");
}

TEST(FlagSet, DefaultUsageNamesTheSetAndListsFlags) {
  FlagSet flags("tool");
  std::ostringstream out;
  flags.SetOutput(&out);
  flags.String("mode", "fast", "how");
  int level = 0;
  flags.IntVar(level, "level", 3, "how much");
  int zero = 0;
  flags.IntVar(zero, "zero", 0, "no default shown");
  const auto err = flags.Parse({"-x"});
  EXPECT_EQ(err.error().text, "flag provided but not defined: -x");
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -x\n"
            "Usage of tool:\n"
            "  -level int\n    \thow much (default 3)\n"
            "  -mode string\n    \thow (default \"fast\")\n"
            "  -zero int\n    \tno default shown\n");
  ASSERT_TRUE(flags.Parse({"-level", "-2", "--zero=7"}));
  EXPECT_EQ(level, -2);
  EXPECT_EQ(zero, 7);
}

// EXPECT_DEATH runs the block in a child process and matches its error output, so the test itself
// survives. A name is taken whatever its type: the second "a" is a bool and still clashes.
TEST(FlagSetDeathTest, DefinitionFaultsEndTheProcess) {
  EXPECT_DEATH(
      {
        FlagSet flags("twice");
        flags.String("a", "", "");
        flags.Bool("a", false, "");
      },
      "twice flag redefined: a");
  // A leading dash would be ambiguous, because "--a" already means the flag "a".
  EXPECT_DEATH(
      {
        FlagSet flags("bad");
        flags.String("-a", "", "");
      },
      "begins with -");
  // Arguments are split at the first "=", so "-a=b" would be read as flag "a" with value "b" and
  // this name could never be matched.
  EXPECT_DEATH(
      {
        FlagSet flags("bad");
        flags.String("a=b", "", "");
      },
      "contains =");
}

}  // namespace
}  // namespace vantrel::cli
