/*
 * Checks Quote, which turns arbitrary bytes into double-quoted text, and HexSpaced, which shows
 * bytes as hex pairs. The tables for Quote split its input into ASCII with its escapes,
 * well-formed UTF-8, and bytes that are not valid UTF-8; one helper runs all three.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::base {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// The hex dump in the failure message shows the input byte by byte, since the raw string may hold
// NULs or broken UTF-8.
void RunQuoteCases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(Quote(c->in), c->want) << c->name << ": " << HexSpaced(c->in);
  }
}

TEST(QuoteTest, AsciiAndEscapes) {
  using namespace std::string_literals;
  // Inputs with a NUL inside carry the s suffix, as a plain literal would end the string at the
  // first one.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"handshake request", "DFHack?\n\x01\x00\x00\x00"s, R"("DFHack?\n\x01\x00\x00\x00")"},
      {"handshake response", "DFHack!\n\x01\x00\x00\x00"s, R"("DFHack!\n\x01\x00\x00\x00")"},
      {"twelve zeros", std::string(12, '\0'),
       R"("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls below 0x20", "\x1b\x1f", R"("\x1b\x1f")"},
      {"DEL is a character, not a stray byte", "\x7f", R"("\u007f")"},
      {"space and visible ascii", " ~!09AZaz'", R"(" ~!09AZaz'")"},
  };
  RunQuoteCases(std::begin(cases), std::end(cases));
  // Two quotes, the seven characters of "DFHack?", two for \n and four for each of the last four
  // bytes: 2 + 7 + 2 + 16 = 27.
  EXPECT_EQ(Quote("DFHack?\n\x01\x00\x00\x00"s).size(), 27u);
}

TEST(QuoteTest, UnicodeCharacters) {
  const Case cases[] = {
      {"latin letter", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"combining mark stays", "e\xcc\x81", "\"e\xcc\x81\""},
      {"lone combining mark", "\xcc\x81", "\"\xcc\x81\""},
      {"cjk", "\xe6\x97\xa5", "\"\xe6\x97\xa5\""},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"first four-byte letter", "\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},
      {"emoji symbol", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"first printable after latin-1 gap", "\xc2\xa1", "\"\xc2\xa1\""},
      {"soft hyphen is a format char", "\xc2\xad", R"("\u00ad")"},
      {"unassigned", "\xcd\xb8", R"("\u0378")"},
      {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"noncharacter FFFF", "\xef\xbf\xbf", R"("\uffff")"},
      {"language tag", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  RunQuoteCases(std::begin(cases), std::end(cases));
}

TEST(QuoteTest, InvalidUtf8BytesEachBecomeHex) {
  const Case cases[] = {
      {"lone continuation", "\x80", R"("\x80")"},
      {"byte ff",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"overlong nul", "\xc0\x80", R"("\xc0\x80")"},
      {"overlong slash c1", "\xc1\xaf", R"("\xc1\xaf")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above 10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"f5 lead", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"truncated before ascii",
       "\xe2\x82"
       "a",
       R"("\xe2\x82a")"},
      {"truncated at end", "x\xf0\x9f\x98", R"("x\xf0\x9f\x98")"},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\xff\xc3\xa9\""},
      {"lead then valid lead", "\xc3\xc3\xa9", "\"\\xc3\xc3\xa9\""},
      {"last code point before surrogates decodes", "\xed\x9f\xbf", R"("\ud7ff")"},
  };
  RunQuoteCases(std::begin(cases), std::end(cases));
}

TEST(HexSpacedTest, Bytes) {
  using namespace std::string_literals;
  EXPECT_EQ(HexSpaced(""), "");
  EXPECT_EQ(HexSpaced("\x0a"), "0a");
  EXPECT_EQ(HexSpaced("\xfd\xff\x00\x00\x39\x00\x00\x00"s), "fd ff 00 00 39 00 00 00");
}

}  // namespace
}  // namespace tolvane::base
