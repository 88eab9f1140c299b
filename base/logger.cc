#include "tolvane/logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "base/sigpipe.h"
#include "base/write_all.h"

namespace tolvane {
namespace {

std::atomic<int> log_fd{STDERR_FILENO};

// The longest line made without allocating; a longer one is one string.
constexpr size_t kLocalLine = 1024;

// "2026/12/20 14:03:07 " in local time, written into `buf`.
std::string_view TimePrefix(char (&buf)[80]) noexcept {
  const time_t now = time(nullptr);
  struct tm tm {};
  if (localtime_r(&now, &tm) == nullptr) return "0000/00/00 00:00:00 ";
  // 80 bytes hold any int the fields could hold.
  const int n = snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0) return "0000/00/00 00:00:00 ";
  return std::string_view(buf, static_cast<size_t>(n));
}

}  // namespace

void Log(std::string_view text) noexcept {
  char stamp[80];
  const std::string_view prefix = TimePrefix(stamp);
  const bool add_break = text.empty() || text.back() != '\n';
  const size_t size = prefix.size() + text.size() + (add_break ? 1 : 0);
  const int fd = log_fd.load(std::memory_order_relaxed);
  // One write normally carries the whole line; a short one (a full pipe, a
  // signal) is continued so the line is never cut off. SIGPIPE is held off:
  // a standard error whose reader has gone loses the line but must not end
  // the process in the middle of an exchange, before the connection is closed.
  // Failures are not reported: there is nowhere left to report them.
  base::SigpipeHeld hold;
  // A line of common length is put together on the stack: the last line of a
  // program whose memory has run out still goes out whole.
  char local[kLocalLine];
  if (size <= sizeof local) {
    std::memcpy(local, prefix.data(), prefix.size());
    if (!text.empty()) std::memcpy(local + prefix.size(), text.data(), text.size());
    if (add_break) local[size - 1] = '\n';
    (void)base::WriteAll(fd, std::string_view(local, size));
    return;
  }
  try {
    std::string line;
    line.reserve(size);
    line.append(prefix).append(text);
    if (add_break) line.push_back('\n');
    (void)base::WriteAll(fd, line);
    return;
  } catch (const std::exception&) {
    // No memory for the line: it goes out in pieces, from where it already is.
  }
  if (base::WriteAll(fd, prefix) && base::WriteAll(fd, text) && add_break) {
    (void)base::WriteAll(fd, "\n");
  }
}

int SetLogFd(int fd) { return log_fd.exchange(fd); }

}  // namespace tolvane
