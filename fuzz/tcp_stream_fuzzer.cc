// Fuzzes a real tolvane::base::TcpStream over one end of a Unix socket pair,
// the test driving the other end as the peer: reads, writes of each kind,
// the peer's bytes, reads, end of stream and close (a reset when it leaves
// bytes unread), a cancel, deadlines, Interrupt and Close, in the order the
// input gives. The stream's code is the same over any connected stream
// socket, and the pair is quick and private. The input is
//
//   byte 0      setup: bits 0-1  the io_timeout: 0 none, 1 one millisecond,
//                                2 two, 3 none
//                      bit 2     a cancel_fd (an eventfd) is given
//                      bit 3     the stream's socket has the smallest send
//                                buffer, so that writes soon find it full
//   then ops    one byte each: bits 0-3 the operation, bits 4-7 n
//       0  Read of kSizes[n] bytes          8  the cancel is raised
//       1  Write of kSizes[n] bytes         9  SetDeadline: n % 3 is 0 none,
//       2  WritePart of kSizes[n] bytes        1 past, 2 one millisecond on
//       3  WriteNow of kSizes[n] bytes     10  Interrupt
//       4  the peer sends kSizes[n] bytes  11  Close
//       5  the peer reads kSizes[n] bytes  12  Read of n + 1 bytes
//       6  the peer shuts its writing      13-15 nothing
//       7  the peer closes
//
// A model of the stream and of the socket pair, written apart from the
// stream, predicts each call: the bytes it delivers or takes (a prefix of what
// the other side sent, every byte once, in order), end of stream as the very
// EndOfStream() value, and the exact text and kind of every error: bad file
// descriptor after Close, broken pipe after Interrupt or the peer's close,
// connection reset by peer, "i/o timeout" (IsTimeout) from a wait that ran
// out or a deadline that has passed, "cancelled" (IsCancelled) once a wait
// saw the cancel, and "no room to send without waiting" from WriteNow. Where
// the pair's room is not known for sure, the model allows each outcome the
// room could give. A call that would wait with nothing to end the wait is not
// made. Interrupt keeps errno. The descriptors are closed at the end.
#include <errno.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/tcp_stream.h"
#include "fuzz/check.h"

namespace {

using tolvane::EndOfStream;
using tolvane::Error;
using tolvane::IoResult;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxOps = 128;
constexpr size_t kSizes[16] = {0,    1,    2,     3,     7,     8,     100,    512,
                               1000, 4096, 10000, 16384, 40000, 65536, 150000, 300000};
const std::string kAddress = "127.0.0.1:5000";  // only named in the error texts

enum class Deadline { kNone, kPast, kSoon };

struct Model {
  // The stream.
  std::chrono::milliseconds io_timeout{0};
  bool has_cancel = false;
  bool cancel_raised = false;
  bool cancelled = false;  // a wait has seen the cancel
  Deadline deadline = Deadline::kNone;
  bool interrupted = false;
  bool closed = false;
  // The peer to the stream.
  std::string to_stream;  // sent by the peer, not yet read by the stream
  bool peer_shut = false;
  bool peer_closed = false;
  bool reset_pending = false;  // the peer closed with bytes unread
  // The stream to the peer.
  std::string to_peer;  // taken by the stream's writes, not yet read by the peer
  size_t sends = 0;     // writes whose buffers may still be held
  size_t sndbuf = 0;

