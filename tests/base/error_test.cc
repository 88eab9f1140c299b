/*
 * Pins how Error behaves as a value: a default one means success, equality goes by identity and
 * not by text, and wrapping makes a new error.
 */
#include "tolvane/error.h"

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

TEST(ErrorTest, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, ComparesByIdentityNotText) {
  Error a = Error::New("boom");
  Error b = Error::New("boom");
  Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.text(), b.text());
}

TEST(ErrorTest, EndOfStreamIsOneValue) {
  EXPECT_EQ(EndOfStream(), EndOfStream());
  EXPECT_EQ(EndOfStream().text(), "EOF");
  // The same text does not make it the end of stream: compare with EndOfStream() itself.
  EXPECT_NE(EndOfStream(), Error::New("EOF"));
}

TEST(ErrorTest, WrapNamesContextFirstAndMakesANewError) {
  Error wrapped = Error::Wrap("readHeader", EndOfStream());
  EXPECT_EQ(wrapped.text(), "readHeader: EOF");
  EXPECT_NE(wrapped, EndOfStream());
}

}  // namespace
}  // namespace tolvane::base
