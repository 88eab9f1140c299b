#include "tools/standin/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace standin {

namespace {

// Reads errno, so call it before close or any other call that may overwrite it.
tolvane::Error systemError(const std::string& what) {
  return tolvane::Error::New(what + ": " + std::strerror(errno));
}

constexpr char kNotLoopback[] = ": not a loopback address (want localhost, ::1 or 127.x.y.z)";

}  // namespace

tolvane::Result<Listener> Listen(const std::string& host, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string name = host == "localhost" ? "127.0.0.1" : host;
  // "[::1]" becomes "::1", since inet_pton takes no brackets; error texts keep the host as it was
  // given.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // Both pointers view the same storage; ss_family tells later which of them is valid.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) {
      return {{}, tolvane::Error::New("listen on " + host + kNotLoopback)};
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1 &&
             IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return {{}, tolvane::Error::New("listen on " + host + kNotLoopback)};
  }

  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, systemError("socket")};
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 64) != 0) {
    // The error text is made before close, which could change errno.
    tolvane::Error err = systemError("listen on " + host + ":" + std::to_string(port));
    ::close(fd);
    return {{}, err};
  }
  // getsockname reads length as the room available and overwrites it, so it is set back to the
  // full size. With port 0 this call is what reveals the port picked.
  length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    tolvane::Error err = systemError("getsockname");
    ::close(fd);
    return {{}, err};
  }

  char text[INET6_ADDRSTRLEN] = {};
  Listener listener;
  listener.fd = fd;
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    listener.address = std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  } else {
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    // Formatted in place: g++ 12 warns falsely (-Wrestrict) on "[" + std::string here.
    char bracketed[INET6_ADDRSTRLEN + 16];
    std::snprintf(bracketed, sizeof bracketed, "[%s]:%u", text, unsigned{ntohs(v6->sin6_port)});
    listener.address = bracketed;
  }
  return {listener, tolvane::Error()};
}

tolvane::Result<int> Accept(const Listener& listener) {
  for (;;) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // A reply goes out as a header write and a body write, and the result
      // header after the text: none of them may wait for the client's
      // delayed acknowledgement. A failure only costs speed.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {fd, tolvane::Error()};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connections being served hold what is missing, and give it back
      // as they end; the waiting connection stays queued meanwhile.
      ::usleep(50 * 1000);
      continue;
    }
    return {-1, systemError("accept")};
  }
}

}  // namespace standin
