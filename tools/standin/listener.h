// The stand-in server's listening socket, on a loopback address only: the
// host is "localhost", "[::1]"/"::1" or a numeric IPv4 address in 127.0.0.0/8;
// no name is ever resolved.
#ifndef TOLVANE_TOOLS_STANDIN_LISTENER_H_
#define TOLVANE_TOOLS_STANDIN_LISTENER_H_

#include <cstdint>
#include <string>

#include "tolvane/error.h"

namespace standin {

struct Listener {
  int fd = -1;
  // Where it listens, ready for the client's -a: "127.0.0.1:5000", "[::1]:40123".
  std::string address;
};

// Listens on `host` and `port`; port 0 lets the system pick a free one, and
// `address` then names the port picked.
tolvane::Result<Listener> Listen(const std::string& host, uint16_t port);

// Waits for the next connection; interrupted waits and connections that the
// peer abandoned before they were taken are retried, and so is a want of
// descriptors or memory, after a short pause.
tolvane::Result<int> Accept(const Listener& listener);

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_LISTENER_H_
