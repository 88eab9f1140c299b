// WriteAll: writes every byte of a buffer to a descriptor, continuing partial
// writes and retrying interrupted ones; for the few places that write plain
// text to standard error or a file and need no error text of their own.
#ifndef TOLVANE_BASE_WRITE_ALL_H_
#define TOLVANE_BASE_WRITE_ALL_H_

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace base {

// True when all of `bytes` was written; false on the first failure (errno
// tells why), with what came before it written.
inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace base

#endif  // TOLVANE_BASE_WRITE_ALL_H_