  bool Timed() const { return io_timeout.count() > 0 || has_cancel || deadline != Deadline::kNone; }
  // Whether a wait of the stream would end by itself.
  bool WaitEnds() const {
    return io_timeout.count() > 0 || cancel_raised || deadline != Deadline::kNone;
  }
  // Whether `len` more bytes fit in the send buffer for sure. Each buffer of
  // a socket costs more than its bytes (twice, for small ones, and a fixed
  // part), and a large write takes several.
  bool SureRoom(size_t len) const {
    const size_t cost = 2 * (to_peer.size() + len) + 2048 * (sends + 1 + len / 4096);
    return cost <= sndbuf;
  }
};

std::string Text(std::string_view op, std::string_view reason) {
  return std::string(op) + " tcp " + kAddress + ": " + std::string(reason);
}

std::string Show(const IoResult& r) {
  return "count " + std::to_string(r.count) + " error \"" + std::string(r.err.text()) + "\"";
}

// Bytes that say where they came from, so that a byte lost, doubled or
// misplaced shows.
std::string Payload(size_t len, uint32_t* counter, uint8_t salt) {
  std::string out(len, '\0');
  for (char& c : out) c = static_cast<char>((*counter)++ * 131u + salt);
  return out;
}

class Run {
 public:
  explicit Run(uint8_t setup) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    peer_ = fds[1];
    if (setup & 8) {
      const int small = 1;  // the kernel raises it to its least
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    int sndbuf = 0;
    socklen_t len = sizeof sndbuf;
    FUZZ_CHECK(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0, "SO_SNDBUF");
    m_.sndbuf = static_cast<size_t>(sndbuf);
    const unsigned timeouts[4] = {0, 1, 2, 0};
    m_.io_timeout = std::chrono::milliseconds(timeouts[setup & 3]);
    if (setup & 4) {
      cancel_ = ::eventfd(0, EFD_CLOEXEC);
      FUZZ_CHECK(cancel_ >= 0, "eventfd");
      m_.has_cancel = true;
    }
    stream_ = std::make_unique<tolvane::base::TcpStream>(fds[0], kAddress, m_.io_timeout, cancel_);
  }
  ~Run() {
    stream_.reset();
    if (peer_ >= 0) ::close(peer_);
    if (cancel_ >= 0) ::close(cancel_);
  }

  void Op(uint8_t op) {
    const unsigned n = op >> 4;
    switch (op & 15) {
      case 0:
        return Read(kSizes[n]);
      case 1:
      case 2:
      case 3:
        return Write(op & 15, kSizes[n]);
      case 4:
        return PeerSend(kSizes[n]);
      case 5:
        return PeerRead(kSizes[n]);
      case 6:
        if (m_.peer_closed || m_.peer_shut) return;
        FUZZ_CHECK(::shutdown(peer_, SHUT_WR) == 0, "shutdown of the peer");
        m_.peer_shut = true;
        return;
      case 7:
        if (m_.peer_closed) return;
        ::close(std::exchange(peer_, -1));
        m_.peer_closed = true;
        m_.reset_pending = !m_.to_peer.empty();
        m_.to_peer.clear();
        return;
      case 8:
        if (!m_.has_cancel || m_.cancel_raised) return;
        {
          const uint64_t one = 1;
          FUZZ_CHECK(::write(cancel_, &one, sizeof one) == sizeof one, "raising the cancel");
        }
        m_.cancel_raised = true;
        return;
      case 9:
        return SetDeadline(n % 3);
      case 10:
        errno = EDOM;
        stream_->Interrupt();
        FUZZ_CHECK(errno == EDOM, "Interrupt changed errno");
        if (!m_.closed) m_.interrupted = true;
        return;
      case 11: {
        const Error err = stream_->Close();
        const std::string want = m_.closed ? Text("close", "bad file descriptor") : "";
        FUZZ_CHECK(std::string(err.text()) == want,
                   "Close: \"" + std::string(err.text()) + "\", wanted \"" + want + "\"");
        m_.closed = true;
        return;
      }
      case 12:
        return Read(n + 1);
      default:
        return;
    }
  }

 private:
  // The outcome every timed call may have under a deadline that comes during it.
  bool LateTimeout(const IoResult& r, std::string_view op) const {
    return m_.deadline == Deadline::kSoon && m_.Timed() && r.count == 0 &&
           r.err.text() == Text(op, "i/o timeout") && tolvane::IsTimeout(r.err);
  }

