// TCP client streams: DialTcp connects to "host:port" and hands out a
// ByteStream that owns the socket. Every call blocks, with no time-out; an
// interrupted system call is retried. Error texts name the operation, "tcp"
// and the address as the caller gave it: "read tcp 127.0.0.1:5000: connection
// reset by peer". A clean end of stream is EndOfStream() itself. A stream is
// for one caller at a time; nothing is locked.
#ifndef TOLVANE_BASE_TCP_STREAM_H_
#define TOLVANE_BASE_TCP_STREAM_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane/byte_stream.h"
#include "tolvane/error.h"

namespace tolvane::base {

class TcpStream : public ByteStream {
 public:
  // Takes over the connected socket `fd`; `address` names it in error texts.
  TcpStream(int fd, std::string address);
  ~TcpStream() override;  // closes the socket unless Close already did
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // One recv of at most `len` bytes. Errors: "read tcp ADDRESS: REASON".
  IoResult Read(char* buf, size_t len) override;
  // One send, with MSG_NOSIGNAL: a dead peer gives an error, never SIGPIPE.
  // Errors: "write tcp ADDRESS: REASON".
  IoResult Write(const char* buf, size_t len) override;
  // Closes the socket; no error on success, else "close tcp ADDRESS: REASON".
  // Later reads, writes and closes fail with errors of the same form and
  // never touch the descriptor, which the system may have given to another
  // file by then.
  Error Close() override;

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

// Connects to `address`, "host:port" or "[ipv6]:port"; an empty host means
// this machine. The host is resolved with getaddrinfo and each of its
// addresses is tried in turn; the socket gets TCP_NODELAY, since a request
// leaves as a header write and a body write and must not wait for the peer's
// delayed acknowledgement. Errors, with ADDRESS as given:
//   "dial tcp: missing address"
//   "dial tcp ADDRESS: missing port in address" (also "missing ']' in address",
//       "too many colons in address", "unexpected '[' in address", ...)
//   "dial tcp ADDRESS: invalid port"            (not a decimal number 0..65535;
//                                                  leading zeros are allowed)
//   "dial tcp ADDRESS: lookup HOST: REASON"
//   "dial tcp ADDRESS: socket: REASON"          (no usable socket, such as "too
//                                                  many open files")
//   "dial tcp ADDRESS: connect: REASON"
// where a dial that tries several addresses reports the first one's failure.
// On success returns the connected stream, the caller's to own, and no error;
// on failure no stream and one of those errors.
Result<std::unique_ptr<ByteStream>> DialTcp(std::string_view address);

// Time-outs for DialTcp (0: none).
struct TcpOptions {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds io_timeout{0};
};
Result<std::unique_ptr<ByteStream>> DialTcp(std::string_view address, const TcpOptions& options);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_TCP_STREAM_H_
