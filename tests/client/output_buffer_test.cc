// OutputBuffer: appending keeps the bytes in order, or reports that memory ran
// out and changes nothing, and WriteTo delivers every byte through partial
// writes, many chunks and a non-blocking descriptor.
#include "tolvane/output_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/failing_new.h"

namespace tolvane {
namespace {

std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(OutputBufferTest, AppendKeepsOrderAndSize) {
  OutputBuffer out;
  std::string want;
  for (size_t i = 0; i < 3000; ++i) {
    // Small, empty and large pieces.
    const std::string piece = Pattern(i % 7 == 0 ? 70000 + i : i % 100, i);
    want += piece;
    ASSERT_FALSE(out.Append(piece));
  }
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out.ToString() == want);
  std::string joined;
  for (const std::string& c : out.chunks()) {
    EXPECT_FALSE(c.empty());
    joined += c;
  }
  EXPECT_TRUE(joined == want);
}

TEST(OutputBufferTest, MovedFromBufferIsEmpty) {
  OutputBuffer a;
  ASSERT_FALSE(a.Append("hello"));
  OutputBuffer b(std::move(a));
  EXPECT_EQ(b.ToString(), "hello");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state after a move is the point
  ASSERT_FALSE(a.Append("xy"));
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.ToString(), "xy");
  OutputBuffer c;
  c = std::move(b);
  EXPECT_EQ(c.ToString(), "hello");
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.chunks().empty());
}

TEST(OutputBufferTest, EmptyBufferWritesNothing) {
  OutputBuffer out;
  EXPECT_FALSE(out.Append(""));
  EXPECT_FALSE(out.Append(std::string_view()));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(out.WriteTo(-1, "stdout"));  // never touches the descriptor
}

TEST(OutputBufferTest, AppendWithoutMemoryReportsItAndKeepsTheBuffer) {
  const std::string first(4000, 'f');  // fills the first chunk to the last byte
  const std::string full(64 * 1024, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string piece;
    size_t fail_from;  // allocations of this size and larger fail
    size_t reported;
  } cases[] = {
      {"a new chunk", {first}, "x", 64 * 1024, 64 * 1024},
      {"a piece larger than a chunk", {}, std::string(100000, 'l'), 100000, 100000},
      {"room in the chunk list",
       {first, full, full, full},
       "x",
       8 * sizeof(std::string),
       8 * sizeof(std::string)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputBuffer out;
    std::string want;
    for (const std::string& b : c.before) {
      ASSERT_FALSE(out.Append(b));
      want += b;
    }
    tolvane::Error err;
    {
      testing_support::FailingNew fail(c.fail_from);
      err = out.Append(c.piece);
    }
    EXPECT_EQ(err.text(), "out of memory for " + std::to_string(c.reported) + " bytes");
    EXPECT_EQ(out.size(), want.size());
    EXPECT_TRUE(out.ToString() == want);
    // Memory again, and the piece goes in after what was there.
    EXPECT_FALSE(out.Append(c.piece));
    EXPECT_TRUE(out.ToString() == want + c.piece);
  }
}

// Reads everything from `fd` slowly, in small reads, until end of stream.
std::string SlowDrain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(OutputBufferTest, WritesManyChunksThroughANonBlockingPipe) {
  OutputBuffer out;
  std::string want;
  // More large chunks than one writev call takes, and small pieces between them.
  for (size_t i = 0; i < 1100; ++i) {
    const std::string big = Pattern(64 * 1024, i);
    want += big;
    ASSERT_FALSE(out.Append(big));
    const std::string small = Pattern(i % 13, i);
    want += small;
    ASSERT_FALSE(out.Append(small));
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  std::string got;
  std::thread reader([&] { got = SlowDrain(p[0]); });
  const tolvane::Error err = out.WriteTo(p[1], "stdout");
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(OutputBufferTest, WriteFailuresNameTheTargetAndReason) {
  OutputBuffer out;
  ASSERT_FALSE(out.Append("text"));

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int errnum = 0;
  tolvane::Error err = out.WriteTo(full, "stdout", &errnum);
  ::close(full);
  EXPECT_EQ(err.text(), "write stdout: no space left on device");
  EXPECT_EQ(errnum, ENOSPC);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  err = out.WriteTo(p[1], "stdout", &errnum);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
  EXPECT_EQ(err.text(), "write stdout: broken pipe");
  EXPECT_EQ(errnum, EPIPE);
}

}  // namespace
}  // namespace tolvane
