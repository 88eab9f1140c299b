#include "base/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "tests/support/log_capture.h"

namespace base {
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
  ASSERT_EQ(raw.size(), 4 * 20 + std::string("plain\nalready ends\n\ninner\nbreak\n").size()) << raw;
  const auto lines = log.Lines();
  const std::vector<std::string> want = {"plain", "already ends", "", "inner",
                                         "<no time prefix> break"};
  EXPECT_EQ(lines, want);
}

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
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  const std::string line = log.Raw();
  ASSERT_GE(line.size(), 20u);
  const std::string got = line.substr(0, 20);
  const time_t shift = 14 * 3600;
  EXPECT_TRUE(got == Prefix(before + shift) || got == Prefix(after + shift))
      << got << " vs " << Prefix(before + shift);
}

}  // namespace
}  // namespace base
