// Fuzzes the address parser of the dial, tolvane::base::ParseTcpAddress, with
// the input as the address. A model of the address rules, written apart from
// the parser, predicts every outcome: the host and the port, or the exact
// error text. A parsed address joined again ("[host]:port" when the host has
// a colon) parses to the same host and port.
//
// DialTcp itself is driven too, with a cancel descriptor that is readable
// already, which ends every dial of a well-formed address before it looks
// the name up or connects: it must fail with the parser's error (of the kind
// kInvalidArgument, as the parser's), or else with "dial tcp ADDRESS:
// cancelled". Only addresses whose host needs no lookup outside this machine
// (empty, "localhost", a loopback literal) are dialed, so that even a dial
// that missed its cancel could resolve nothing else.
#include <arpa/inet.h>
#include <sys/eventfd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "base/tcp_stream.h"
#include "fuzz/check.h"

namespace {

struct Outcome {
  std::string error;  // empty: parsed
  std::string host;
  unsigned port = 0;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port's value, or -1: decimal digits only, leading zeros ignored, at
// most 65535, however long the spelling.
long PortValue(std::string_view s) {
  if (!AllDigits(s)) return -1;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  if (s.size() > 5) return -1;
  const long v = std::stol(std::string(s));
  return v <= 65535 ? v : -1;
}

Outcome Model(std::string_view a) {
  Outcome m;
  const std::string prefix = "dial tcp " + std::string(a) + ": ";
  if (a.empty()) {
    m.error = "dial tcp: missing address";
    return m;
  }
  // The port follows the last colon, whatever comes before it.
  if (a.find(':') == std::string_view::npos) {
    m.error = prefix + "missing port in address";
    return m;
  }
  std::string_view host, port;
  if (a[0] == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) {
      m.error = prefix + "missing ']' in address";
      return m;
    }
    const std::string_view after = a.substr(close + 1);
    if (after.empty() || after[0] != ':') {
      m.error = prefix + "missing port in address";
      return m;
    }
    if (after.find(':', 1) != std::string_view::npos) {
      m.error = prefix + "too many colons in address";
      return m;
    }
    host = a.substr(1, close - 1);
    port = after.substr(1);
    if (a.substr(1).find('[') != std::string_view::npos) {
      m.error = prefix + "unexpected '[' in address";
      return m;
    }
    if (after.find(']') != std::string_view::npos) {
      m.error = prefix + "unexpected ']' in address";
      return m;
    }
  } else {
    const size_t last = a.rfind(':');
    host = a.substr(0, last);
    port = a.substr(last + 1);
    if (host.find(':') != std::string_view::npos) {
      m.error = prefix + "too many colons in address";
      return m;
    }
    if (a.find('[') != std::string_view::npos) {
      m.error = prefix + "unexpected '[' in address";
      return m;
    }
    if (a.find(']') != std::string_view::npos) {
      m.error = prefix + "unexpected ']' in address";
      return m;
    }
  }
  const long value = PortValue(port);
  if (value < 0) {
    m.error = prefix + "invalid port";
    return m;
  }
  m.host = std::string(host);
  m.port = static_cast<unsigned>(value);
  return m;
}

// A host that a dial may meet without asking anyone but this machine.
bool LocalHost(const std::string& host) {
  if (host.empty() || host == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// An eventfd that is readable for the life of the process: every dial with
// it is cancelled before it starts.
int CancelledFd() {
  static const int fd = ::eventfd(1, EFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tolvane::base::Quote;
  const std::string_view address(reinterpret_cast<const char*>(data), size);
  const Outcome want = Model(address);
  auto [got, err] = tolvane::base::ParseTcpAddress(address);
  const auto context = [&] { return "address " + Quote(address); };
  FUZZ_CHECK(err.text() == want.error,
             context() + "\nerror " + Quote(err.text()) + "\nwanted " + Quote(want.error));
  // A malformed address is the caller's to mend: kInvalidArgument, code 0.
  FUZZ_CHECK(
      err.kind() == (err ? tolvane::Error::Kind::kInvalidArgument : tolvane::Error::Kind::kOther) &&
          err.code() == 0,
      context());
  if (!err) {
    FUZZ_CHECK(got.host == want.host && got.port == want.port,
               context() + "\nhost " + Quote(got.host) + " port " + std::to_string(got.port) +
                   "\nwanted " + Quote(want.host) + " port " + std::to_string(want.port));
    FUZZ_CHECK(got.host.data() >= address.data() &&
                   got.host.data() + got.host.size() <= address.data() + address.size(),
               context() + ": the host is not a view into the address");
    const std::string host(got.host);
    const std::string joined = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                               ":" + std::to_string(got.port);
    auto [again, again_err] = tolvane::base::ParseTcpAddress(joined);
    FUZZ_CHECK(!again_err && again.host == got.host && again.port == got.port,
               context() + "\njoined " + Quote(joined) + " gives " + Quote(again_err.text()));
  }

  const int cancelled = CancelledFd();
  FUZZ_CHECK(cancelled >= 0, "eventfd failed");
  if (err || LocalHost(want.host)) {
    auto [stream, dial_err] = tolvane::base::DialTcp(
        address, {.connect_timeout = std::chrono::milliseconds(1), .cancel_fd = cancelled});
    const std::string dial_want =
        err ? std::string(err.text()) : "dial tcp " + std::string(address) + ": cancelled";
    FUZZ_CHECK(stream == nullptr && std::string(dial_err.text()) == dial_want,
               context() + "\ndial " + Quote(dial_err.text()) + "\nwanted " + Quote(dial_want));
    FUZZ_CHECK(dial_err.kind() == (err ? tolvane::Error::Kind::kInvalidArgument
                                       : tolvane::Error::Kind::kCancelled),
               context());
  }
  return 0;
}
