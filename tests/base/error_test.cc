/*
 * Checks the rules callers of Error rely on: a default value means success, equality follows
 * identity and not words, and a fixed error is one constant usable when allocation fails. The
 * later tests wrap errors in context and check what survives: the text grows at the front, kind
 * and code stay except for a server verdict, and the result no longer equals its cause. Each test
 * stands alone and shares no state.
 */
#include "tolvane/error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "tests/client/failing_new.h"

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
  // An error with the same three letters is not the end of stream, so code must compare with
  // EndOfStream() and not with the text.
  EXPECT_NE(EndOfStream(), Error::New("EOF"));
}

TEST(ErrorTest, FixedIsOneValueMadeAndCopiedWithoutMemory) {
  Error copy, other;
  bool same = false;
  {
    // Results are kept in locals and asserted after this block, so the assertions themselves do
    // not run while allocation fails.
    const testing_support::FailingNew none(0);
    static constexpr Error::Fixed kFull("no room left", Error::Kind::kOutOfMemory);
    static constexpr Error::Fixed kOther("no room left");
    copy = kFull.error();
    const Error again = copy;
    // Equal data pointers show that copies share one text.
    same = again == kFull.error() && again.text().data() == kFull.error().text().data();
    other = kOther.error();
  }
  EXPECT_TRUE(same);
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy.text(), "no room left");
  EXPECT_TRUE(IsOutOfMemory(copy));
  EXPECT_EQ(copy.code(), 0);
  EXPECT_NE(copy, other);  // the same words, another error
  EXPECT_EQ(other.kind(), Error::Kind::kOther);
  EXPECT_EQ(Error::Wrap("Sync", copy).text(), "Sync: no room left");
  EXPECT_TRUE(IsOutOfMemory(Error::Wrap("Sync", copy)));
}

// A fixed error of any length is a constant: made at compile time, its text
// the literal itself (a view, not NUL-terminated by contract), its code kept.
TEST(ErrorTest, FixedOfAnyLengthIsAConstant) {
  // A named array gives the text an address to compare with below; two equal literals need not
  // share one.
  static constexpr char kText[] = "connection unusable after a failure that ran out of memory";
  static constexpr Error::Fixed kLong(kText);
  static constexpr Error::Fixed kVerdict("target object not found", Error::Kind::kServer, 3);
  Error err, verdict;
  {
    const testing_support::FailingNew none(0);
    err = kLong.error();
    verdict = kVerdict.error();
  }
  EXPECT_EQ(err.text(), kText);
  // Compares addresses, where the line above compares characters.
  EXPECT_EQ(err.text().data(), kText) << "the literal, not a copy";
  EXPECT_EQ(err, kLong.error());
  EXPECT_EQ(verdict.kind(), Error::Kind::kServer);
  EXPECT_EQ(verdict.code(), 3);
  EXPECT_EQ(Error().text(), "");
}

// Through every layer of context a program still reads what failed: the kind
// and its code stay, but for the server's verdict, which is the unwrapped
// error alone.
TEST(ErrorTest, WrapKeepsKindAndCodeButNotTheVerdict) {
  using K = Error::Kind;
  struct Case {
    K kind;
    int32_t code;
    K wrapped_kind;
    int32_t wrapped_code;
  } cases[] = {
      {K::kSystem, ECONNRESET, K::kSystem, ECONNRESET},
      {K::kLookup, EAI_NONAME, K::kLookup, EAI_NONAME},
      {K::kInvalidArgument, 0, K::kInvalidArgument, 0},
      {K::kTimeout, 0, K::kTimeout, 0},
      {K::kOther, 0, K::kOther, 0},
      {K::kServer, 3, K::kOther, 0},
  };
  for (const Case& c : cases) {
    const Error cause = Error::New("cause", c.kind, c.code);
    // Two layers, since one could keep the kind and the next lose it. For {kServer, 3} the outer
    // error must read kOther and 0.
    const Error wrapped = Error::Wrap("RunCommand", Error::Wrap("readHeader", cause));
    EXPECT_EQ(wrapped.text(), "RunCommand: readHeader: cause");
    EXPECT_EQ(static_cast<int>(wrapped.kind()), static_cast<int>(c.wrapped_kind)) << c.code;
    EXPECT_EQ(wrapped.code(), c.wrapped_code) << static_cast<int>(c.kind);
  }
}

TEST(ErrorTest, WrapNamesContextFirstAndMakesANewError) {
  Error wrapped = Error::Wrap("readHeader", EndOfStream());
  EXPECT_EQ(wrapped.text(), "readHeader: EOF");
  // Test for end of stream before adding context: afterwards the comparison fails.
  EXPECT_NE(wrapped, EndOfStream());
}

}  // namespace
}  // namespace tolvane::base
