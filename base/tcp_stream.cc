#include "base/tcp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/deadline.h"
#include "base/system_calls.h"
#include "base/system_error.h"
#include "base/wait.h"

namespace tolvane::base {
namespace {

Error StreamError(std::string_view op, const std::string& address, int errnum) {
  std::string context(op);
  context.append(" tcp ").append(address);
  return SystemError(std::move(context), errnum);
}

// "dial tcp ADDRESS: WHAT".
std::string DialText(std::string_view address, std::string_view what) {
  std::string text = "dial tcp ";
  text.append(address).append(": ").append(what);
  return text;
}

Error DialError(std::string_view address, std::string_view what,
                Error::Kind kind = Error::Kind::kOther, int32_t code = 0) {
  return Error::New(DialText(address, what), kind, code);
}

Error TimeoutError(std::string_view op, const std::string& address) {
  std::string text(op);
  text.append(" tcp ").append(address).append(": i/o timeout");
  return Error::New(std::move(text), Error::Kind::kTimeout);
}

Error CancelledError(std::string_view op, const std::string& address) {
  std::string text(op);
  text.append(" tcp ").append(address).append(": cancelled");
  return Error::New(std::move(text), Error::Kind::kCancelled);
}

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port" and "[host]:port"; on failure returns the reason.
Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {{}, Error::New("missing port in address")};
  HostPort hp;
  size_t host_from = 0, port_colon_after = 0;  // the rest may hold no '[' or ']'
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return {{}, Error::New("missing ']' in address")};
    if (close + 1 == address.size()) return {{}, Error::New("missing port in address")};
    if (close + 1 != colon) {
      return {{},
              Error::New(address[close + 1] == ':' ? "too many colons in address"
                                                   : "missing port in address")};
    }
    hp.host = address.substr(1, close - 1);
    host_from = 1;
    port_colon_after = close + 1;
  } else {
    hp.host = address.substr(0, colon);
    if (hp.host.find(':') != std::string_view::npos) {
      return {{}, Error::New("too many colons in address")};
    }
  }
  if (address.find('[', host_from) != std::string_view::npos) {
    return {{}, Error::New("unexpected '[' in address")};
  }
  if (address.find(']', port_colon_after) != std::string_view::npos) {
    return {{}, Error::New("unexpected ']' in address")};
  }
  hp.port = address.substr(colon + 1);
  return {hp, {}};
}

// The port's decimal value: digits only, as many as it takes, leading zeros
// changing nothing ("041381" is 41381), at most 65535.
std::optional<unsigned> ParsePort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;  // before a long string can overflow it
  }
  return value;
}

// Whether `fd` is readable (or unusable) now, without waiting.
bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = system_calls.poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// connect(2), waited out. A blocking socket whose connect a signal
// interrupts goes on connecting in the background: wait for it and read its
// outcome instead of starting again. A non-blocking one (a deadline or a
// cancel) is waited for until `end` or the cancel, then made blocking again.
// Returns 0 once connected, else the errno of the failure, with *ended set to
// kTimedOut or kCancelled when the deadline or the cancel came first. A
// signal during a wait changes nothing; with a deadline, the wait goes on for
// what remains of the time.
int Connect(int fd, const sockaddr* addr, socklen_t len, bool nonblocking, Clock::time_point end,
            int cancel_fd, Wait* ended) {
  if (system_calls.connect(fd, addr, len) != 0) {
    if (errno != (nonblocking ? EINPROGRESS : EINTR)) return errno;
    const Wait w = AwaitReady(fd, POLLOUT, cancel_fd, end);
    if (w == Wait::kFailed) return errno;
    if (w != Wait::kReady) {
      *ended = w;
      return w == Wait::kTimedOut ? ETIMEDOUT : ECANCELED;
    }
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    if (system_calls.getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0) return errno;
    if (soerr != 0) return soerr;
  }
  if (nonblocking) {
    const int flags = system_calls.fcntl(fd, F_GETFL, 0);
    if (flags < 0 || system_calls.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  }
  return 0;
}

// A process started with standard output or error closed would otherwise get
// the socket as descriptor 1 or 2, and write its output or log lines into the
// connection. Moves such a descriptor to 3 or above; -1 stays -1. A failure
// sets errno; a descriptor limit of 3 or less, which leaves no room above
// standard error, is EMFILE, as when every allowed descriptor is in use
// (F_DUPFD itself says EINVAL for a start at or over the limit).
int KeepOffStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = system_calls.fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = moved < 0 && errno == EINVAL ? EMFILE : errno;
  system_calls.close(fd);
  errno = saved;
  return moved;
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "Interrupt sets it from signal handlers");

