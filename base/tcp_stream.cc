#include "base/tcp_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/system_error.h"

namespace tolvane::base {
namespace {

Error StreamError(std::string_view op, const std::string& address, int errnum) {
  std::string text(op);
  text.append(" tcp ").append(address).append(": ").append(SystemReason(errnum));
  return Error::New(std::move(text));
}

Error DialError(std::string_view address, std::string_view what,
                Error::Kind kind = Error::Kind::kOther) {
  std::string text = "dial tcp ";
  text.append(address).append(": ").append(what);
  return Error::New(std::move(text), kind);
}

Error TimeoutError(std::string_view op, const std::string& address) {
  std::string text(op);
  text.append(" tcp ").append(address).append(": i/o timeout");
  return Error::New(std::move(text), Error::Kind::kTimeout);
}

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

// The deadline `timeout` from now, or the end of time if it lies beyond.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

// connect(2), waited out. A blocking socket (no deadline) whose connect a
// signal interrupts goes on connecting in the background: wait for it and
// read its outcome instead of starting again. A non-blocking one (a deadline)
// is waited for until `deadline`, then made blocking again. Returns 0 once
// connected, else the errno of the failure, with *timed_out set when the
// deadline came first. A signal during a wait changes nothing; with a
// deadline, the wait goes on for what remains of the time.
int Connect(int fd, const sockaddr* addr, socklen_t len,
            std::optional<std::chrono::steady_clock::time_point> deadline, bool* timed_out) {
  if (::connect(fd, addr, len) != 0) {
    if (errno != (deadline ? EINPROGRESS : EINTR)) return errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int wait = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      }
      const int n = ::poll(&p, 1, wait);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return errno;
      if (n == 0 && wait == 0) {
        *timed_out = true;
        return ETIMEDOUT;
      }
    }
    int soerr = 0;
    socklen_t soerr_len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len) != 0) return errno;
    if (soerr != 0) return soerr;
  }
  if (deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  }
  return 0;
}

// Sets SO_RCVTIMEO and SO_SNDTIMEO of `fd` to `timeout`; 0, else the errno.
int SetIoTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return errno;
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
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = moved < 0 && errno == EINVAL ? EMFILE : errno;
  ::close(fd);
  errno = saved;
  return moved;
}

}  // namespace

static_assert(std::atomic<bool>::is_always_lock_free, "Interrupt sets it from signal handlers");

TcpStream::TcpStream(int fd, std::string address, std::chrono::milliseconds io_timeout)
    : fd_(fd), timed_(io_timeout.count() > 0), address_(std::move(address)) {}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult TcpStream::Read(char* buf, size_t len) {
  if (fd_ < 0) return {0, StreamError("read", address_, EBADF)};
  if (len == 0) return {0, EndOfStream()};
  for (;;) {
    if (interrupted_.load(std::memory_order_relaxed)) return {0, EndOfStream()};
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, EndOfStream()};
    if (errno == EINTR) continue;
    if (timed_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {0, TimeoutError("read", address_)};
    }
    return {0, StreamError("read", address_, errno)};
  }
}

IoResult TcpStream::Write(const char* buf, size_t len) { return Send(buf, len, MSG_NOSIGNAL); }

IoResult TcpStream::WritePart(const char* buf, size_t len) {
  return Send(buf, len, MSG_MORE | MSG_NOSIGNAL);
}

IoResult TcpStream::Send(const char* buf, size_t len, int flags) {
  if (fd_ < 0) return {0, StreamError("write", address_, EBADF)};
  if (len == 0) return {0, {}};
  for (;;) {
    if (interrupted_.load(std::memory_order_relaxed)) {
      return {0, StreamError("write", address_, EPIPE)};
    }
    const ssize_t n = ::send(fd_, buf, len, flags);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (timed_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {0, TimeoutError("write", address_)};
    }
    return {0, StreamError("write", address_, errno)};
  }
}

void TcpStream::Interrupt() noexcept {
  const int fd = fd_;
  if (fd < 0) return;
  const int saved = errno;
  interrupted_.store(true, std::memory_order_relaxed);
  ::shutdown(fd, SHUT_RDWR);  // fails only on a socket that is already past use
  errno = saved;
}

Error TcpStream::Close() {
  if (fd_ < 0) return StreamError("close", address_, EBADF);
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports EINTR, so a retry
  // could close a descriptor that another open has just been given.
  if (::close(fd) != 0 && errno != EINTR) return StreamError("close", address_, errno);
  return {};
}

Result<std::unique_ptr<ByteStream>> DialTcp(std::string_view address, const TcpOptions& options) {
  if (address.empty()) return {nullptr, Error::New("dial tcp: missing address")};
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {nullptr, DialError(address, split_err.text())};
  const std::optional<unsigned> port_number = ParsePort(hp.port);
  if (!port_number) return {nullptr, DialError(address, "invalid port")};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No AI_ADDRCONFIG: on a machine with only loopback it would hide 127.0.0.1 too.
  hints.ai_flags = AI_NUMERICSERV;
  // The service in its plain form, whatever zeros led it.
  const std::string host(hp.host), port = std::to_string(*port_number);
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    const std::string reason =
        gai == EAI_SYSTEM ? SystemReason(errno) : ReasonText(::gai_strerror(gai));
    return {nullptr, DialError(address, "lookup " + host + ": " + reason)};
  }

  // One deadline for every attempt, from the first one on.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.connect_timeout.count() > 0) deadline = DeadlineAfter(options.connect_timeout);
  const int nonblock = deadline ? SOCK_NONBLOCK : 0;
  // The first address's failure: the step that failed and its errno.
  std::string_view first_step = "connect";
  int first_errno = 0;
  bool timed_out = false;
  int fd = -1;
  for (const addrinfo* ai = list; ai != nullptr && !timed_out; ai = ai->ai_next) {
    if (deadline && ai != list && std::chrono::steady_clock::now() >= *deadline) {
      timed_out = true;  // no time left for another attempt
      break;
    }
    fd = KeepOffStdio(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | nonblock, ai->ai_protocol));
    const std::string_view step = fd < 0 ? "socket" : "connect";
    const int e = fd < 0 ? errno : Connect(fd, ai->ai_addr, ai->ai_addrlen, deadline, &timed_out);
    if (e == 0) break;
    if (first_errno == 0) {
      first_step = step;
      first_errno = e;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (timed_out) return {nullptr, DialError(address, "i/o timeout", Error::Kind::kTimeout)};
  if (fd < 0) {
    std::string what(first_step);
    what.append(": ").append(SystemReason(first_errno ? first_errno : EADDRNOTAVAIL));
    return {nullptr, DialError(address, what)};
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure only costs speed
  // Set once connected, since SO_SNDTIMEO would bound a blocking connect too.
  const std::chrono::milliseconds io_timeout =
      options.io_timeout.count() > 0 ? options.io_timeout : std::chrono::milliseconds{0};
  if (io_timeout.count() > 0) {
    if (const int e = SetIoTimeout(fd, io_timeout); e != 0) {
      ::close(fd);
      return {nullptr, DialError(address, "setsockopt: " + SystemReason(e))};
    }
  }
  return {std::make_unique<TcpStream>(fd, std::string(address), io_timeout), {}};
}

}  // namespace tolvane::base
