// Dial: a TCP stream to the address, wrapped in a Conn with the options;
// Connect: Dial, then the handshake.
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "base/system_error.h"
#include "base/tcp_stream.h"
#include "client/conn_impl.h"
#include "tolvane/conn.h"

namespace tolvane {

namespace {
constexpr Error::Fixed kDialOutOfMemory("Dial: out of memory", Error::Kind::kOutOfMemory);
// The connections dialled so far: each one's number in its log records.
std::atomic<uint64_t> dials{0};
}  // namespace

DialResult Dial(std::string_view address, const DialOptions& options) noexcept {
  try {
    std::shared_ptr<CancelSource::State> source;
    base::TcpOptions tcp{.connect_timeout = options.connect_timeout,
                         .io_timeout = options.io_timeout};
    if (options.cancel) {
      source = options.cancel->state_;
      if (source == nullptr) return {std::nullopt, kDialOutOfMemory.error()};
      if (source->fd < 0) {
        return {std::nullopt, base::SystemError("Dial: cancel source", source->open_errno)};
      }
      tcp.cancel_fd = source->fd;
    }
    auto [stream, err] = base::DialTcp(address, tcp);
    if (err) return {std::nullopt, err};
    base::TcpStream* const as_tcp = stream.get();
    Conn conn(std::move(stream), options.debug);
    conn.impl_->tcp = as_tcp;
    conn.impl_->source = std::move(source);
    conn.impl_->call_timeout = options.call_timeout;
    conn.impl_->address = std::string(address);  // what Reset dials again
    conn.impl_->tcp_options = tcp;
    conn.impl_->log_hook = options.log;
    conn.impl_->number = dials.fetch_add(1, std::memory_order_relaxed) + 1;
    return {std::move(conn), {}};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, kDialOutOfMemory.error()};
  }
}

// Without time-outs the TCP layer makes the very system calls it always made.
DialResult Dial(std::string_view address, bool debug) noexcept {
  return Dial(address, DialOptions{.debug = debug});
}

DialResult Dial(std::string_view address) noexcept { return Dial(address, DialOptions{}); }

DialResult Connect(std::string_view address, const DialOptions& options) noexcept {
  DialResult dialled = Dial(address, options);
  if (dialled.err) return dialled;
  if (Error err = dialled.conn->ShakeHands()) {
    (void)dialled.conn->Close();
    return {std::nullopt, std::move(err)};
  }
  return dialled;
}

}  // namespace tolvane
