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

TEST(BufferedReaderTest, ALargeRecordIsReadToItsEndAndItsBufferGivenBack) {
  // One delivery holds a record far past the 1 MiB read-ahead (its buffer
  // offered for huge pages) and what follows it. The record is read no
  // further than its end, so the next read finds nothing else in the large
  // buffer, gives it back, and reads the rest into a small one.
  const size_t large = (5 << 20) + 123;
  const std::string sent = Pattern(large + 100);
  ScriptedStream s;
  s.Deliver(sent);
  BufferedReader r(&s);
  std::string_view v;
  ASSERT_FALSE(r.Read(large, &v));
  EXPECT_TRUE(v == std::string_view(sent).substr(0, large));
  EXPECT_EQ(r.Buffered().size(), 0u) << "read past the record's end";
  EXPECT_GE(r.capacity(), large);
  ASSERT_FALSE(r.Read(100, &v));
  EXPECT_TRUE(v == std::string_view(sent).substr(large));
  EXPECT_LE(r.capacity(), size_t{1} << 20) << "the large buffer was kept";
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
       std::string(reset.text())},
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

// Hands on what a scripted stream delivers and, before each read, sees what
// the reader has reserved for it.
class WatchedStream final : public ByteStream {
 public:
  explicit WatchedStream(ScriptedStream* s) : s_(s) {}
  IoResult Read(char* buf, size_t len) override {
    if (reader != nullptr) most_reserved = std::max(most_reserved, Excess());
    IoResult r = s_->Read(buf, len);
    arrived += r.count;
    return r;
  }
  IoResult Write(const char* buf, size_t len) override { return s_->Write(buf, len); }
  Error Close() override { return s_->Close(); }

  // What the reader has reserved beyond what the announced size may cost
  // now: the read-ahead's 1 MiB, or twice what has arrived, to the page.
  size_t Excess() const {
    const size_t allowed = std::max<size_t>(1 << 20, 2 * arrived) + 4096;
    return reader->capacity() > allowed ? reader->capacity() - allowed : 0;
  }

  const BufferedReader* reader = nullptr;
  size_t arrived = 0;
  size_t most_reserved = 0;  // the largest Excess() seen before a read

 private:
  ScriptedStream* s_;
};

TEST(BufferedReaderTest, AnAnnouncedSizeReservesOnlyTwiceWhatArrived) {
  // A peer announces a large record and sends a little of it, in pieces.
  // Past 1 MiB the buffer is mapped, where neither an allocation count nor
  // the resident size shows what was reserved, so the reader's capacity is
  // what is checked, before every read of the stream and at the end.
  const size_t mib = 1 << 20;
  struct Case {
    const char* name;
    size_t n;      // the count asked for
    size_t sent;   // bytes that arrive before the stream ends
    size_t piece;  // bytes per delivery
  } cases[] = {
      {"2 GiB announced, one byte sent", 2147483647, 1, 1},
      {"2 GiB announced, 100 KB in small pieces", 2147483647, 100000, 4096},
      {"1 GiB announced, 3 MiB in 64 KiB pieces", 1024 * mib, 3 * mib, 64 * 1024},
      {"64 MiB announced, 9 MiB in 1 MiB pieces", 64 * mib, 9 * mib, mib},
      {"a 5 MiB record that arrives whole", 5 * mib, 5 * mib, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = Pattern(c.sent);
    ScriptedStream scripted;
    for (size_t at = 0; at < sent.size(); at += c.piece) scripted.Deliver(sent.substr(at, c.piece));
    WatchedStream s(&scripted);
    BufferedReader r(&s);
    s.reader = &r;
    std::string_view got;
    const Error err = r.Read(c.n, &got);
    if (c.sent == c.n) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text(),
                "read " + std::to_string(c.sent) + " bytes, expected " + std::to_string(c.n));
    }
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(s.arrived, c.sent);
    EXPECT_EQ(s.most_reserved, 0u) << "reserved beyond twice what had arrived";
    EXPECT_EQ(s.Excess(), 0u) << "capacity " << r.capacity() << " for " << c.sent << " bytes";
    EXPECT_GE(r.capacity(), c.sent);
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
