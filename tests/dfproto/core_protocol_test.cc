/*
 * Pins down the two enums and three messages of the core protocol from outside: name and value
 * tables, text form, JSON parsing, Reset, the getters and the enum registry. Most tests run a
 * table of inputs and expected results through one function, so a new case is usually a new row.
 * Two constants are filled before main to catch tables that are built too late. The tests share no
 * fixture, but the registry belongs to the whole process, so an enum name registered by one test
 * stays taken for the others.
 */
#include "dfproto/core_protocol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "base/quote.h"
#include "dfproto/enum_registry.h"

namespace tolvane::dfproto {
namespace {

// Read during static initialisation, in whatever order the linker chose for
// this file against dfproto's own: the tables must already be complete.
const std::string kNameAtStartUp = String(COLOR_LIGHTRED);
const bool kRegisteredAtStartUp =
    EnumValueMapFor("dfproto.CoreErrorNotification_ErrorCode") != nullptr;

// Checks stored results on purpose: a lookup made here would run after static initialisation had
// ended and would prove nothing about start-up.
TEST(TablesTest, UsableDuringStaticInitialisation) {
  EXPECT_EQ(kNameAtStartUp, "COLOR_LIGHTRED");
  EXPECT_TRUE(kRegisteredAtStartUp);
}

// Equal sizes plus the round trip make the tables exact inverses. Were two numbers to share a
// name, that name could lead back to one of them only, and the loop would fail for the other.
TEST(TablesTest, ValueTablesInvertNameTablesAndMatchTheConstants) {
  const auto& color_names = CoreTextFragment_Color_name();
  ASSERT_EQ(color_names.size(), 16u);
  ASSERT_EQ(CoreTextFragment_Color_value().size(), 16u);
  for (int32_t v = COLOR_BLACK; v <= COLOR_WHITE; ++v) {
    EXPECT_EQ(CoreTextFragment_Color_value().at(color_names.at(v)), v);
  }
  // The round trip would still hold if two names were swapped in both tables alike, so one name is
  // also tied to its constant.
  EXPECT_EQ(color_names.at(COLOR_DARKGREY), "COLOR_DARKGREY");

  const auto& code_names = CoreErrorNotification_ErrorCode_name();
  ASSERT_EQ(code_names.size(), 7u);
  ASSERT_EQ(CoreErrorNotification_ErrorCode_value().size(), 7u);
  // The codes run from -3 to 3 through zero, which gives the seven entries asserted above.
  for (int32_t v = CR_LINK_FAILURE; v <= CR_NOT_FOUND; ++v) {
    EXPECT_EQ(CoreErrorNotification_ErrorCode_value().at(code_names.at(v)), v);
  }
  EXPECT_EQ(code_names.at(CR_WOULD_BREAK), "CR_WOULD_BREAK");
}

// Each number goes through both enums, because a number named in one may be unnamed in the other:
// -3 is a result code but no colour, 7 a colour but no code. The smallest int32_t is there for the
// decimal fallback, since negating it to print its digits would overflow.
TEST(EnumTest, StringNamesOrFallsBackToDecimal) {
  const int32_t min = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t value;
    const char* color;
    const char* code;
  };
  const Case cases[] = {
      {0, "COLOR_BLACK", "CR_OK"},
      {3, "COLOR_CYAN", "CR_NOT_FOUND"},
      {-3, "-3", "CR_LINK_FAILURE"},
      {-1, "-1", "CR_NOT_IMPLEMENTED"},
      {7, "COLOR_GREY", "7"},
      {15, "COLOR_WHITE", "15"},
      {16, "16", "16"},
      {min, "-2147483648", "-2147483648"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<CoreTextFragment_Color>(c.value)), c.color) << c.value;
    EXPECT_EQ(String(static_cast<CoreErrorNotification_ErrorCode>(c.value)), c.code) << c.value;
    // The public names are the table's, and none for a number that has none.
    const auto named = [](const char* s) {
      // A leading minus or digit marks the decimal fallback, as no enum name starts with either:
      // "-3" becomes "", "COLOR_CYAN" stays. The cast is needed because std::isdigit is undefined
      // for a negative char.
      return s[0] == '-' || std::isdigit(static_cast<unsigned char>(s[0])) ? "" : s;
    };
    EXPECT_EQ(ColorName(static_cast<CoreTextFragment_Color>(c.value)), named(c.color)) << c.value;
    EXPECT_EQ(ResultCodeName(static_cast<CoreErrorNotification_ErrorCode>(c.value)), named(c.code))
        << c.value;
  }
}

