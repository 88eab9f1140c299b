// TCP client streams: DialTcp connects to "host:port" and hands out a
// ByteStream that owns the socket. Every call blocks, with no time-out unless
// TcpOptions ask for one; a system call interrupted by a signal is retried
// (Interrupt, not a signal, ends a blocked call). Error texts name the
// operation, "tcp" and the address as the caller gave it: "read tcp
// 127.0.0.1:5000: connection reset by peer". A clean end of stream is
// EndOfStream() itself. A stream is for one caller at a time, Interrupt
// aside; nothing is locked.
#ifndef TOLVANE_BASE_TCP_STREAM_H_
#define TOLVANE_BASE_TCP_STREAM_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane/byte_stream.h"
#include "tolvane/error.h"

namespace tolvane::base {

// Time-outs of a dial and of the stream it makes; zero (or less) is none.
struct TcpOptions {
  // The longest that all the connect attempts of one dial may take together,
  // every address that the name gives under one deadline. Resolving the name
  // is not bounded (a numeric address needs no resolving).
  std::chrono::milliseconds connect_timeout{0};
  // The longest that any one wait of a Read or Write may last: for bytes from
  // a silent peer, or for room to send when the peer stops reading. A wait
  // that a signal interrupts starts again with the whole time.
  std::chrono::milliseconds io_timeout{0};
};

class TcpStream : public ByteStream {
 public:
  // Takes over the connected socket `fd`; `address` names it in error texts.
  // `io_timeout` says that SO_RCVTIMEO and SO_SNDTIMEO of `fd` are set (zero:
  // they are not): a recv or send that then fails with EAGAIN is a time-out.
  TcpStream(int fd, std::string address,
            std::chrono::milliseconds io_timeout = std::chrono::milliseconds{0});
  ~TcpStream() override;  // closes the socket unless Close already did
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // One recv of at most `len` bytes. Errors: "read tcp ADDRESS: REASON", and
  // with an io_timeout "read tcp ADDRESS: i/o timeout" (Error::Kind::kTimeout)
  // when no byte came in time.
  IoResult Read(char* buf, size_t len) override;
  // One send, with MSG_NOSIGNAL: a dead peer gives an error, never SIGPIPE.
  // Errors: "write tcp ADDRESS: REASON", and with an io_timeout "write tcp
  // ADDRESS: i/o timeout" (kTimeout) when no room came in time; a send that
  // ran out of time after taking some bytes returns their count, and the next
  // one reports the time-out.
  IoResult Write(const char* buf, size_t len) override;
  // Write with MSG_MORE as well: the kernel holds the bytes back to leave with
  // the next write's, even with TCP_NODELAY, so that the next write must
  // follow at once.
  IoResult WritePart(const char* buf, size_t len) override;
  // shutdown(SHUT_RDWR) of the socket: a blocked recv wakes to end of stream,
  // a blocked send to "broken pipe" (or to the count of the bytes that it had
  // taken). Every later Read reports end of stream and every later Write
  // "write tcp ADDRESS: broken pipe" without a system call, so that bytes that
  // came before the shutdown are not handed out after it. The descriptor stays
  // open until Close. Async-signal-safe; keeps errno; after Close does nothing.
  void Interrupt() noexcept override;
  // Closes the socket; no error on success, else "close tcp ADDRESS: REASON".
  // Later reads, writes and closes fail with errors of the same form and
  // never touch the descriptor, which the system may have given to another
  // file by then.
  Error Close() override;

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 private:
  IoResult Send(const char* buf, size_t len, int flags);

  int fd_;
  bool timed_;  // SO_RCVTIMEO and SO_SNDTIMEO are set: EAGAIN is a time-out
  std::atomic<bool> interrupted_{false};  // set by Interrupt, before its shutdown
  std::string address_;
};

// Connects to `address`, "host:port" or "[ipv6]:port"; an empty host means
// this machine. The host is resolved with getaddrinfo and each of its
// addresses is tried in turn; the socket gets TCP_NODELAY, since a request
// must not wait for the peer's delayed acknowledgement (its header, written
// with WritePart, leaves with its body). Errors, with ADDRESS as given:
//   "dial tcp: missing address"
//   "dial tcp ADDRESS: missing port in address" (also "missing ']' in address",
//       "too many colons in address", "unexpected '[' in address", ...)
//   "dial tcp ADDRESS: invalid port"            (not a decimal number 0..65535;
//                                                  leading zeros are allowed)
//   "dial tcp ADDRESS: lookup HOST: REASON"
//   "dial tcp ADDRESS: socket: REASON"          (no usable socket, such as "too
//                                                  many open files")
//   "dial tcp ADDRESS: connect: REASON"
//   "dial tcp ADDRESS: i/o timeout"             (the connect_timeout ran out;
//                                                  Error::Kind::kTimeout)
//   "dial tcp ADDRESS: setsockopt: REASON"      (the io_timeout could not be set)
// where a dial that tries several addresses reports the first one's failure,
// unless the connect_timeout ran out, which ends the dial with its own error.
// On success returns the connected stream, the caller's to own, and no error;
// on failure no stream and one of those errors.
//
// Without time-outs the socket is connected with a plain blocking connect. A
// connect_timeout connects without blocking and polls for the rest of the
// deadline, then makes the socket blocking again; an io_timeout sets
// SO_RCVTIMEO and SO_SNDTIMEO once connected, so it does not bound the connect.
Result<std::unique_ptr<ByteStream>> DialTcp(std::string_view address,
                                            const TcpOptions& options = {});

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_TCP_STREAM_H_
