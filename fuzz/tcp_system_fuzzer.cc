// Fuzzes DialTcp and the TcpStream it makes over scripted system calls
// (fuzz/fake_system.h): lookups that fail or give several addresses, sockets
// that land on descriptors 0-2 or cannot be had, connects refused, under way,
// interrupted, timed out or cancelled, then reads and writes whose calls are
// interrupted (EINTR), find nothing or no room (EAGAIN), and waits that end
// by bytes or room, by the time-out, by a signal, a little early or by the
// cancel. The clock is the fake's, so every replay takes the same course. The
// input is
//
//   byte 0   options: bits 0-1 connect_timeout (0 none, 1 10 ms, 2 100 ms,
//                     3 none), bits 2-3 io_timeout (0 none, 1 5 ms, 2 50 ms,
//                     3 none), bit 4 a cancel descriptor (an eventfd), bit 5
//                     descriptors 0-2 closed, bit 6 the cancel raised before
//                     the dial, bit 7 the host "localhost" (else 127.0.0.1)
//   byte 1   k: how many op bytes follow (at most 64)
//   k bytes  ops, after the dial, on the stream it made: bits 0-3 the op,
//            bits 4-7 n
//              0 Read of kSizes[n]    4 the peer sends kSizes[n] bytes
//              1 Write                5 the peer ends its stream
//              2 WritePart            6 the cancel is raised
//              3 WriteNow             7 SetDeadline: n % 4 none, past, 3 ms
//              8 Interrupt              or 40 ms from now
//              9 Close                10 the clock moves n ms
//   the rest the fates: each system call's outcome (fake_system.cc)
//
// Each dial and each call is held against what the system calls returned,
// in the order they came: the dial's error names the first address's failure
// (its step and errno), or the time-out (the clock past the connect time-out)
// or the cancel (raised); every socket made is closed but the stream's, which
// is at 3 or above, blocking again, with TCP_NODELAY asked for; nothing
// connects once the cancel is readable; the lookup's list is freed once. A
// read or write retries after EINTR, waits after EAGAIN when timed (and fails
// untimed), waits each time for what is left of min(io_timeout, deadline),
// rounded up, and returns exactly the last call's outcome: its bytes, the
// end, its errno's text, the time-out once the clock has passed the end, or
// the cancel, which then refuses every later timed call. Every error's kind
// and code are held too: an errno's text is Error::Kind::kSystem with that
// errno, a lookup's failure kLookup with its EAI_ value (EAI_SYSTEM: kSystem
// with its errno), the time-out and the cancel their own kinds with code 0.
#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/system_error.h"
#include "base/tcp_stream.h"
#include "fuzz/check.h"
#include "fuzz/fake_system.h"

