/*
 * Runs the option parser over whole command lines and checks what it gives back. Defining an
 * option stores its default in the caller's variable; Parse then either stores the given values
 * and returns the remaining arguments, or leaves the variables alone and returns exit status 2
 * with text for standard error. The two tables share ToolFlags, built anew for each row, while the
 * tests of listings, names and refused definitions make small sets of their own.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::base {
namespace {

using Args = std::vector<std::string>;
using namespace std::string_literals;

// The tool's own options, defined in the tool's order.
struct ToolFlags {
  // The set writes through pointers to this object's own members, both here and later in Parse, so
  // use a ToolFlags where it was built: a copy's set would still write into the original.
  explicit ToolFlags(const std::string& program) : set(program) {
    EXPECT_FALSE(set.String("a", "127.0.0.1:5000", "dfhack rpc server address", &address));
    EXPECT_FALSE(set.Bool("d", false, "print debug messages", &debug));
    EXPECT_FALSE(set.Bool("h", false, "help", &help));
  }
  FlagSet set;
  std::string address;
  bool debug = true;  // overwritten by the definitions
  bool help = true;
};

const char kUsage[] =
    "Usage of ./bin/tolvane:\n"
    "  -a=\"127.0.0.1:5000\": dfhack rpc server address\n"
    "  -d=false: print debug messages\n"
    "  -h=false: help\n";

// A row may leave out its trailing fields, which then expect the defaults: the row for "-h=false
// cmd" lists only the positional "cmd" and so expects the standard address and both booleans
// false.
struct Accepted {
  const char* name;
  Args args;
  Args positional;
  std::string address = "127.0.0.1:5000";
  bool debug = false;
  bool help = false;
};

// A text option takes the next argument whatever it looks like, so "-a -d" sets the address to
// "-d" and leaves debug false. A boolean takes a value only after an equals sign, so in "-d false"
// the word is positional. Options stop at the first argument that is not one, and a "--" met there
// is dropped once.
TEST(FlagSetTest, AcceptedCommandLines) {
  const Accepted cases[] = {
      {"no arguments", {}, {}},
      {"options but no command", {"-d"}, {}, "127.0.0.1:5000", true},
      {"lone double dash", {"--"}, {}},
      {"help option", {"-h"}, {}, "127.0.0.1:5000", false, true},
      {"help option with command", {"-h", "cmd"}, {"cmd"}, "127.0.0.1:5000", false, true},
      {"help after address and debug", {"-a", "x:1", "-d", "-h"}, {}, "x:1", true, true},
      {"help set false", {"-h=false", "cmd"}, {"cmd"}},
      {"two dashes name the same option", {"--d", "cmd"}, {"cmd"}, "127.0.0.1:5000", true},
      {"value holds further equals signs", {"-a=x=y"}, {}, "x=y"},
      {"two dashes with value", {"--a=h:2", "c"}, {"c"}, "h:2"},
      {"options end at the command", {"cmd", "-a", "x"}, {"cmd", "-a", "x"}},
      {"double dash dropped, dash args after it", {"--", "-h"}, {"-h"}},
      {"only the first double dash is dropped",
       {"-d", "--", "--", "x"},
       {"--", "x"},
       "127.0.0.1:5000",
       true},
      {"single dash is a command", {"-", "-d"}, {"-", "-d"}},
      {"empty argument ends the options", {"", "-d"}, {"", "-d"}},
      {"empty address", {"-a="}, {}, ""},
      {"text option takes a dash argument", {"-a", "-d"}, {}, "-d"},
      {"text option takes a double dash", {"-a", "--", "c"}, {"c"}, "--"},
      {"text option takes an empty argument", {"-a", "", "c"}, {"c"}, ""},
      {"boolean never takes the next argument", {"-d", "false"}, {"false"}, "127.0.0.1:5000", true},
      {"last address wins", {"-a", "x", "-a=y"}, {}, "y"},
      {"last boolean wins", {"-d", "-d=false", "-h=1", "-h=F"}, {}},
      {"bytes pass unchanged", {"-a", "\xff\x00z"s, "\xfe"}, {"\xfe"}, "\xff\x00z"s},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFlags flags("./bin/tolvane");
    ParseOutcome got = flags.set.Parse(c.args);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.exit_status, 0);
    EXPECT_EQ(got.stderr_text, "");
    EXPECT_EQ(got.positional, c.positional);
    EXPECT_EQ(flags.address, c.address);
    EXPECT_EQ(flags.debug, c.debug);
    EXPECT_EQ(flags.help, c.help);
  }
}

struct Refused {
  const char* name;
  Args args;
  std::string message;  // the line before the usage text; empty for help
};

// Arguments are judged from left to right and the first refusal decides: "-help -x" gives the
// usage alone, while "-x -h" reports -x. The set defines h but not help, so -h is an ordinary
// boolean that lets parsing go on, whereas -help, even as "-help=false", ends it with status 2.
TEST(FlagSetTest, RefusedCommandLines) {
  const Refused cases[] = {
      {"-help", {"-help", "cmd"}, ""},
      {"--help", {"--help"}, ""},
      {"-help with a value", {"-help=false"}, ""},
      {"-help with an empty value", {"-help="}, ""},
      {"help wins over a later bad option", {"-help", "-x"}, ""},
      {"undefined", {"-x"}, "flag provided but not defined: -x"},
      {"undefined after -h", {"-h", "-x"}, "flag provided but not defined: -x"},
      {"undefined before -h", {"-x", "-h"}, "flag provided but not defined: -x"},
      {"undefined with two dashes and value", {"--x=1"}, "flag provided but not defined: -x"},
      {"names are case-sensitive", {"-A", "x"}, "flag provided but not defined: -A"},
      {"prefix of a name", {"-hel"}, "flag provided but not defined: -hel"},
      {"text option without argument", {"-a"}, "flag needs an argument: -a"},
      {"text option without argument after others", {"-d", "-a"}, "flag needs an argument: -a"},
      {"bad boolean",
       {"-d=maybe"},
       "invalid boolean value \"maybe\" for -d: parse bool \"maybe\": invalid syntax"},
      {"empty boolean",
       {"-d="},
       "invalid boolean value \"\" for -d: parse bool \"\": invalid syntax"},
      {"bad boolean value is quoted",
       {"-h=a\"\n"},
       "invalid boolean value \"a\\\"\\n\" for -h: parse bool \"a\\\"\\n\": invalid syntax"},
      {"three dashes", {"---a"}, "bad flag syntax: ---a"},
      {"equals as name", {"-=x"}, "bad flag syntax: -=x"},
      {"lone equals", {"-="}, "bad flag syntax: -="},
      {"two dashes and equals", {"--=x"}, "bad flag syntax: --=x"},
      {"only dashes", {"---"}, "bad flag syntax: ---"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    ToolFlags flags("./bin/tolvane");
    ParseOutcome got = flags.set.Parse(c.args);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.exit_status, 2);
    EXPECT_EQ(got.stderr_text, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
    EXPECT_TRUE(got.positional.empty());
  }
}

// The options -a, -d and -h are valid and precede the undefined -q, yet all three variables keep
// their defaults: values are not stored until the whole command line has been accepted.
TEST(FlagSetTest, FailedParseStoresNothing) {
  ToolFlags flags("tolvane");
  ASSERT_FALSE(flags.set.Parse({"-a", "x", "-d", "-h", "-q"}).ok);
  EXPECT_EQ(flags.address, "127.0.0.1:5000");
  EXPECT_FALSE(flags.debug);
  EXPECT_FALSE(flags.help);
}

TEST(FlagSetTest, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    auto [value, err] = ParseBool(t);
    EXPECT_FALSE(err);
    EXPECT_TRUE(value);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    auto [value, err] = ParseBool(f);
    EXPECT_FALSE(err);
    EXPECT_FALSE(value);
  }
  // Mixed case outside the listed spellings, surrounding spaces and a leading zero are errors, not
  // false.
  for (const char* bad : {"", "yes", "no", "tRUE", "TRue", "2", " true", "true ", "01"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseBool(bad).err);
  }
}

// The definitions come in the order b, ab, a, B, the listing in byte order: "B" (0x42) precedes
// "a" (0x61), and "a" precedes the longer "ab".
TEST(FlagSetTest, ListingIsSortedByBytesAndShowsRecordedDefaults) {
  FlagSet set("p");
  std::string s1, s2;
  bool b1 = false, b2 = false;
  ASSERT_FALSE(set.Bool("b", true, "bee", &b1));
  ASSERT_FALSE(set.String("ab", "q\"\n", "quoted", &s1));
  ASSERT_FALSE(set.Bool("a", false, "", &b2));
  ASSERT_FALSE(set.String("B", "", "upper", &s2));
  const std::string listing =
      "  -B=\"\": upper\n"
      "  -a=false: \n"
      "  -ab=\"q\\\"\\n\": quoted\n"
      "  -b=true: bee\n";
  EXPECT_EQ(set.Listing(), listing);
  EXPECT_EQ(s1, "q\"\n");
  EXPECT_TRUE(b1);

  // Values given on the command line never reach the listing.
  ASSERT_TRUE(set.Parse({"-ab", "other", "-b=false"}).ok);
  EXPECT_EQ(s1, "other");
  EXPECT_EQ(set.Usage(), "Usage of p:\n" + listing);
}

TEST(FlagSetTest, UsageNamesTheProgramAsGiven) {
  EXPECT_EQ(FlagSet("").Usage(), "Usage of :\n");
  EXPECT_EQ(FlagSet("/usr/bin/x y").Parse({"-help"}).stderr_text, "Usage of /usr/bin/x y:\n");
}

// The built-in meaning of -help gives way once the set defines that name.
TEST(FlagSetTest, DefinedHelpIsAnOrdinaryOption) {
  FlagSet set("p");
  bool help = false;
  ASSERT_FALSE(set.Bool("help", false, "more", &help));
  ParseOutcome got = set.Parse({"--help", "x"});
  EXPECT_TRUE(got.ok);
  EXPECT_TRUE(help);
  EXPECT_EQ(got.positional, Args{"x"});
}

// A refused definition changes neither the variable nor the listing. Names that a command line
// could not express are refused: "-x" would read as x after two dashes, and "x=y" would be split
// at its equals sign.
TEST(FlagSetTest, BadDefinitionsAreRefused) {
  FlagSet set("p");
  std::string s;
  bool b = false;
  ASSERT_FALSE(set.String("a", "first", "", &s));
  // Replaces the stored default, so that a refused redefinition that still wrote its own would be
  // noticed below.
  s = "kept";
  EXPECT_TRUE(set.String("a", "second", "", &s));
  EXPECT_TRUE(set.Bool("a", true, "", &b));
  EXPECT_TRUE(set.Bool("", true, "", &b));
  EXPECT_TRUE(set.Bool("-x", true, "", &b));
  EXPECT_TRUE(set.Bool("x=y", true, "", &b));
  EXPECT_TRUE(set.String("n", "", "", nullptr));
  EXPECT_EQ(s, "kept");
  EXPECT_FALSE(b);
  EXPECT_EQ(set.Listing(), "  -a=\"first\": \n");
}

}  // namespace
}  // namespace tolvane::base
