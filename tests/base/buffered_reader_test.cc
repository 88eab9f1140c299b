// BufferedReader over a scripted stream: whatever the deliveries and the
// counts asked for, every byte comes out once and in order; what the buffer
// holds is handed out before the stream is asked again, so the end of stream
// and errors come only after it; records larger than the buffer arrive whole.
#include "base/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scripted_stream.h"

namespace tolvane::base {
namespace {

using testing_support::ScriptedStream;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return s;
}

TEST(BufferedReaderTest, EveryByteOnceInOrderWhateverTheCounts) {
  // More than the buffer holds several times over, in deliveries of odd sizes;
  // counts below, at and far above the buffer's size, so that reads meet the
  // buffer full, part-used and empty, and large records make it grow.
  const std::string sent = Pattern(6 << 20);
  const size_t deliveries[] = {1, 7, 100000, 65536, 3, 300000, 16384};
  const size_t counts[] = {8, 1, 70, 65536 + 6, 12, 3, 16384, 16383, 200000, 5, 2500000};
  ScriptedStream s;
  for (size_t at = 0, i = 0; at < sent.size(); ++i) {
    const size_t n = std::min(deliveries[i % std::size(deliveries)], sent.size() - at);
    s.Deliver(sent.substr(at, n));
    at += n;
  }
  BufferedReader r(&s);
  std::string got;
  for (size_t i = 0; got.size() < sent.size(); ++i) {
    const size_t n = std::min(counts[i % std::size(counts)], sent.size() - got.size());
    std::string_view v;
    ASSERT_FALSE(r.Read(n, &v)) << "at " << got.size();
    ASSERT_EQ(v.size(), n);
    got.append(v);
  }
  EXPECT_TRUE(got == sent);
  std::string_view v;
  EXPECT_EQ(r.Read(1, &v), EndOfStream());
}

TEST(BufferedReaderTest, AfterALargeRecordTheBufferShrinksAndGrowsAgain) {
  // A record larger than the buffer kept afterwards, then one that makes the
  // smaller buffer grow again, then a small one.
  const std::string sent = Pattern((5 << 20) + 300000 + 10);
  ScriptedStream s;
  s.Deliver(sent);
  BufferedReader r(&s);
  std::string got;
  for (size_t n : {size_t{5} << 20, size_t{300000}, size_t{10}}) {
    std::string_view v;
    ASSERT_FALSE(r.Read(n, &v));
    ASSERT_EQ(v.size(), n);
    got.append(v);
  }
  EXPECT_TRUE(got == sent);
}

TEST(BufferedReaderTest, HeldBytesComeBeforeTheStreamIsAskedAgain) {
  const Error reset = Error::New("read tcp x: connection reset by peer");
  ScriptedStream s;
  s.Deliver("abcdef").Fail(reset);
  BufferedReader r(&s);
  std::string_view v;
  ASSERT_FALSE(r.Read(1, &v));
  EXPECT_EQ(v, "a");
  EXPECT_EQ(s.read_calls(), 1u);
  EXPECT_EQ(r.Buffered(), "bcdef");
  ASSERT_FALSE(r.Read(0, &v));  // nothing asked, nothing read
  ASSERT_FALSE(r.Read(5, &v));
  EXPECT_EQ(v, "bcdef");
  EXPECT_EQ(s.read_calls(), 1u);
  EXPECT_EQ(r.Read(8, &v), reset);
  EXPECT_EQ(v, "");
}

TEST(BufferedReaderTest, Outcomes) {
  const Error reset = Error::New("read tcp x: connection reset by peer");
  struct Case {
    const char* name;
    std::function<void(ScriptedStream&)> script;
    size_t n;
    std::string want_bytes;
    Error want_err;  // compared by identity when want_text is empty
    std::string want_text;
    std::string next_text;  // what a following Read(1) reports
  } cases[] = {
      {"end before the first byte", [](ScriptedStream& s) { s.End(); }, 4, "", EndOfStream(), "",
       "EOF"},
      {"end after some bytes",
       [](ScriptedStream& s) { s.Deliver("ab").Deliver("c").End(); },
       8,
       "abc",
       {},
       "read 3 bytes, expected 8",
       "EOF"},
      {"an error beside the completing bytes waits for the next read",
       [&](ScriptedStream& s) { s.Deliver("ab").DeliverThenFail("cd", reset); },
       4,
       "abcd",
       {},
       "",
       reset.text()},
      {"an error beside bytes that fall short ends the read",
       [&](ScriptedStream& s) { s.DeliverThenFail("ab", reset); }, 4, "ab", reset, "", "EOF"},
      {"a large count costs only what arrives",
       [](ScriptedStream& s) { s.Deliver("xyz"); },
       2147483647,
       "xyz",
       {},
       "read 3 bytes, expected 2147483647",
       "EOF"},
  };
  for (const Case& c : cases) {
    ScriptedStream s;
    c.script(s);
    BufferedReader r(&s);
    std::string_view v;
    const Error err = r.Read(c.n, &v);
    EXPECT_EQ(v, c.want_bytes) << c.name;
    if (c.want_text.empty()) {
      EXPECT_EQ(err, c.want_err) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.want_text) << c.name;
    }
    EXPECT_EQ(r.Read(1, &v).text(), c.next_text) << c.name;
  }
}

TEST(BufferedReaderTest, FillAddsWhatOneReadBrings) {
  ScriptedStream s;
  s.Deliver("DFH").Deliver("ack!").End();
  BufferedReader r(&s);
  EXPECT_FALSE(r.Fill());
  EXPECT_EQ(r.Buffered(), "DFH");
  EXPECT_FALSE(r.Fill());
  EXPECT_EQ(r.Buffered(), "DFHack!");
  r.Consume(3);
  EXPECT_EQ(r.Fill(), EndOfStream());
  EXPECT_EQ(r.Buffered(), "ack!");
}

}  // namespace
}  // namespace tolvane::base