TcpStream::TcpStream(int fd, std::string address, std::chrono::milliseconds io_timeout,
                     int cancel_fd)
    : fd_(fd),
      io_timeout_(std::max(io_timeout, std::chrono::milliseconds{0})),
      cancel_fd_(cancel_fd < 0 ? -1 : cancel_fd),
      address_(std::move(address)) {}

TcpStream::~TcpStream() {
  if (fd_ >= 0) system_calls.close(fd_);
}

Error TcpStream::Refusal(std::string_view op) const {
  if (cancelled_) return CancelledError(op, address_);
  if (deadline_ != Clock::time_point::max() && system_calls.now() >= deadline_) {
    return TimeoutError(op, address_);
  }
  return {};
}

Error TcpStream::Await(std::string_view op, short events, Clock::time_point* end) {
  if (*end == Clock::time_point::min()) {
    *end = io_timeout_.count() > 0 ? std::min(DeadlineAfter(io_timeout_), deadline_) : deadline_;
  }
  switch (AwaitReady(fd_, events, cancel_fd_, *end, call_cancel_fd_)) {
    case Wait::kReady:
      return {};
    case Wait::kTimedOut:
      return TimeoutError(op, address_);
    case Wait::kCancelled:
      cancelled_ = true;  // it stays readable: no later wait could last
      return CancelledError(op, address_);
    case Wait::kFailed:
      break;
  }
  return StreamError(op, address_, errno);
}

IoResult TcpStream::Read(char* buf, size_t len) {
  if (fd_ < 0) return {0, StreamError("read", address_, EBADF)};
  if (len == 0) return {0, EndOfStream()};
  const bool timed = Timed();
  Clock::time_point end = Clock::time_point::min();  // set by the first wait
  for (bool first = true;; first = false) {
    if (interrupted_.load(std::memory_order_relaxed)) return {0, EndOfStream()};
    if (timed && first) {
      if (Error err = Refusal("read")) return {0, std::move(err)};
    }
    const ssize_t n = system_calls.recv(fd_, buf, len, timed ? MSG_DONTWAIT : 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, EndOfStream()};
    if (errno == EINTR) continue;
    if (!timed || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return {0, StreamError("read", address_, errno)};
    }
    if (Error err = Await("read", POLLIN, &end)) return {0, std::move(err)};
  }
}

IoResult TcpStream::Write(const char* buf, size_t len) { return Send(buf, len, MSG_NOSIGNAL); }

IoResult TcpStream::WritePart(const char* buf, size_t len) {
  return Send(buf, len, MSG_MORE | MSG_NOSIGNAL);
}

IoResult TcpStream::WriteNow(const char* buf, size_t len) {
  return Send(buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}

IoResult TcpStream::Send(const char* buf, size_t len, int flags) {
  if (fd_ < 0) return {0, StreamError("write", address_, EBADF)};
  if (len == 0) return {0, {}};
  const bool now_only = (flags & MSG_DONTWAIT) != 0;
  const bool timed = !now_only && Timed();
  if (timed) flags |= MSG_DONTWAIT;
  Clock::time_point end = Clock::time_point::min();  // set by the first wait
  for (bool first = true;; first = false) {
    if (interrupted_.load(std::memory_order_relaxed)) {
      return {0, StreamError("write", address_, EPIPE)};
    }
    if (timed && first) {
      if (Error err = Refusal("write")) return {0, std::move(err)};
    }
    const ssize_t n = system_calls.send(fd_, buf, len, flags);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, StreamError("write", address_, errno)};
    if (now_only) {
      std::string text = "write tcp ";
      text.append(address_).append(": no room to send without waiting");
      return {0, Error::New(std::move(text))};
    }
    if (!timed) return {0, StreamError("write", address_, errno)};
    if (Error err = Await("write", POLLOUT, &end)) return {0, std::move(err)};
  }
}

void TcpStream::SetDeadline(Clock::time_point deadline) noexcept { deadline_ = deadline; }

void TcpStream::Interrupt() noexcept {
  const int fd = fd_;
  if (fd < 0) return;
  const int saved = errno;
  interrupted_.store(true, std::memory_order_relaxed);
  system_calls.shutdown(fd, SHUT_RDWR);  // fails only on a socket that is already past use
  errno = saved;
}

