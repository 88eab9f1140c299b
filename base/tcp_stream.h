// TCP client streams: DialTcp connects to "host:port" and hands out a
// TcpStream, a ByteStream that owns the socket. Every call blocks, with no time-out unless
// TcpOptions ask for one or SetDeadline sets one; a signal neither ends a
// call nor stretches a wait (Interrupt, a cancel or a time-out ends one).
// Error texts name the operation, "tcp" and the address as the caller gave
// it: "read tcp 127.0.0.1:5000: connection reset by peer". An error that
// shows an errno's reason is Error::Kind::kSystem with that errno as its
// code (ECONNRESET here), also where the stream says it without a system call
// (EBADF once closed, EPIPE once interrupted); a time-out and a cancel are
// their own kinds. A clean end of stream is EndOfStream() itself. A stream
// is for one caller at a time, Interrupt aside; nothing is locked.
//
// A stream with neither time-out nor cancel makes plain blocking recv and
// send calls, retried after a signal. Any of them (an io_timeout, a deadline,
// a cancel_fd) makes each call try without waiting (MSG_DONTWAIT) and, when
// that finds no bytes or no room, poll the socket and the cancel descriptor
// for what is left of its time, taken from the clock after each signal. The
// socket itself stays blocking, with no SO_RCVTIMEO or SO_SNDTIMEO.
//
// Every system call and every reading of the clock goes through
// base::system_calls (system_calls.h).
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

// Time-outs and a cancel for a dial and for the stream it makes; a time-out
// of zero (or less) is none.
struct TcpOptions {
  // The longest that all the connect attempts of one dial may take together,
  // every address that the name gives under one deadline. Resolving the name
  // is not bounded (a numeric address needs no resolving).
  std::chrono::milliseconds connect_timeout{0};
  // The longest that any one wait of a Read or Write may last: for bytes from
  // a silent peer, or for room to send when the peer stops reading. A wait
  // that a signal interrupts goes on for what is left of it, never longer.
  std::chrono::milliseconds io_timeout{0};
  // The caller's descriptor (an eventfd, the read end of a pipe) that turns
  // readable, and stays readable, once the caller cancels: every wait of the
  // dial and of the stream ends as soon as it is, with a "cancelled" error
  // (Error::Kind::kCancelled). It is never read or closed here, and must stay
  // open while the dial or the stream may wait on it. -1 is none.
  int cancel_fd = -1;
};

class TcpStream : public ByteStream {
 public:
  // Takes over the connected, blocking socket `fd`; `address` names it in
  // error texts. `io_timeout` bounds each wait (zero or less: no bound), and
  // `cancel_fd`, when 0 or more, ends any wait once readable (TcpOptions).
  TcpStream(int fd, std::string address,
            std::chrono::milliseconds io_timeout = std::chrono::milliseconds{0},
            int cancel_fd = -1);
  ~TcpStream() override;  // closes the socket unless Close already did
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // One recv of at most `len` bytes. Errors: "read tcp ADDRESS: REASON";
  // "read tcp ADDRESS: i/o timeout" (Error::Kind::kTimeout) when no byte came
  // within the io_timeout or before the deadline; "read tcp ADDRESS:
  // cancelled" (kCancelled) when the cancel ended the wait.
  IoResult Read(char* buf, size_t len) override;
  // One send, with MSG_NOSIGNAL: a dead peer gives an error, never SIGPIPE.
  // Errors: "write tcp ADDRESS: REASON", and as for Read "write tcp ADDRESS:
  // i/o timeout" (kTimeout) when no room came in time and "write tcp ADDRESS:
  // cancelled" (kCancelled). Timed or cancellable, a send takes what fits
  // without waiting and returns its count; only a send that finds no room at
  // all waits, so an error never comes with bytes taken.
  IoResult Write(const char* buf, size_t len) override;
  // Write with MSG_MORE as well: the kernel holds the bytes back to leave with
  // the next write's, even with TCP_NODELAY, so that the next write must
  // follow at once.
  IoResult WritePart(const char* buf, size_t len) override;
  // One send with MSG_DONTWAIT: takes what fits now and never waits, whatever
  // the options, the deadline or the cancel. When nothing fits: "write tcp
  // ADDRESS: no room to send without waiting" (kOther); else errors as Write.
  IoResult WriteNow(const char* buf, size_t len) override;
  // Every wait from now on ends by `deadline` too, with the time-out error;
  // each lasts min(io_timeout, what is left until the deadline). Once it has
  // passed, a Read or Write fails with the time-out at once, without a system
  // call, even when bytes or room are there. time_point::max() takes the
  // deadline away. Not to be called during a Read or Write.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) noexcept override;
  // A second cancel descriptor, for the waits of one call (a Conn::With
  // handle's source), ended as the stream's own cancel_fd ends them; -1
  // takes it away. Not to be called during a Read or Write.
  void SetCallCancel(int fd) noexcept { call_cancel_fd_ = fd < 0 ? -1 : fd; }
  // shutdown(SHUT_RDWR) of the socket: a blocked recv wakes to end of stream,
  // a blocked send to "broken pipe" (or to the count of the bytes that it had
  // taken), and so does a Read or Write that polls. Every later Read reports
  // end of stream and every later Write or WriteNow "write tcp ADDRESS: broken
  // pipe" without a system call, so that bytes that came before the shutdown
  // are not handed out after it. The descriptor stays open until Close.
  // Async-signal-safe; keeps errno; after Close does nothing.
  void Interrupt() noexcept override;
  // Closes the socket; no error on success, else "close tcp ADDRESS: REASON".
  // Later reads, writes and closes fail with errors of the same form and
  // never touch the descriptor, which the system may have given to another
  // file by then.
  Error Close() override;

