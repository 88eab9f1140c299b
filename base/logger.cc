#include "base/logger.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/sigpipe.h"
#include "base/write_all.h"

namespace base {
namespace {

std::atomic<int> log_fd{STDERR_FILENO};

// "2006/01/02 15:04:05 " in local time.
std::string TimePrefix() {
  const time_t now = time(nullptr);
  struct tm tm {};
  char buf[80];  // room for any int the fields could hold
  if (localtime_r(&now, &tm) == nullptr) return "0000/00/00 00:00:00 ";
  snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace

void Log(std::string_view text) {
  std::string line = TimePrefix();
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  // One write normally carries the whole line; a short one (a full pipe, a
  // signal) is continued so the line is never cut off. SIGPIPE is held off:
  // a standard error whose reader has gone loses the line but must not end
  // the process in the middle of an exchange, before the connection is closed.
  SigpipeHeld hold;
  (void)WriteAll(log_fd.load(std::memory_order_relaxed), line);  // nowhere left to report it
}

int SetLogFd(int fd) { return log_fd.exchange(fd); }

}  // namespace base
