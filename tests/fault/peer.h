// ScriptedPeer: a server for one connection on 127.0.0.1 that plays a script
// against the client on a thread of its own: what to read, what to send and
// how to end (a clean hang-up, a reset, or holding the line until the client
// leaves). Every wait is bounded, so a client that misbehaves fails the test
// instead of hanging it. Header-only; loopback only.
#ifndef TOLVANE_TESTS_FAULT_PEER_H_
#define TOLVANE_TESTS_FAULT_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/loopback.h"

namespace fault {

constexpr auto kPeerWait = std::chrono::seconds(20);

// The connection as the script sees it. Reads wait at most kPeerWait in all.
class PeerConn {
 public:
  explicit PeerConn(int fd) : fd_(fd), deadline_(std::chrono::steady_clock::now() + kPeerWait) {}

  // Up to `n` bytes: fewer only at the end of the stream, an error or the deadline.
  std::string Read(size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t r = ReadSome(buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    received_ += out;
    return out;
  }

  // The client's RunCommand request: its header and the body it announces.
  std::string ReadRequest() {
    std::string head = Read(8);
    if (head.size() < 8) return head;
    uint32_t size = 0;
    for (int i = 7; i >= 4; --i)
      size = (size << 8) | static_cast<uint8_t>(head[static_cast<size_t>(i)]);
    return head + Read(size);
  }

  // Sends all of `bytes`; false when the client has gone.
  bool Send(std::string_view bytes) { return testing_support::WriteAll(fd_, bytes); }

  // Sends each byte in a segment of its own, with a pause after it, so that
  // the client's reads see them one at a time.
  bool SendByteByByte(std::string_view bytes) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : bytes) {
      if (!Send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return true;
  }

  // Sends `piece` `times` over, but only while the client is silent: stops
  // as soon as it sends something (left unread, for Drain) or goes away.
  // True when everything was sent.
  bool SendWhileSilent(std::string_view piece, size_t times) {
    size_t sent = 0;  // of the piece now going out
    while (times > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0)
        return false;  // spoke, or went
      const ssize_t n =
          ::send(fd_, piece.data() + sent, piece.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
      if (sent == piece.size()) {
        sent = 0;
        --times;
      }
    }
    return true;
  }

  // A clean end of our side (FIN), then everything the client still sends
  // until it closes (so that unread bytes never turn the close into a reset).
  void HangUp() {
    ::shutdown(fd_, SHUT_WR);
    Drain();
  }

  // Keeps the line open, reading, until the client closes it.
  void Drain() {
    char buf[65536];
    for (;;) {
      const ssize_t r = ReadSome(buf, sizeof buf);
      if (r <= 0) return;
      received_.append(buf, static_cast<size_t>(r));
    }
  }

  // Ends the connection with a reset (RST) at once, whatever is unread.
  void Reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    fd_ = -1;
  }

  // Every byte that the script read from the client.
  const std::string& received() const { return received_; }

  int fd() const { return fd_; }

 private:
  ssize_t ReadSome(char* buf, size_t n) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return -1;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r;
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::string received_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;

  // Listens on 127.0.0.1 with a port the system picks and plays `script` on
  // the first connection. `receive_buffer`, when not 0, is set on the
  // listening socket (the accepted one inherits it), so that the client's
  // writes stall after a few KiB that nobody reads.
  explicit ScriptedPeer(Script script, int receive_buffer = 0) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return;
    if (receive_buffer > 0) {
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kPeerWait / std::chrono::milliseconds(1))) != 1) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      PeerConn conn(fd);
      script(conn);
      received_ = conn.received();
      if (conn.fd() >= 0) ::close(conn.fd());
    });
  }

  ~ScriptedPeer() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // "127.0.0.1:PORT", empty when listening failed.
  const std::string& address() const { return address_; }

  // Waits for the script to end; then every byte that it read from the client.
  const std::string& Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listen_fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::string received_;
};

}  // namespace fault

#endif  // TOLVANE_TESTS_FAULT_PEER_H_