namespace {

using fuzz_support::FakeSystem;
using tolvane::EndOfStream;
using tolvane::Error;
using tolvane::IoResult;
using Clock = std::chrono::steady_clock;
using Call = FakeSystem::Call;
using Event = FakeSystem::Event;
using std::chrono::milliseconds;

constexpr size_t kMaxOps = 64;
constexpr size_t kSizes[16] = {0,    1,    2,     3,     7,     8,     100,   512,
                               1000, 4096, 10000, 16384, 40000, 65536, 99999, 300000};

std::string Show(const IoResult& r) {
  return "count " + std::to_string(r.count) + " error \"" + std::string(r.err.text()) + "\"";
}

// The timeout that a wait begun at `before` must give poll to end at `end`.
int WaitFor(Clock::time_point end, Clock::time_point before) {
  if (end == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<milliseconds>(end - before).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// What a call must return, as the last system call of it says.
struct Want {
  size_t count = 0;
  std::string text;  // "" no error
  bool end = false;  // EndOfStream()
  bool timeout = false;
  bool cancelled = false;
  int errnum = 0;  // an errno's error: kSystem with this code
};

// The error of a failed system call: its errno's text, kind and code.
bool IsSystemError(const Error& err, const std::string& text, int errnum) {
  return err.text() == text && err.kind() == Error::Kind::kSystem && err.code() == errnum;
}

std::string ShowKind(const Error& err) {
  return "kind " + std::to_string(static_cast<int>(err.kind())) + " code " +
         std::to_string(err.code());
}

class Run {
 public:
  Run(uint8_t options, std::string_view fates) : sys_(fates) {
    const int connect_ms[4] = {0, 10, 100, 0};
    const int io_ms[4] = {0, 5, 50, 0};
    opts_.connect_timeout = milliseconds(connect_ms[options & 3]);
    opts_.io_timeout = milliseconds(io_ms[(options >> 2) & 3]);
    if (options & 16) {
      cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      FUZZ_CHECK(cancel_fd_ >= 0, "eventfd");
      opts_.cancel_fd = cancel_fd_;
      sys_.raise_cancel = [this] { RaiseCancel(); };
    }
    sys_.stdio_closed = (options & 32) != 0;
    if ((options & 64) != 0) RaiseCancel();
    host_ = (options & 128) != 0 ? "localhost" : "127.0.0.1";
    address_ = host_ + ":5000";
    sys_.hosts = {host_};
  }
  ~Run() {
    stream_.reset();
    FUZZ_CHECK(sys_.open_sockets() == 0, "a socket left open by the stream's end");
    if (cancel_fd_ >= 0) ::close(cancel_fd_);
  }

  bool Dial() {
    const size_t from = sys_.log().size();
    auto [stream, err] = tolvane::base::DialTcp(address_, opts_);
    CheckDial(from, stream.get(), err);
    if (stream == nullptr) return false;
    stream_ = std::move(stream);
    fd_ = stream_->fd();
    return true;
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
        if (sys_.peer_ended) return;
        {
          const std::string bytes = Payload(kSizes[n]);
          peer_sent_ += bytes;
          sys_.inbound += bytes;
        }
        return;
      case 5:
        sys_.peer_ended = true;
        return;
      case 6:
        return RaiseCancel();
      case 7:
        return SetDeadline(n % 4);
      case 8:
        errno = EDOM;
        stream_->Interrupt();
        FUZZ_CHECK(errno == EDOM, "Interrupt changed errno");
        if (!closed_) interrupted_ = true;
        return;
      case 9: {
        const size_t from = sys_.log().size();
        const Error err = stream_->Close();
        const auto& log = sys_.log();
        if (closed_) {
          FUZZ_CHECK(
              log.size() == from &&
                  IsSystemError(err, "close tcp " + address_ + ": bad file descriptor", EBADF),
              "Close again: \"" + std::string(err.text()) + "\", " + ShowKind(err));
          return;
        }
        closed_ = true;
        FUZZ_CHECK(log.size() == from + 1 && log[from].call == Call::kClose && log[from].fd == fd_,
                   "Close did not close the socket once");
        // EINTR is no failure: the descriptor is gone all the same.
        const int e = log[from].err;
        const bool fails = e != 0 && e != EINTR;
        const std::string want =
            fails ? "close tcp " + address_ + ": " + tolvane::base::SystemReason(e) : "";
        FUZZ_CHECK(fails ? IsSystemError(err, want, e) : !err,
                   "Close: \"" + std::string(err.text()) + "\", " + ShowKind(err) + ", wanted \"" +
                       want + "\"");
        return;
      }
      case 10:
        sys_.Advance(milliseconds(n));
        return;
      default:
        return;
    }
  }

 private:
  // Bytes that tell where they came from.
  std::string Payload(size_t len) {
    std::string out(len, '\0');
    for (char& c : out) c = static_cast<char>(payload_counter_++ * 131u + 7);
    return out;
  }

  void RaiseCancel() {
    if (cancel_fd_ < 0 || cancel_raised_) return;
    const uint64_t one = 1;
    FUZZ_CHECK(::write(cancel_fd_, &one, sizeof one) == sizeof one, "raising the cancel");
    cancel_raised_ = true;
  }

  bool Timed() const {
    return opts_.io_timeout.count() > 0 || cancel_fd_ >= 0 || deadline_ != Clock::time_point::max();
  }

  void SetDeadline(unsigned which) {
    const Clock::time_point now = sys_.now();
    const Clock::time_point deadlines[4] = {Clock::time_point::max(), now - milliseconds(1),
                                            now + milliseconds(3), now + milliseconds(40)};
    deadline_ = deadlines[which];
    stream_->SetDeadline(deadline_);
  }

  // ---- the dial

  void CheckDial(size_t from, tolvane::ByteStream* stream, const Error& err) {
    const auto& log = sys_.log();
    const std::string context = "dial " + address_ + ": \"" + std::string(err.text()) + "\"";
    FUZZ_CHECK((stream == nullptr) == static_cast<bool>(err), context + ": a stream and an error");
    const bool nonblocking = opts_.connect_timeout.count() > 0 || cancel_fd_ >= 0;
    const std::string prefix = "dial tcp " + address_ + ": ";
    size_t i = from;
    // The cancel looked at before the lookup.
    if (cancel_fd_ >= 0) {
      FUZZ_CHECK(i < log.size() && log[i].call == Call::kPoll && log[i].arg == 0 && log[i].fd < 0,
                 context + ": no look at the cancel before the lookup");
      if (log[i].cancel_ready) {
        FUZZ_CHECK(log.size() == i + 1 && err.text() == prefix + "cancelled" &&
                       tolvane::IsCancelled(err) && err.code() == 0,
                   context + ": went on after the cancel");
        return;
      }
      ++i;
    }
    FUZZ_CHECK(i < log.size() && log[i].call == Call::kGetaddrinfo, context + ": no lookup");
    const Event& lookup = log[i++];
    if (lookup.result != 0) {
      const std::string lookup_prefix = prefix + "lookup " + host_ + ": ";
      FUZZ_CHECK(log.size() == i && err.text().substr(0, lookup_prefix.size()) == lookup_prefix &&
                     err.text().size() > lookup_prefix.size(),
                 context + ": not the lookup's failure");
      if (lookup.result == EAI_SYSTEM) {
        FUZZ_CHECK(
            IsSystemError(err, lookup_prefix + tolvane::base::SystemReason(lookup.err), lookup.err),
            context + ": not the lookup's errno, " + ShowKind(err));
      } else {
        FUZZ_CHECK(err.kind() == Error::Kind::kLookup && err.code() == lookup.result,
                   context + ": not the lookup's code " + std::to_string(lookup.result) + ", " +
                       ShowKind(err));
      }
      return;
    }
    const Clock::time_point end = opts_.connect_timeout.count() > 0
                                      ? lookup.at + opts_.connect_timeout
                                      : Clock::time_point::max();
    // The attempts: each from its socket call to the next one's.
    struct Failure {
      std::string step;
      int errnum = 0;
    };
    Failure first;
    size_t attempts = 0;
    bool freed = false, cancel_seen = false, timed_out = false, nodelay = false;
    int connected_fd = -1;
    Clock::time_point before = lookup.at;
    for (; i < log.size(); ++i) {
      const Event& e = log[i];
      // Once the list is freed, only TCP_NODELAY is asked for.
      FUZZ_CHECK(!freed || e.call == Call::kSetsockopt,
                 context + ": a call after the list was freed");
      Failure f;
      switch (e.call) {
        case Call::kFreeaddrinfo:
          freed = true;
          break;
        case Call::kSocket:
          FUZZ_CHECK(!cancel_seen, context + ": a socket made after the cancel was seen");
          FUZZ_CHECK(((e.arg & SOCK_NONBLOCK) != 0) == nonblocking,
                     context + ": SOCK_NONBLOCK " + std::to_string((e.arg & SOCK_NONBLOCK) != 0));
          FUZZ_CHECK(++attempts <= lookup.len, context + ": more attempts than addresses");
          if (e.result < 0) f = {"socket", e.err};
          break;
        case Call::kFcntl:
          if (e.arg == F_DUPFD_CLOEXEC) {
            if (e.result < 0) f = {"socket", e.err == EINVAL ? EMFILE : e.err};
          } else if (e.result < 0) {
            f = {"connect", e.err};
          }
          break;
        case Call::kConnect:
          FUZZ_CHECK(!cancel_seen, context + ": a connect after the cancel was seen");
          if (e.result == 0) {
            connected_fd = e.fd;
          } else if (e.err != (nonblocking ? EINPROGRESS : EINTR)) {
            f = {"connect", e.err};
          }
          break;
        case Call::kPoll:
          if (e.fd < 0) {
            // A look at the cancel before an attempt.
            FUZZ_CHECK(e.arg == 0, context + ": a wait on the cancel alone");
            if (e.cancel_ready) cancel_seen = true;
            break;
          }
          FUZZ_CHECK(e.arg == WaitFor(end, before), context + ": a connect's wait of " +
                                                        std::to_string(e.arg) + " ms, wanted " +
                                                        std::to_string(WaitFor(end, before)));
          if (e.cancel_ready) cancel_seen = true;
          if (e.result < 0 && e.err != EINTR) f = {"connect", e.err};
          if (!e.cancel_ready && e.result <= 0 && end != Clock::time_point::max() && e.at >= end) {
            timed_out = true;
          }
          break;
        case Call::kGetsockopt:
          if (e.result < 0) {
            f = {"connect", e.err};
          } else if (e.arg != 0) {
            f = {"connect", e.arg};
          } else {
            connected_fd = e.fd;
          }
          break;
        case Call::kSetsockopt:
          FUZZ_CHECK(freed && e.fd == connected_fd, context + ": TCP_NODELAY asked early");
          nodelay = true;
          break;
        case Call::kClose:
          break;
        default:
          FUZZ_CHECK(false, context + ": an unexpected call in the dial");
      }
      if (!f.step.empty() && first.step.empty()) first = f;
      before = e.at;
    }
    FUZZ_CHECK(freed, context + ": the lookup's list not freed");
    if (stream != nullptr) {
      auto* tcp = static_cast<tolvane::base::TcpStream*>(stream);
      const int fd = tcp->fd();
      FUZZ_CHECK(fd >= 3 && sys_.is_open_socket(fd) && sys_.open_sockets() == 1,
                 context + ": the stream's socket " + std::to_string(fd) + ", " +
                     std::to_string(sys_.open_sockets()) + " open");
      FUZZ_CHECK(!sys_.nonblocking(fd), context + ": the stream's socket left non-blocking");
      FUZZ_CHECK(connected_fd >= 0 && nodelay,
                 context + ": a stream without a connect or TCP_NODELAY");
      FUZZ_CHECK(tcp->address() == address_, context + ": the stream's address");
      return;
    }
    FUZZ_CHECK(sys_.open_sockets() == 0, context + ": a socket left open by a failed dial");
    if (err.text() == prefix + "i/o timeout") {
      FUZZ_CHECK(tolvane::IsTimeout(err) && err.code() == 0 && end != Clock::time_point::max() &&
                     sys_.now() >= end,
                 context + ": a time-out before the time");
      return;
    }
    if (err.text() == prefix + "cancelled") {
      FUZZ_CHECK(tolvane::IsCancelled(err) && err.code() == 0 && cancel_raised_,
                 context + ": cancelled without a cancel");
      return;
    }
    FUZZ_CHECK(!timed_out && !cancel_seen, context + ": the time-out or the cancel not reported");
    FUZZ_CHECK(!first.step.empty(), context + ": a failure without a failed call");
    const std::string want = prefix + first.step + ": " + tolvane::base::SystemReason(first.errnum);
    FUZZ_CHECK(IsSystemError(err, want, first.errnum), context + ": " + ShowKind(err) +
                                                           ", wanted \"" + want + "\" with errno " +
                                                           std::to_string(first.errnum));
  }

  // ---- the stream's calls

  // Walks the calls a Read (POLLIN) or a write (POLLOUT) made from `from` on,
  // each as the one before allows, and says what the call must return.
  Want Walk(size_t from, bool read, int flags_wanted, bool now_only, const std::string& context) {
    const auto& log = sys_.log();
    const std::string op = read ? "read" : "write";
    const std::string prefix = op + " tcp " + address_ + ": ";
    const bool timed = !now_only && Timed();
    Clock::time_point end = Clock::time_point::min();
    Clock::time_point before = op_start_;
    bool want_io = true;  // the next call is recv or send; else poll
    for (size_t i = from; i < log.size(); ++i) {
      const Event& e = log[i];
      const bool last = i + 1 == log.size();
      const std::string at = context + " (system call " + std::to_string(i - from) + ")";
      FUZZ_CHECK(e.fd == fd_, at + ": a call on another descriptor");
      if (want_io) {
        FUZZ_CHECK(e.call == (read ? Call::kRecv : Call::kSend), at + ": not a " + op);
        FUZZ_CHECK(e.arg == flags_wanted, at + ": flags " + std::to_string(e.arg) + ", wanted " +
                                              std::to_string(flags_wanted));
        Want w;
        if (e.result > 0) {
          w.count = static_cast<size_t>(e.result);
        } else if (e.result == 0) {
          w.end = read;
        } else if (e.err == EINTR) {
          before = e.at;
          continue;
        } else if (e.err == EAGAIN && now_only) {
          w.text = prefix + "no room to send without waiting";
        } else if (e.err == EAGAIN && timed) {
          want_io = false;
          before = e.at;
          continue;
        } else {
          w.text = prefix + tolvane::base::SystemReason(e.err);
          w.errnum = e.err;
        }
        FUZZ_CHECK(last, at + ": went on after the call that ends it");
        return w;
      }
      FUZZ_CHECK(e.call == Call::kPoll, at + ": not a wait");
      if (end == Clock::time_point::min()) {
        end = opts_.io_timeout.count() > 0 ? std::min(before + opts_.io_timeout, deadline_)
                                           : deadline_;
      }
      FUZZ_CHECK(e.arg == WaitFor(end, before), at + ": a wait of " + std::to_string(e.arg) +
                                                    " ms, wanted " +
                                                    std::to_string(WaitFor(end, before)));
      before = e.at;
      Want w;
      if (e.cancel_ready) {
        w.text = prefix + "cancelled";
        w.cancelled = true;
      } else if (e.result > 0) {
        want_io = true;
        continue;
      } else if (e.result < 0 && e.err != EINTR) {
        w.text = prefix + tolvane::base::SystemReason(e.err);
        w.errnum = e.err;
      } else if (end != Clock::time_point::max() && e.at >= end) {
        w.text = prefix + "i/o timeout";
        w.timeout = true;
      } else {
        continue;
      }
      FUZZ_CHECK(last, at + ": went on after the wait that ends it");
      return w;
    }
    FUZZ_CHECK(false, context + ": returned before its calls said it could");
    return {};
  }

  void Check(const IoResult& r, const Want& w, const std::string& context) {
    const bool error_ok = w.end ? r.err == EndOfStream() : r.err.text() == w.text;
    // The kind the text stands for: an errno's, the time-out's, the cancel's,
    // or none (the end, WriteNow's "no room").
    const Error::Kind kind = w.errnum != 0 ? Error::Kind::kSystem
                             : w.timeout   ? Error::Kind::kTimeout
                             : w.cancelled ? Error::Kind::kCancelled
                                           : Error::Kind::kOther;
    FUZZ_CHECK(r.count == w.count && error_ok && (w.end || r.err != EndOfStream()) &&
                   r.err.kind() == kind && r.err.code() == w.errnum,
               context + ": " + Show(r) + ", " + ShowKind(r.err) + ", wanted count " +
                   std::to_string(w.count) +
                   (w.end ? " and the end" : " error \"" + w.text + "\"") + " errno " +
                   std::to_string(w.errnum));
    if (w.cancelled) cancelled_ = true;
  }

  // A call that must make no system call and return `w`.
  bool Refused(size_t from, const IoResult& r, const Want& w, const std::string& context) {
    FUZZ_CHECK(sys_.log().size() == from, context + ": a system call where none was due");
    Check(r, w, context);
    return true;
  }

  void Read(size_t len) {
    std::string buf(len, '\0');
    op_start_ = sys_.now();
    const size_t from = sys_.log().size();
    const IoResult r = stream_->Read(buf.data(), len);
    const std::string context = "Read(" + std::to_string(len) + ")";
    const std::string prefix = "read tcp " + address_ + ": ";
    if (closed_) {
      Refused(from, r, {0, prefix + "bad file descriptor", false, false, false, EBADF}, context);
      return;
    }
    Want end;
    end.end = true;
    if (len == 0 || interrupted_) {
      Refused(from, r, end, context);
      return;
    }
    if (Timed() && cancelled_) {
      Refused(from, r, {0, prefix + "cancelled", false, false, true}, context);
      return;
    }
    if (Timed() && deadline_ != Clock::time_point::max() && op_start_ >= deadline_) {
      Refused(from, r, {0, prefix + "i/o timeout", false, true, false}, context);
      return;
    }
    const Want w = Walk(from, true, Timed() ? MSG_DONTWAIT : 0, false, context);
    Check(r, w, context);
    FUZZ_CHECK(buf.compare(0, r.count, peer_sent_, read_at_, r.count) == 0,
               context + ": not the bytes the peer sent next");
    read_at_ += r.count;
  }

  void Write(unsigned kind, size_t len) {
    const std::string bytes = Payload(len);
    op_start_ = sys_.now();
    const size_t from = sys_.log().size();
    const size_t sent_before = sys_.outbound().size();
    const IoResult r = kind == 1   ? stream_->Write(bytes.data(), len)
                       : kind == 2 ? stream_->WritePart(bytes.data(), len)
                                   : stream_->WriteNow(bytes.data(), len);
    const char* names[] = {"", "Write", "WritePart", "WriteNow"};
    const std::string context = std::string(names[kind]) + "(" + std::to_string(len) + ")";
    const std::string prefix = "write tcp " + address_ + ": ";
    const bool now_only = kind == 3;
    if (closed_) {
      Refused(from, r, {0, prefix + "bad file descriptor", false, false, false, EBADF}, context);
      return;
    }
    if (len == 0) {
      Refused(from, r, {}, context);
      return;
    }
    if (interrupted_) {
      Refused(from, r, {0, prefix + "broken pipe", false, false, false, EPIPE}, context);
      return;
    }
    if (!now_only && Timed() && cancelled_) {
      Refused(from, r, {0, prefix + "cancelled", false, false, true}, context);
      return;
    }
    if (!now_only && Timed() && deadline_ != Clock::time_point::max() && op_start_ >= deadline_) {
      Refused(from, r, {0, prefix + "i/o timeout", false, true, false}, context);
      return;
    }
    const int flags =
        MSG_NOSIGNAL | (kind == 2 ? MSG_MORE : 0) | (now_only || Timed() ? MSG_DONTWAIT : 0);
    const Want w = Walk(from, false, flags, now_only, context);
    Check(r, w, context);
    FUZZ_CHECK(sys_.outbound().size() == sent_before + r.count &&
                   sys_.outbound().compare(sent_before, r.count, bytes, 0, r.count) == 0,
               context + ": the socket took other bytes than the count says");
  }

  FakeSystem sys_;
  tolvane::base::TcpOptions opts_;
  std::string host_;
  std::string address_;
  int cancel_fd_ = -1;
  bool cancel_raised_ = false;
  std::unique_ptr<tolvane::base::TcpStream> stream_;
  int fd_ = -1;
  // The model of the stream.
  bool closed_ = false;
  bool interrupted_ = false;
  bool cancelled_ = false;  // a wait saw the cancel
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point op_start_;
  // The peer.
  std::string peer_sent_;
  size_t read_at_ = 0;
  uint32_t payload_counter_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t ops = std::min<size_t>(static_cast<uint8_t>(input[1]), kMaxOps);
  if (size < 2 + ops) return 0;
  Run run(static_cast<uint8_t>(input[0]), input.substr(2 + ops));
  if (!run.Dial()) return 0;
  for (size_t i = 0; i < ops; ++i) run.Op(static_cast<uint8_t>(input[2 + i]));
  return 0;
}
