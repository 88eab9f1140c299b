// Loopback TCP helpers for tests: a listener on 127.0.0.1 or ::1 with a port
// the system picks, a port where nothing listens, and blocking whole-buffer
// reads and writes on a raw descriptor, and an address whose connects get no
// answer until it makes room. Header-only; loopback only.
#ifndef TOLVANE_TESTS_SUPPORT_LOOPBACK_H_
#define TOLVANE_TESTS_SUPPORT_LOOPBACK_H_

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 (AF_INET) or ::1 (AF_INET6); check ok(), since a
  // machine may lack IPv6 loopback.
  explicit LoopbackListener(int family = AF_INET) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~LoopbackListener() { Stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const {
    return (family_ == AF_INET6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
  }

  // Blocks for the next connection; -1 on failure.
  int Accept() const {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 || errno != EINTR) return c;
    }
  }

  // Whether a connection is waiting to be accepted, waiting up to `wait_ms`
  // for one (by default not at all).
  bool Pending(int wait_ms = 0) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
  }

  void Stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int family_;
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago and has nobody listening.
inline int UnusedLoopbackPort() {
  LoopbackListener l;
  return l.ok() ? l.port() : 0;
}

// Reads until `n` bytes or end of stream or an error.
inline std::string ReadUpTo(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  out.resize(got);
  return out;
}

// A listener on 127.0.0.1 that never accepts, its accept queue full: the
// kernel drops a SYN to a full queue without an answer (the client would
// send it again a second later), so a connect to it waits. A backlog of 0
// queues one connection on Linux; the fillers go in until one of them gets
// no answer.
class BlackHole {
 public:
  BlackHole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 8 && !full_; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c < 0) return;
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), len) == 0) continue;
      if (errno != EINPROGRESS) return;
      // On loopback the handshake is over before connect returns, unless the
      // SYN was dropped; the wait is only a margin.
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 20) == 0;
    }
  }
  ~BlackHole() {
    for (int c : fillers_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  bool ok() const { return full_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Makes room in the accept queue: closes the fillers and accepts (and
  // closes) what they left queued. A connect that waits here then completes
  // with the SYN it sends again, a second after its first.
  void Unblock() {
    for (int c : fillers_) ::close(c);
    fillers_.clear();
    full_ = false;
    if (listener_ < 0) return;
    const int flags = ::fcntl(listener_, F_GETFL);
    if (flags < 0 || ::fcntl(listener_, F_SETFL, flags | O_NONBLOCK) != 0) return;
    for (;;) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
      } else if (errno != EINTR) {
        break;
      }
    }
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  bool full_ = false;
};

inline bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t r = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_LOOPBACK_H_
