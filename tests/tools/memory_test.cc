// The stand-in server as a process under an address-space limit: a
// connection that runs out of memory ends by itself with its "conn N: error:
// out of memory" line while the others are served on, and a header that
// announces a large body costs nothing until the body comes. The sanitizers
// need far more address space than these limits, and memcheck's own memory
// would count against them: skipped there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/standin.h"
#include "tests/tools/raw_conn.h"

namespace {

using namespace standin_test;
using testing_support::StandinServer;

const std::string kServer = STANDIN_BIN;

constexpr size_t kMiB = 1 << 20;
// Room for the server and a few hundred MiB that its connections hold; far
// less than any of the exhausting commands below needs.
constexpr size_t kLimit = 512 * kMiB;

#if TOLVANE_SANITIZED || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool SkipReason(std::string* why) {
  if (kSanitized) {
    *why = "the sanitizers need far more address space than the limit";
  } else if (std::getenv("TOLVANE_TEST_WRAPPER") != nullptr) {
    *why = "memcheck's own memory counts against the limit";
  } else {
    return false;
  }
  return true;
}

size_t TextBytes(const Replies& r) {
  size_t n = 0;
  for (const std::string& t : r.texts) n += t.size();
  return n;
}

TEST(StandinMemoryTest, AConnectionOutOfMemoryEndsAloneAndTheOthersAreServed) {
  std::string why;
  if (SkipReason(&why)) GTEST_SKIP() << why;
  struct Case {
    std::vector<std::string> exhausting;  // a command that cannot have its memory
    std::vector<std::string> after;       // then served on the other connection
    size_t after_bytes;                   // the text that it prints
  } cases[] = {
      // Nothing of it can be had.
      {{"big", "1073741824", "1073741824"}, {"echo", "still", "here"}, 11},
      // The text can be had, not its reply: what was had is given back, for
      // this one to have most of it.
      {{"big", "200000000", "200000000"}, {"big", "100000000", "100000000"}, 100000000},
      // Out of memory with the stream cache's lock held: the lock and the
      // cache are as usable as before.
      {{"stream", "1073741824"}, {"stream", "1000", "100"}, 1000},
  };
  StandinServer server(kServer, {}, kLimit);
  ASSERT_FALSE(server.address().empty()) << "stand-in server did not start";
  int n = 0;  // the last connection's number
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exhausting[0] + " " + c.exhausting[1]);
    RawConn other(server.address());
    ASSERT_TRUE(other.ok());
    const int other_n = ++n;
    RawConn exhausting(server.address());
    ASSERT_TRUE(exhausting.ok());
    const int exhausting_n = ++n;

    const std::string request =
        RunCommand(c.exhausting[0], {c.exhausting.begin() + 1, c.exhausting.end()});
    // Its connection closes without a reply, and its line names what happened.
    EXPECT_EQ(Describe(exhausting.Call(1, request)), "no verdict");
    EXPECT_EQ(server.NextLine(), "conn " + std::to_string(exhausting_n) +
                                     ": error: out of memory serving &{id:1 size:" +
                                     std::to_string(request.size()) + "}");
    EXPECT_EQ(server.Received(exhausting_n), exhausting.sent());

    const Replies r = other.Call(1, RunCommand(c.after[0], {c.after.begin() + 1, c.after.end()}));
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(TextBytes(r), c.after_bytes);
    ASSERT_TRUE(other.Quit());
    EXPECT_EQ(server.NextLine(), "conn " + std::to_string(other_n) + ": quit");
  }
  // And connections made after them all are served.
  RawConn last(server.address());
  ASSERT_TRUE(last.ok());
  ExpectReplies(last.Call(1, RunCommand("echo", {"last"})), Succeeded("", {"last\n"}));
}

TEST(StandinMemoryTest, AnAnnouncedBodyCostsNothingUntilItArrives) {
  std::string why;
  if (SkipReason(&why)) GTEST_SKIP() << why;
  // Sixteen bodies of the largest size accepted, announced at once, would
  // need twice the limit if the announcement were what they cost.
  constexpr int kAnnouncing = 16;
  constexpr int32_t kAnnounced = 64 << 20;
  constexpr size_t kArrived = 100000;  // of each body, more than one read's worth
  StandinServer server(kServer, {}, kLimit);
  ASSERT_FALSE(server.address().empty()) << "stand-in server did not start";
  std::vector<std::unique_ptr<RawConn>> announcing;
  for (int i = 0; i < kAnnouncing; ++i) {
    announcing.push_back(std::make_unique<RawConn>(server.address()));
    if (!announcing.back()->ok() ||
        !announcing.back()->Send(Header(1, kAnnounced) + std::string(kArrived, 'x'))) {
      FAIL() << "connection " << i + 1 << " not served; the server said "
             << server.NextLine(std::chrono::milliseconds(1000));
    }
  }

  RawConn beside(server.address());
  ASSERT_TRUE(beside.ok());
  ExpectReplies(beside.Call(1, RunCommand("echo", {"served"})), Succeeded("", {"served\n"}));
  ASSERT_TRUE(beside.Quit());
  EXPECT_EQ(server.NextLine(), "conn " + std::to_string(kAnnouncing + 1) + ": quit");

  // Each waited for the rest of its body and kept what had come of it.
  std::vector<std::string> want, got;
  for (int i = 0; i < kAnnouncing; ++i) {
    want.push_back("conn " + std::to_string(i + 1) +
                   ": error: body of &{id:1 size:67108864}: stream ended after " +
                   std::to_string(kArrived) + " of 67108864 bytes");
  }
  announcing.clear();
  for (int i = 0; i < kAnnouncing; ++i) got.push_back(server.NextLine());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (int i = 0; i < kAnnouncing; ++i) {
    EXPECT_EQ(server.Received(i + 1).size(), 12 + 8 + kArrived) << "connection " << i + 1;
  }
}

}  // namespace