  int fd() const { return fd_; }
  const std::string& address() const { return address_; }

 private:
  using Clock = std::chrono::steady_clock;

  IoResult Send(const char* buf, size_t len, int flags);
  // Whether Read and Write try without waiting and poll: any time-out or a cancel.
  bool Timed() const {
    return io_timeout_.count() > 0 || cancel_fd_ >= 0 || call_cancel_fd_ >= 0 ||
           deadline_ != Clock::time_point::max();
  }
  // The error that ends a timed call before it starts: the deadline has
  // passed, or a wait has seen the cancel. None otherwise.
  Error Refusal(std::string_view op) const;
  // Waits for `events` on the socket until *end, which the call's first wait
  // sets to min(io_timeout from now, the deadline), or the cancel. No error
  // once the socket has something to say; else the time-out, the cancel, or
  // why poll failed.
  Error Await(std::string_view op, short events, Clock::time_point* end);

  int fd_;
  std::chrono::milliseconds io_timeout_;  // zero: no bound on a wait
  int cancel_fd_;                         // -1: none
  int call_cancel_fd_ = -1;               // SetCallCancel's; -1: none
  Clock::time_point deadline_ = Clock::time_point::max();
  bool cancelled_ = false;                // a wait saw the cancel: later calls fail at once
  std::atomic<bool> interrupted_{false};  // set by Interrupt, before its shutdown
  std::string address_;
};

// `address` taken apart as DialTcp does before it looks anything up: the
// host, without brackets and perhaps empty, as a view into `address`, and the
// port's value. Errors: the dial's texts for a malformed address (below),
// from "dial tcp: missing address" to "dial tcp ADDRESS: invalid port", all
// Error::Kind::kInvalidArgument.
struct TcpAddress {
  std::string_view host;
  unsigned port = 0;
};
Result<TcpAddress> ParseTcpAddress(std::string_view address);

// Connects to `address`, "host:port" or "[ipv6]:port"; an empty host means
// this machine. The host is resolved with getaddrinfo and each of its
// addresses is tried in turn; the socket gets TCP_NODELAY, since a request
// must not wait for the peer's delayed acknowledgement (its header, written
// with WritePart, leaves with its body). Errors, with ADDRESS as given, and
// their Error::Kind:
//   "dial tcp: missing address"                 (kInvalidArgument, as the next two)
//   "dial tcp ADDRESS: missing port in address" (also "missing ']' in address",
//       "too many colons in address", "unexpected '[' in address", ...)
//   "dial tcp ADDRESS: invalid port"            (not a decimal number 0..65535;
//                                                  leading zeros are allowed)
//   "dial tcp ADDRESS: lookup HOST: REASON"     (kLookup, code() getaddrinfo's
//                                                  EAI_ value; for EAI_SYSTEM,
//                                                  kSystem with its errno)
//   "dial tcp ADDRESS: socket: REASON"          (no usable socket, such as "too
//                                                  many open files"; kSystem,
//                                                  code() the errno, as the next)
//   "dial tcp ADDRESS: connect: REASON"         (also a failed fcntl or
//                                                  getsockopt of the connect)
//   "dial tcp ADDRESS: i/o timeout"             (the connect_timeout ran out;
//                                                  Error::Kind::kTimeout)
//   "dial tcp ADDRESS: cancelled"               (the cancel_fd was readable
//                                                  before or during a connect;
//                                                  Error::Kind::kCancelled)
// where a dial that tries several addresses reports the first one's failure,
// unless the connect_timeout ran out or the cancel came, which end the dial
// with their own errors. On success returns the connected stream, the
// caller's to own, with the io_timeout and cancel_fd of `options`, and no
// error; on failure no stream and one of those errors.
//
// Without a connect_timeout or a cancel_fd the socket is connected with a
// plain blocking connect; one that a signal interrupts goes on in the kernel,
// and the dial waits for its end. With either, the socket connects without
// blocking and the dial polls it (and the cancel_fd) for the rest of the
// deadline, then makes it blocking again. The cancel_fd is looked at before
// the lookup and before each connect, so a dial cancelled already connects
// nowhere; the lookup itself cannot be cancelled, and a cancel during it ends
// the dial only once it is done. The io_timeout does not bound the connect.
Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                           const TcpOptions& options = {});

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_TCP_STREAM_H_
