// WriteAll: writes every byte of a buffer to a descriptor, continuing partial
// writes, retrying interrupted ones and waiting out a full non-blocking one;
// for the few places that write plain text to standard error or a file and
// need no error text of their own.
#ifndef TOLVANE_BASE_WRITE_ALL_H_
#define TOLVANE_BASE_WRITE_ALL_H_

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tolvane::base {

// True when all of `bytes` was written; false on the first failure (errno
// tells why), with what came before it written. A descriptor in non-blocking
// mode that cannot take more yet (a pipe whose reader is slow, which the
// process may share with others that set the mode) is waited for with poll,
// for as long as it takes, as a blocking write would wait. A write that
// takes nothing without an error counts as a failure.
inline bool WriteAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Readiness, an error or a hang-up: the next write tells which.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
  }
  return true;
}

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_WRITE_ALL_H_