  void Read(size_t len) {
    const bool would_wait = !m_.closed && len > 0 && !m_.interrupted &&
                            !(m_.Timed() && (m_.cancelled || m_.deadline == Deadline::kPast)) &&
                            m_.to_stream.empty() && !m_.reset_pending && !m_.peer_shut &&
                            !m_.peer_closed;
    if (would_wait && !(m_.Timed() && m_.WaitEnds())) return;  // it would never return
    std::string buf(len, '\0');
    const IoResult r = stream_->Read(buf.data(), len);
    const std::string context = "Read(" + std::to_string(len) + "): " + Show(r);
    if (LateTimeout(r, "read")) return;
    if (m_.closed) return Expect(r, 0, Text("read", "bad file descriptor"), context);
    if (len == 0 || m_.interrupted) return ExpectEnd(r, context);
    if (m_.Timed() && m_.cancelled) return ExpectCancelled(r, "read", context);
    if (m_.Timed() && m_.deadline == Deadline::kPast) return ExpectTimeout(r, "read", context);
    if (!m_.to_stream.empty()) {
      const size_t most = std::min(len, m_.to_stream.size());
      FUZZ_CHECK(!r.err && r.count >= 1 && r.count <= most, context);
      FUZZ_CHECK(buf.compare(0, r.count, m_.to_stream, 0, r.count) == 0,
                 context + ": not the bytes the peer sent next");
      m_.to_stream.erase(0, r.count);
      return;
    }
    if (m_.reset_pending) {
      m_.reset_pending = false;
      return Expect(r, 0, Text("read", "connection reset by peer"), context);
    }
    if (m_.peer_shut || m_.peer_closed) return ExpectEnd(r, context);
    if (m_.cancel_raised) return ExpectCancelled(r, "read", context);
    ExpectTimeout(r, "read", context);
  }

  void Write(unsigned kind, size_t len) {
    const bool now = kind == 3;
    const bool refused = m_.closed || len == 0 || m_.interrupted ||
                         (!now && m_.Timed() && (m_.cancelled || m_.deadline == Deadline::kPast)) ||
                         m_.peer_closed;
    const bool sure = refused || m_.SureRoom(len);
    // A write that may find no room waits, unless it may not wait at all.
    if (!sure && !now && !(m_.Timed() && m_.WaitEnds())) return;
    const std::string bytes = Payload(len, &to_peer_counter_, 17);
    const IoResult r = kind == 1   ? stream_->Write(bytes.data(), len)
                       : kind == 2 ? stream_->WritePart(bytes.data(), len)
                                   : stream_->WriteNow(bytes.data(), len);
    const char* names[] = {"", "Write", "WritePart", "WriteNow"};
    const std::string context =
        std::string(names[kind]) + "(" + std::to_string(len) + "): " + Show(r);
    if (!now && LateTimeout(r, "write")) {
      return;
    }
    if (m_.closed) return Expect(r, 0, Text("write", "bad file descriptor"), context);
    if (len == 0) return Expect(r, 0, "", context);
    if (m_.interrupted) return Expect(r, 0, Text("write", "broken pipe"), context);
    if (!now && m_.Timed() && m_.cancelled) return ExpectCancelled(r, "write", context);
    if (!now && m_.Timed() && m_.deadline == Deadline::kPast) {
      return ExpectTimeout(r, "write", context);
    }
    if (m_.peer_closed) {
      // Which of the two the system reports first is its own affair; a reset,
      // once reported, is not reported again.
      if (m_.reset_pending && r.err.text() == Text("write", "connection reset by peer")) {
        m_.reset_pending = false;
        return Expect(r, 0, std::string(r.err.text()), context);
      }
      return Expect(r, 0, Text("write", "broken pipe"), context);
    }
    if (r.count > 0) {
      FUZZ_CHECK(!r.err && r.count <= len, context);
      FUZZ_CHECK(!sure || r.count == len, context + ": fell short with room to spare");
      m_.to_peer.append(bytes, 0, r.count);
      ++m_.sends;
      return;
    }
    FUZZ_CHECK(!sure && !m_.to_peer.empty(), context + ": no room, with room to spare");
    if (now) return Expect(r, 0, Text("write", "no room to send without waiting"), context);
    if (m_.cancel_raised && r.err.text() == Text("write", "cancelled")) {
      return ExpectCancelled(r, "write", context);
    }
    FUZZ_CHECK(m_.io_timeout.count() > 0 || m_.deadline == Deadline::kSoon, context);
    ExpectTimeout(r, "write", context);
  }

