// LogCapture: while alive, tolvane::Log writes to a temporary file instead of
// standard error. Lines() hands back what was logged, one entry per line, with
// the date and time prefix checked and cut off. Header-only; one thread.
#ifndef TOLVANE_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TOLVANE_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/logger.h"

namespace testing_support {

// Whether `line` starts with "YYYY/MM/DD HH:MM:SS ".
inline bool HasTimePrefix(std::string_view line) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    if (file_ != nullptr) previous_fd_ = tolvane::SetLogFd(fileno(file_));
  }
  ~LogCapture() {
    if (file_ == nullptr) return;
    tolvane::SetLogFd(previous_fd_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, byte for byte.
  std::string Raw() const {
    std::string all;
    if (file_ == nullptr) return all;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return all;
  }

  // The lines logged so far without their time prefix. A line without a
  // well-formed prefix, or a last line without its line break, is returned
  // whole and marked, so that comparing it with the expected text fails.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = Raw();
    size_t from = 0;
    while (from < all.size()) {
      size_t end = all.find('\n', from);
      const bool broken = end == std::string::npos;
      if (broken) end = all.size();
      std::string line = all.substr(from, end - from);
      if (broken) {
        line = "<no line break> " + line;
      } else if (!HasTimePrefix(line)) {
        line = "<no time prefix> " + line;
      } else {
        line.erase(0, 20);
      }
      lines.push_back(std::move(line));
      from = end + 1;
    }
    return lines;
  }

 private:
  std::FILE* file_;
  int previous_fd_ = STDERR_FILENO;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_LOG_CAPTURE_H_
