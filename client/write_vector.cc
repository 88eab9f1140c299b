#include "client/write_vector.h"

#include <poll.h>

#include <cerrno>
#include <string>

#include "base/system_error.h"

namespace tolvane {
namespace {

// Past the leading pieces that hold nothing, so that a write is never offered
// an empty array, and a write that takes nothing is known to be stalled.
void SkipEmpty(iovec*& iov, int& count) {
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
}

}  // namespace

const WritevFn& SystemWritev() {
  static const WritevFn writev = ::writev;
  return writev;
}

base::Error WriteVector(int fd, std::string_view name, iovec* iov, int count,
                        const WritevFn& writev, int* errno_out) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  size_t done = 0;
  SkipEmpty(iov, count);
  while (count > 0) {
    const ssize_t written = writev(fd, iov, count);
    if (written < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        e = errno;
      }
      if (errno_out != nullptr) *errno_out = e;
      return base::Error::New("write " + std::string(name) + ": " + base::SystemReason(e));
    }
    if (written == 0) {
      // Some file systems take nothing and report no error; asking again
      // would only spin.
      return base::Error::New("write " + std::string(name) + ": wrote " + std::to_string(done) +
                              " bytes, expected " + std::to_string(total));
    }
    auto left = static_cast<size_t>(written);
    done += left;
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
    SkipEmpty(iov, count);
  }
  return {};
}

}  // namespace tolvane