  void PeerSend(size_t len) {
    if (m_.peer_closed || m_.peer_shut || len == 0) return;
    const std::string bytes = Payload(len, &to_stream_counter_, 91);
    const ssize_t n = ::send(peer_, bytes.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m_.closed || m_.interrupted) {
      FUZZ_CHECK(n < 0 && (errno == EPIPE || errno == ECONNRESET),
                 "the peer sent to a stream that was shut or closed");
      return;
    }
    FUZZ_CHECK(n > 0 || (n < 0 && errno == EAGAIN), "the peer's send failed");
    const size_t taken = n > 0 ? static_cast<size_t>(n) : 0;
    m_.to_stream.append(bytes, 0, taken);
  }

  void PeerRead(size_t len) {
    if (m_.peer_closed || len == 0) return;
    std::string buf(len, '\0');
    const ssize_t n = ::recv(peer_, buf.data(), len, MSG_DONTWAIT);
    const std::string context = "the peer's read of " + std::to_string(len) + ": " +
                                std::to_string(n) + " (errno " + std::to_string(errno) + ")";
    if (!m_.to_peer.empty()) {
      const size_t most = std::min(len, m_.to_peer.size());
      FUZZ_CHECK(n >= 1 && static_cast<size_t>(n) <= most, context);
      FUZZ_CHECK(buf.compare(0, static_cast<size_t>(n), m_.to_peer, 0, static_cast<size_t>(n)) == 0,
                 context + ": not the bytes the stream wrote next");
      m_.to_peer.erase(0, static_cast<size_t>(n));
      if (m_.to_peer.empty()) m_.sends = 0;
      return;
    }
    if (m_.closed || m_.interrupted) {
      FUZZ_CHECK(n == 0 || (n < 0 && errno == ECONNRESET), context);
    } else {
      FUZZ_CHECK(n < 0 && errno == EAGAIN, context);
    }
  }

  void SetDeadline(unsigned which) {
    const Clock::time_point now = Clock::now();
    switch (which) {
      case 0:
        stream_->SetDeadline(Clock::time_point::max());
        m_.deadline = Deadline::kNone;
        return;
      case 1:
        stream_->SetDeadline(now - std::chrono::seconds(1));
        m_.deadline = Deadline::kPast;
        return;
      default:
        stream_->SetDeadline(now + std::chrono::milliseconds(1));
        m_.deadline = Deadline::kSoon;
        return;
    }
  }

  static void Expect(const IoResult& r, size_t count, const std::string& text,
                     const std::string& context) {
    FUZZ_CHECK(r.count == count && r.err.text() == text,
               context + "\nwanted count " + std::to_string(count) + " error \"" + text + "\"");
    FUZZ_CHECK(r.err != EndOfStream() && !tolvane::IsTimeout(r.err) && !tolvane::IsCancelled(r.err),
               context + ": of the wrong kind");
  }
  static void ExpectEnd(const IoResult& r, const std::string& context) {
    FUZZ_CHECK(r.count == 0 && r.err == EndOfStream(), context + "\nwanted EndOfStream()");
  }
  static void ExpectTimeout(const IoResult& r, std::string_view op, const std::string& context) {
    FUZZ_CHECK(r.count == 0 && r.err.text() == Text(op, "i/o timeout") && tolvane::IsTimeout(r.err),
               context + "\nwanted the time-out");
  }
  void ExpectCancelled(const IoResult& r, std::string_view op, const std::string& context) {
    FUZZ_CHECK(r.count == 0 && r.err.text() == Text(op, "cancelled") && tolvane::IsCancelled(r.err),
               context + "\nwanted the cancel");
    m_.cancelled = true;
  }

  Model m_;
  std::unique_ptr<tolvane::base::TcpStream> stream_;
  int peer_ = -1;
  int cancel_ = -1;
  uint32_t to_peer_counter_ = 0;
  uint32_t to_stream_counter_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Run run(data[0]);
  for (size_t i = 1; i < size && i <= kMaxOps; ++i) run.Op(data[i]);
  return 0;
}
