#include "tolvane/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/failing_new.h"
#include "tests/support/log_capture.h"

namespace tolvane::base {
namespace {

using testing_support::LogCapture;

TEST(LoggerTest, OneLinePerCallWithPrefixAndLineBreak) {
  LogCapture log;
  Log("plain");
  Log("already ends\n");
  Log("");
  Log("inner\nbreak");
  const std::string raw = log.Raw();
  // Prefix, text, exactly one line break; a text's inner breaks are its own.
  ASSERT_EQ(raw.size(), 4 * 20 + std::string("plain\nalready ends\n\ninner\nbreak\n").size())
      << raw;
  const auto lines = log.Lines();
  const std::vector<std::string> want = {"plain", "already ends", "", "inner",
                                         "<no time prefix> break"};
  EXPECT_EQ(lines, want);
}

TEST(LoggerTest, NonBlockingPipeWithALateReaderGetsEveryByte) {
  // Standard error may be a pipe that another process has put in
  // non-blocking mode; a reader that falls behind must cost time, not lines.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
  (void)::fcntl(p[1], F_SETPIPE_SZ, 4096);  // the smaller the pipe, the sooner it is full
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
  });
  const std::string big(256 * 1024, 'x');  // more than any pipe holds unread
  const int previous = SetLogFd(p[1]);
  Log(big);
  Log("final error line");
  SetLogFd(previous);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  ASSERT_EQ(got.size(), 20 + big.size() + 1 + 20 + 17);
  EXPECT_TRUE(testing_support::HasTimePrefix(got));
  EXPECT_EQ(got.substr(20, big.size() + 1), big + "\n");
  EXPECT_TRUE(testing_support::HasTimePrefix(got.substr(20 + big.size() + 1)));
  EXPECT_EQ(got.substr(got.size() - 17), "final error line\n");
}

// Log runs from destructors and error paths: it must not throw.
static_assert(noexcept(Log(std::string_view())));

std::string Prefix(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[80];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(LoggerTest, PrefixIsLocalTime) {
  // A zone fourteen hours east of UTC, so that local time differs from UTC
  // in its date or hour whenever the test runs.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XYZ-14", 1);
  tzset();
  LogCapture log;
  const time_t before = time(nullptr);
  Log("x");
  const time_t after = time(nullptr);
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  const std::string line = log.Raw();
  ASSERT_GE(line.size(), 20u);
  const std::string got = line.substr(0, 20);
  const time_t shift = 14 * 3600;
  EXPECT_TRUE(got == Prefix(before + shift) || got == Prefix(after + shift))
      << got << " vs " << Prefix(before + shift);
}

TEST(LoggerTest, WithoutMemoryALineStillGoesOutInOneWrite) {
  // Each write is one packet, so the reader sees how many writes made the
  // line. Lines up to 1 KiB need no memory; a longer one then goes in pieces.
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, s), 0);
  const std::string longest(1024 - 20 - 1, 'x');  // with prefix and line break, 1 KiB
  const std::string longer(1024, 'y');
  const int previous = SetLogFd(s[1]);
  Log("");  // the time zone is read on first use, with memory
  {
    const testing_support::FailingNew none(0);
    Log("out of memory");
    Log(longest);
    Log(longer);
  }
  SetLogFd(previous);
  ::close(s[1]);
  std::vector<std::string> writes;
  char buf[4096];
  for (ssize_t n; (n = ::read(s[0], buf, sizeof buf)) > 0;) writes.emplace_back(buf, n);
  ::close(s[0]);
  ASSERT_EQ(writes.size(), 1u + 1u + 1u + 3u);
  EXPECT_EQ(writes[0].size(), 21u);
  EXPECT_TRUE(testing_support::HasTimePrefix(writes[1]));
  EXPECT_EQ(writes[1].substr(20), "out of memory\n");
  EXPECT_EQ(writes[2].size(), 1024u);
  EXPECT_EQ(writes[2].substr(20), longest + "\n");
  EXPECT_EQ(writes[4], longer);
  EXPECT_EQ(writes[5], "\n");
}

}  // namespace
}  // namespace tolvane::base