TEST(EnumTest, EnumMakesAHolderForAnOptionalMember) {
  CoreTextFragment f;
  f.Color = Enum(COLOR_YELLOW);
  // Comparing an optional with a plain value holds only when the optional is set, so this checks
  // presence too.
  EXPECT_EQ(f.Color, COLOR_YELLOW);
  EXPECT_EQ(Enum(CR_WRONG_USAGE), CR_WRONG_USAGE);
}

TEST(EnumTest, UnmarshalJSON) {
  struct Case {
    const char* data;
    bool ok;
    int32_t want;  // when ok
  };
  // A bare number needs no name and wraps modulo 2^32: 4294967297 is 2^32 + 1 and gives 1, and
  // -2147483649 comes round to 2147483647. The twenty-digit case exceeds 64 bits as well, so the
  // wrap has to hold while digits are gathered. A quoted string must be a name of this very enum,
  // in exact case; quoted digits are refused.
  const Case cases[] = {
      {R"("COLOR_LIGHTBLUE")", true, 9},
      {"12", true, 12},
      {"0", true, 0},
      {"-0", true, 0},
      {"-1", true, -1},
      {"16", true, 16},
      {"4294967297", true, 1},
      {"-2147483649", true, 2147483647},
      {"99999999999999999999", true, 1661992959},
      {R"("COLOR_PINK")", false, 0},
      {R"("CR_OK")", false, 0},
      {R"("12")", false, 0},
      {R"("color_red")", false, 0},
      {"COLOR_RED", false, 0},
      {R"("COLOR_RED)", false, 0},
      {R"(")", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+1", false, 0},
      {"01", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
      {" 1", true, 1},
      {"null", false, 0},
      // JSON whitespace around the value, and nothing else.
      {"3 ", true, 3},
      {" \t\r\n-3\n", true, -3},
      {"\t\"COLOR_RED\"\r\n ", true, 4},
      {"\v3", false, 0},
      {"3\f", false, 0},
      {"\xc2\xa0"
       "3",
       false, 0},  // a no-break space
      {"3 3", false, 0},
      {" ", false, 0},
      {R"("COLOR_RED" x)", false, 0},
      {R"(" COLOR_RED")", false, 0},  // blanks inside the quotes are the name's
      {"- 1", false, 0},
      {"-01", false, 0},
      {"1.0", false, 0},
      {"1E3", false, 0},
      {"-1e+3", false, 0},
      // Escapes are undone before the name is looked up.
      {R"("COLOR_\u0052ED")", true, 4},
      {R"("\u0043\u004f\u004C\u004FR_RED")", true, 4},
      {R"("COLOR\u005fGREEN")", true, 2},
      {R"("COLOR_\/RED")", false, 0},
      {R"("COLOR_RED\n")", false, 0},
      {R"("COLOR_RED\u0000")", false, 0},
      {R"("COLOR_RE\D")", false, 0},
      {R"("COLOR_RED\")", false, 0},
      {R"("COLOR_RED\u")", false, 0},
      {R"("COLOR_RED\u004")", false, 0},
      {R"("COLOR_RED\u004G")", false, 0},
      {R"("COLOR_RED\ud83d\ude00")", false, 0},  // a well-formed pair, not in the table
      {R"("COLOR_RED\ud83d")", false, 0},        // a high half alone
      {R"("COLOR_RED\ud83dx")", false, 0},
      {R"("COLOR_RED\ud83d\u0041")", false, 0},  // a high half before no low one
      {R"("COLOR_RED\ude00")", false, 0},        // a low half alone
      {"\"COLOR_RED\t\"", false, 0},             // a control character unescaped
      {"\"COLOR_\tRED\"", false, 0},
      {R"("\"COLOR_RED\"")", false, 0},
      {R"(""COLOR_RED")", false, 0},
  };
  for (const Case& c : cases) {
    // Preset so that a refused input which still wrote to the target would show.
    CoreTextFragment_Color color = COLOR_BROWN;
    tolvane::Error err = UnmarshalJSON(c.data, &color);
    if (c.ok) {
      EXPECT_FALSE(err) << c.data << ": " << err.text();
      EXPECT_EQ(color, c.want) << c.data;
    } else {
      // One message serves all refused inputs, and it quotes the whole input, surrounding blanks
      // included.
      EXPECT_EQ(err.text(), "proto: cannot unmarshal " + tolvane::base::Quote(c.data) +
                                " into dfproto.CoreTextFragment_Color");
      EXPECT_EQ(color, COLOR_BROWN) << c.data;
    }
  }

  // The same variable passes through each step, so every success must overwrite the last value,
  // and the final refusal must leave CR_WOULD_BREAK in place.
  CoreErrorNotification_ErrorCode code = CR_OK;
  EXPECT_FALSE(UnmarshalJSON(R"("CR_NOT_FOUND")", &code));
  EXPECT_EQ(code, CR_NOT_FOUND);
  EXPECT_FALSE(UnmarshalJSON("\n \"CR_WRONG\\u005FUSAGE\" ", &code));
  EXPECT_EQ(code, CR_WRONG_USAGE);
  EXPECT_FALSE(UnmarshalJSON(" -2\t", &code));
  EXPECT_EQ(code, CR_WOULD_BREAK);
  EXPECT_EQ(
      UnmarshalJSON(R"("COLOR_RED")", &code).text(),
      R"(proto: cannot unmarshal "\"COLOR_RED\"" into dfproto.CoreErrorNotification_ErrorCode)");
  EXPECT_EQ(code, CR_WOULD_BREAK);
}

