// Writing every byte to a descriptor: the one loop under every write of text
// in this code base. It continues partial writes, retries interrupted ones,
// waits out a full non-blocking descriptor and gives up on a write that takes
// nothing. WriteVector and WriteChunks run it over pieces of text and name
// what went wrong, as OutputBuffer::WriteTo (tolvane/output_buffer.h) states
// it: that header holds the contract of every write here, its error texts,
// the wait on a full descriptor and SIGPIPE. WriteAll is the loop for one
// buffer, for the places that write plain text to standard error or a file.
// The loop allocates nothing; only making an error's text does (and may throw
// std::bad_alloc), and WriteAll, which makes none, never throws.
#ifndef TOLVANE_BASE_WRITE_ALL_H_
#define TOLVANE_BASE_WRITE_ALL_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "tolvane/error.h"

namespace tolvane::base {

// A descriptor that text is written to, by the caller's, who keeps it open.
// Writev is ::writev on it; a test derives its own to see what each write is
// offered, or to make writes fail, take nothing or come up short.
class OutputFd {
 public:
  explicit OutputFd(int fd) noexcept : fd_(fd) {}
  virtual ~OutputFd() = default;
  OutputFd(const OutputFd&) = delete;
  OutputFd& operator=(const OutputFd&) = delete;

  // Where the loop waits (poll) when a write reports EAGAIN.
  int fd() const noexcept { return fd_; }

  // One write of iov[0, count), 0 < count <= IOV_MAX, with writev's contract:
  // the number of bytes taken, possibly fewer than offered, or -1 with errno set.
  virtual ssize_t Writev(const iovec* iov, int count);

 private:
  const int fd_;
};

// The error of a write that took nothing, without a reason, once `done` of
// the `expected` bytes had gone out: "wrote K bytes, expected N". Asking
// again would only spin.
Error ShortWrite(size_t done, size_t expected);

// Writes every byte of iov[0, count) to `out`, in order; `count` is at most
// IOV_MAX, and the array is the caller's, changed as bytes go out. `name`
// names the target in the error, and *errno_out (when given) takes the errno
// behind a refusal, which is also the error's code() (Error::Kind::kSystem):
// OutputBuffer::WriteTo's contract.
Error WriteVector(OutputFd& out, std::string_view name, iovec* iov, int count,
                  int* errno_out = nullptr);

// Writes every byte of `chunks` and then of `tail` to `out`, in order, many
// pieces per write, as WriteVector does: OutputBuffer::WriteTo's contract.
// Nothing is written, and `out` never touched, when all of them are empty.
Error WriteChunks(OutputFd& out, std::string_view name, std::span<const std::string> chunks,
                  std::string_view tail = {}, int* errno_out = nullptr);

// Writes all of `bytes` to `fd` through the same loop. True when all of it
// was written; false on the first failure (errno tells why, 0 for a write
// that took nothing), with what came before it written.
bool WriteAll(int fd, std::string_view bytes) noexcept;

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_WRITE_ALL_H_