Error TcpStream::Close() {
  if (fd_ < 0) return StreamError("close", address_, EBADF);
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close a descriptor that another open has just been given.
  if (system_calls.close(fd) != 0 && errno != EINTR) return StreamError("close", address_, errno);
  return {};
}

Result<TcpAddress> ParseTcpAddress(std::string_view address) {
  constexpr auto kInvalid = Error::Kind::kInvalidArgument;
  if (address.empty()) return {{}, Error::New("dial tcp: missing address", kInvalid)};
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {{}, DialError(address, split_err.text(), kInvalid)};
  const std::optional<unsigned> port_number = ParsePort(hp.port);
  if (!port_number) return {{}, DialError(address, "invalid port", kInvalid)};
  return {{hp.host, *port_number}, {}};
}

Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address, const TcpOptions& options) {
  auto [parsed, parse_err] = ParseTcpAddress(address);
  if (parse_err) return {nullptr, parse_err};
  const int cancel_fd = options.cancel_fd < 0 ? -1 : options.cancel_fd;
  if (cancel_fd >= 0 && ReadableNow(cancel_fd)) {
    return {nullptr, DialError(address, "cancelled", Error::Kind::kCancelled)};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: on a machine with only loopback it would hide 127.0.0.1 too.
  hints.ai_flags = AI_NUMERICSERV;
  // The service in its plain form, whatever zeros led it.
  const std::string host(parsed.host), port = std::to_string(parsed.port);
  addrinfo* list = nullptr;
  const int gai =
      system_calls.getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    const int errnum = errno;  // EAI_SYSTEM's reason, taken before anything can change it
    const std::string lookup = "lookup " + host;
    if (gai == EAI_SYSTEM) return {nullptr, SystemError(DialText(address, lookup), errnum)};
    return {nullptr, DialError(address, lookup + ": " + ReasonText(::gai_strerror(gai)),
                               Error::Kind::kLookup, gai)};
  }

  // One deadline for every attempt, from the first one on.
  const bool bounded = options.connect_timeout.count() > 0;
  const Clock::time_point end =
      bounded ? DeadlineAfter(options.connect_timeout) : Clock::time_point::max();
  // A blocking connect could be neither bounded nor cancelled.
  const bool nonblocking = bounded || cancel_fd >= 0;
  // The first address's failure: the step that failed and its errno.
  std::string_view first_step = "connect";
  int first_errno = 0;
  Wait ended = Wait::kReady;  // kTimedOut or kCancelled once either ends the dial
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && ended == Wait::kReady; ai = ai->ai_next) {
    if (bounded && ai != list && system_calls.now() >= end) {
      ended = Wait::kTimedOut;  // no time left for another attempt
      break;
    }
    if (cancel_fd >= 0 && ReadableNow(cancel_fd)) {
      ended = Wait::kCancelled;
      break;
    }
    fd = KeepOffStdio(system_calls.socket(
        ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0),
        ai->ai_protocol));
    const std::string_view step = fd < 0 ? "socket" : "connect";
    const int e =
        fd < 0 ? errno
               : Connect(fd, ai->ai_addr, ai->ai_addrlen, nonblocking, end, cancel_fd, &ended);
    if (e == 0) break;
    if (first_errno == 0) {
      first_step = step;
      first_errno = e;
    }
    if (fd >= 0) system_calls.close(fd);
    fd = -1;
  }
  system_calls.freeaddrinfo(list);
  if (ended == Wait::kTimedOut) {
    return {nullptr, DialError(address, "i/o timeout", Error::Kind::kTimeout)};
  }
  if (ended == Wait::kCancelled) {
    return {nullptr, DialError(address, "cancelled", Error::Kind::kCancelled)};
  }
  if (fd < 0) {
    // An empty list (no address to try) is as if none could be had.
    const int errnum = first_errno ? first_errno : EADDRNOTAVAIL;
    return {nullptr, SystemError(DialText(address, first_step), errnum)};
  }
  const int one = 1;
  // A failure only costs speed.
  system_calls.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is the stream's once it is made; until then it is closed on
  // the way out, also when memory for the stream runs out.
  try {
    return {std::make_unique<TcpStream>(fd, std::string(address), options.io_timeout, cancel_fd),
            {}};
  } catch (...) {
    system_calls.close(fd);
    throw;
  }
}

}  // namespace tolvane::base