TEST(MessageTest, StringIsOneLineInFieldOrder) {
  // The third member holds unrecognised bytes. They are filled in some cases ("x", "junk") to show
  // that String leaves them out.
  CoreTextFragment red{"ab", COLOR_LIGHTRED, ""};
  CoreTextFragment odd{std::string("\"\n\xff", 3), static_cast<CoreTextFragment_Color>(-1), "x"};
  CoreTextFragment color_only{std::nullopt, static_cast<CoreTextFragment_Color>(16), ""};
  struct Case {
    std::string got;
    const char* want;
  };
  // Top-level fields are parted by one space with none at the end, while inside the angle brackets
  // each field is followed by a space, hence "COLOR_LIGHTRED >" but "<>" for an empty fragment. An
  // empty argument is still printed, since an element of a list counts even when empty.
  const Case cases[] = {
      {red.String(), R"(text:"ab" color:COLOR_LIGHTRED)"},
      {odd.String(), R"(text:"\"\n\xff" color:-1)"},
      {CoreTextFragment{}.String(), ""},
      {CoreTextNotification{{red}, ""}.String(), R"(fragments:<text:"ab" color:COLOR_LIGHTRED >)"},
      {CoreTextNotification{{{"a", std::nullopt, ""}, color_only, {}}, "junk"}.String(),
       R"(fragments:<text:"a" > fragments:<color:16 > fragments:<>)"},
      {CoreTextNotification{}.String(), ""},
      {CoreRunCommandRequest{"ls", {"-l", ""}, ""}.String(),
       R"(command:"ls" arguments:"-l" arguments:"")"},
      {CoreRunCommandRequest{std::nullopt, {"a"}, ""}.String(), R"(arguments:"a")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MessageTest, ResetEmptiesEverything) {
  // Every member is filled first, so one that Reset forgot would be caught.
  CoreTextFragment f{"t", COLOR_RED, "u"};
  f.Reset();
  EXPECT_FALSE(f.Text);
  EXPECT_FALSE(f.Color);
  EXPECT_EQ(f.XXX_unrecognized, "");

  CoreTextNotification n{{{"t", COLOR_RED, ""}}, "u"};
  n.Reset();
  EXPECT_TRUE(n.Fragments.empty());
  EXPECT_EQ(n.XXX_unrecognized, "");

  CoreRunCommandRequest r{"c", {"a"}, "u"};
  r.Reset();
  EXPECT_FALSE(r.Command);
  EXPECT_TRUE(r.Arguments.empty());
  EXPECT_EQ(r.XXX_unrecognized, "");
}

TEST(MessageTest, GettersAnswerForAbsentFieldsAndMissingMessages) {
  const CoreTextFragment* no_fragment = nullptr;
  const CoreTextNotification* no_notification = nullptr;
  const CoreRunCommandRequest* no_request = nullptr;
  // The free functions accept a null message and answer with the field's default, as the member
  // getters do for an absent field.
  EXPECT_EQ(GetText(no_fragment), "");
  EXPECT_EQ(GetColor(no_fragment), COLOR_BLACK);
  EXPECT_TRUE(GetFragments(no_notification).empty());
  EXPECT_EQ(GetCommand(no_request), "");
  EXPECT_TRUE(GetArguments(no_request).empty());

  const CoreTextFragment absent;
  EXPECT_EQ(absent.GetText(), "");
  EXPECT_EQ(absent.GetColor(), COLOR_BLACK);
  EXPECT_EQ(CoreRunCommandRequest{}.GetCommand(), "");

  const CoreTextFragment present{"t", COLOR_CYAN, ""};
  EXPECT_EQ(GetText(&present), "t");
  EXPECT_EQ(GetColor(&present), COLOR_CYAN);
  const CoreTextNotification n{{present, present}, ""};
  // Comparing addresses shows that the getter hands back the message's own list, not a copy.
  EXPECT_EQ(&GetFragments(&n), &n.Fragments);
  const CoreRunCommandRequest r{"c", {"a", "b"}, ""};
  EXPECT_EQ(GetCommand(&r), "c");
  EXPECT_EQ(GetArguments(&r), (std::vector<std::string>{"a", "b"}));
}

TEST(EnumRegistryTest, HoldsThePackageEnumsAndRefusesASecondRegistration) {
  const EnumValueMap* colors = EnumValueMapFor("dfproto.CoreTextFragment_Color");
  ASSERT_NE(colors, nullptr);
  EXPECT_EQ(*colors, CoreTextFragment_Color_value());
  const EnumValueMap* codes = EnumValueMapFor("dfproto.CoreErrorNotification_ErrorCode");
  ASSERT_NE(codes, nullptr);
  EXPECT_EQ(*codes, CoreErrorNotification_ErrorCode_value());
  EXPECT_EQ(EnumValueMapFor("dfproto.Nothing"), nullptr);

  // The refused map differs from the registered one, so a registration that replaced or merged
  // entries would show in the checks below.
  EXPECT_EQ(RegisterEnum("dfproto.CoreTextFragment_Color", {{"X", 1}}).text(),
            "proto: duplicate enum registered: dfproto.CoreTextFragment_Color");
  // The same pointer comes back, so one obtained before a refused registration still leads to the
  // table in use.
  EXPECT_EQ(EnumValueMapFor("dfproto.CoreTextFragment_Color"), colors);
  EXPECT_EQ(*colors, CoreTextFragment_Color_value());

  // This needs a name that nothing has registered earlier in the process. The second call brings
  // other contents, and the lookup must still give the first.
  EXPECT_FALSE(RegisterEnum("test.Fruit", {{"APPLE", 1}}));
  EXPECT_TRUE(RegisterEnum("test.Fruit", {{"PEAR", 2}}));
  EXPECT_EQ(*EnumValueMapFor("test.Fruit"), (EnumValueMap{{"APPLE", 1}}));
}

}  // namespace
}  // namespace tolvane::dfproto
