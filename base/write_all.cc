#include "base/write_all.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "base/system_calls.h"
#include "base/system_error.h"

namespace tolvane::base {
namespace {

// How a WriteEvery ended: `done` of `total` bytes went out; `errnum` is 0
// when all of them did, else the errno of the write that failed, or 0 with
// `stalled` set when a write took nothing without an error (some file
// systems do that).
struct WriteOutcome {
  size_t done = 0;
  size_t total = 0;
  int errnum = 0;
  bool stalled = false;
  bool ok() const { return errnum == 0 && !stalled; }
};

// The loop: every byte of iov[0, count) through out.Writev, in order.
WriteOutcome WriteEvery(OutputFd& out, iovec* iov, int count) {
  WriteOutcome outcome;
  for (int i = 0; i < count; ++i) outcome.total += iov[i].iov_len;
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
    const ssize_t written = out.Writev(iov, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Readiness, an error or a hang-up: the next write tells which.
        pollfd p{out.fd(), POLLOUT, 0};
        if (system_calls.poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      outcome.errnum = errno;
      return outcome;
    }
    if (written == 0) {
      outcome.stalled = true;
      return outcome;
    }
    auto left = static_cast<size_t>(written);
    outcome.done += left;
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
  return outcome;
}

// Pieces handed to one write by WriteChunks: 4 MiB of full 64 KiB chunks per
// call is plenty, and a small array costs the stack of a short-lived process
// no extra pages.
constexpr int kWriteBatch = 64;
static_assert(kWriteBatch <= IOV_MAX);

}  // namespace

ssize_t OutputFd::Writev(const iovec* iov, int count) {
  return system_calls.writev(fd_, iov, count);
}

Error ShortWrite(size_t done, size_t expected) {
  return Error::New("wrote " + std::to_string(done) + " bytes, expected " +
                    std::to_string(expected));
}

Error WriteVector(OutputFd& out, std::string_view name, iovec* iov, int count, int* errno_out) {
  const WriteOutcome outcome = WriteEvery(out, iov, count);
  if (outcome.ok()) return {};
  std::string context = "write " + std::string(name);
  if (outcome.stalled) return Error::Wrap(context, ShortWrite(outcome.done, outcome.total));
  if (errno_out != nullptr) *errno_out = outcome.errnum;
  return SystemError(std::move(context), outcome.errnum);
}

Error WriteChunks(OutputFd& out, std::string_view name, std::span<const std::string> chunks,
                  std::string_view tail, int* errno_out) {
  size_t next = 0;  // first chunk not yet offered
  bool tail_left = !tail.empty();
  while (next < chunks.size() || tail_left) {
    iovec iov[kWriteBatch];
    int n = 0;
    for (; next < chunks.size() && n < kWriteBatch; ++next, ++n) {
      iov[n].iov_base = const_cast<char*>(chunks[next].data());
      iov[n].iov_len = chunks[next].size();
    }
    if (tail_left && n < kWriteBatch) {
      iov[n].iov_base = const_cast<char*>(tail.data());
      iov[n].iov_len = tail.size();
      ++n;
      tail_left = false;
    }
    if (Error err = WriteVector(out, name, iov, n, errno_out)) return err;
  }
  return {};
}

bool WriteAll(int fd, std::string_view bytes) noexcept {
  OutputFd out(fd);
  iovec one{const_cast<char*>(bytes.data()), bytes.size()};
  const WriteOutcome outcome = WriteEvery(out, &one, 1);
  if (outcome.stalled) errno = 0;
  return outcome.ok();
}

}  // namespace tolvane::base
