// Writing every byte to a descriptor: the one loop that continues partial
// writes, retries interrupted ones, waits out a full non-blocking descriptor
// and gives up on a write that takes nothing. WriteEvery runs it over an
// array of pieces through any writev-like call (the client names what went
// wrong on top of it); WriteAll is it for one buffer, for the places that
// write plain text to standard error or a file. Neither allocates or throws.
#ifndef TOLVANE_BASE_WRITE_ALL_H_
#define TOLVANE_BASE_WRITE_ALL_H_

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tolvane::base {

// How a WriteEvery ended: `done` of `total` bytes went out; `errnum` is 0
// when all of them did, else the errno of the write that failed, or 0 with
// `stalled` set when a write took nothing without an error (some file
// systems do that; asking again would only spin).
struct WriteOutcome {
  size_t done = 0;
  size_t total = 0;
  int errnum = 0;
  bool stalled = false;
  bool ok() const { return errnum == 0 && !stalled; }
};

// Writes every byte of iov[0, count) to `fd` through `writev` (writev's
// contract: the bytes taken, possibly fewer than offered, or -1 with errno
// set), in order; `count` is at most IOV_MAX, and the array is the caller's,
// changed as bytes go out. A write interrupted by a signal (EINTR) is
// retried; on EAGAIN the loop waits with poll, without a time-out, until the
// descriptor takes more, as a blocking write would wait.
template <typename Writev>
WriteOutcome WriteEvery(int fd, iovec* iov, int count, Writev&& writev) {
  WriteOutcome out;
  for (int i = 0; i < count; ++i) out.total += iov[i].iov_len;
  // Past the leading pieces that hold nothing, so that a write is never
  // offered an empty array, and a write that takes nothing is known to be stalled.
  const auto skip_empty = [&] {
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
  };
  skip_empty();
  while (count > 0) {
    const ssize_t written = writev(fd, iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Readiness, an error or a hang-up: the next write tells which.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      out.errnum = errno;
      return out;
    }
    if (written == 0) {
      out.stalled = true;
      return out;
    }
    auto left = static_cast<size_t>(written);
    out.done += left;
    while (left > 0 && count > 0) {
      if (left < iov->iov_len) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
        break;
      }
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    skip_empty();
  }
  return out;
}

// True when all of `bytes` was written; false on the first failure (errno
// tells why, 0 for a write that took nothing), with what came before it
// written.
inline bool WriteAll(int fd, std::string_view bytes) noexcept {
  iovec one{const_cast<char*>(bytes.data()), bytes.size()};
  const WriteOutcome out = WriteEvery(fd, &one, 1, ::writev);
  if (out.stalled) errno = 0;
  return out.ok();
}

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_WRITE_ALL_H_
