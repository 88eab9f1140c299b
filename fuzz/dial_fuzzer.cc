// Fuzzes tolvane::Dial with its options (a CancelSource, call_timeout,
// io_timeout, connect_timeout) and the calls on the connection it makes, over
// scripted system calls (fuzz/fake_system.h) with the fake's clock; and a
// connection over a program's stream that throws from Read, Write or Close.
// The input is
//
//   byte 0     bit 0 a CancelSource; bits 1-2 call_timeout (0 none, 1 5 ms,
//              2 100 ms, 3 none); bits 3-4 io_timeout (0 none, 1 3 ms, 2
//              50 ms, 3 none); bit 5 connect_timeout 20 ms; bit 6 the
//              connection is over a program's stream that throws, not a
//              dial (without the source); bit 7 the source cancelled
//              before the dial
//   byte 1     k: how many call bytes follow (at most 8)
//   k bytes    calls: bits 0-2 0 ShakeHands, 1 RunCommand, 2 CallMethod, 3
//              CallMethod of an input past the int32 limit, 4 BindMethod of a
//              name past it, 5 GetVersion, 6 the source's Cancel, 7 the
//              clock moves by bits 3-7 times 2 ms; bit 3 (RunCommand,
//              CallMethod) the sink throws something that is no
//              std::exception at its first call (Text or Flush)
//   bytes 2-3  n, little-endian: the server's bytes that follow, after the
//              handshake answer
//   the rest   the fates of the system calls; with the throwing stream, the
//              first says at which of its calls it throws (bits 0-3) and
//              what (bits 4-5: a std::runtime_error, one with no text, an
//              int, std::bad_alloc)
//
// Checked: a dial with a cancelled source fails with the cancel and leaves no
// socket; after the source's Cancel every call fails "NAME: cancelled"; a call
// that times out ran on the clock for at least the shorter of the time-outs
// asked for; a request past the int32 limit is refused ("NAME: request too
// large (N bytes)") without a byte written, and leaves the connection as it
// was; what a stream or a sink throws comes back as "NAME: stream threw:
// WHAT" or "NAME: sink threw: unknown" (out of memory for std::bad_alloc),
// never out of a call; a failure that is no verdict leaves the connection out
// of step; every socket is closed by the end.
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/fake_system.h"
#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/server_errors.h"

namespace {

using fuzz_support::FakeSystem;
using std::chrono::milliseconds;
using tolvane::Error;

const std::string kAnswer("DFHack!\n\x01\x00\x00\x00", 12);
const std::string kAddress = "127.0.0.1:5000";
constexpr size_t kHuge = size_t{1} << 31;  // one past the int32 limit

// kHuge bytes of address space that nothing may read: a request that large
// must be refused on its size alone.
std::string_view Huge() {
  static void* const p =
      ::mmap(nullptr, kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  FUZZ_CHECK(p != MAP_FAILED, "mmap of the huge input");
  return std::string_view(static_cast<const char*>(p), kHuge);
}

struct NotAnException {};

// A sink that throws something that is no std::exception at its first call,
// a Text or a Flush.
class ThrowingSink final : public tolvane::TextSink {
 public:
  Error Text(std::string_view, std::optional<tolvane::Color>) override {
    ++texts;
    throw NotAnException{};
  }
  Error Flush() override {
    ++texts;
    throw NotAnException{};
  }
  int texts = 0;  // calls
};

// A program's stream over the server's bytes that throws at its n-th call.
class ThrowingStream final : public tolvane::ByteStream {
 public:
  ThrowingStream(std::string bytes, size_t at, int what)
      : bytes_(std::move(bytes)), at_(at), what_(what) {}
  tolvane::IoResult Read(char* buf, size_t len) override {
    Step();
    const size_t n = std::min(len, bytes_.size() - read_);
    std::copy_n(bytes_.data() + read_, n, buf);
    read_ += n;
    return {n, n > 0 ? Error() : tolvane::EndOfStream()};
  }
  tolvane::IoResult Write(const char*, size_t len) override {
    Step();
    return {len, {}};
  }
  Error Close() override {
    Step();
    return {};
  }
  // What it threw, as the call's error must name it; empty before it has.
  std::string threw;

 private:
  void Step() {
    if (calls_++ != at_) return;
    switch (what_) {
      case 0:
        threw = "boom";
        throw std::runtime_error("boom");
      case 1:
        threw = "unknown";
        throw std::runtime_error("");
      case 2:
        threw = "unknown";
        throw 7;
      default:
        threw = "out of memory";
        throw std::bad_alloc();
    }
  }
  std::string bytes_;
  size_t read_ = 0;
  size_t calls_ = 0;
  const size_t at_;
  const int what_;
};

std::string NameOf(unsigned kind) {
  const char* names[] = {"ShakeHands", "RunCommand", "CallMethod",
                         "CallMethod", "BindMethod", "GetVersion"};
  return names[kind];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto options = static_cast<uint8_t>(input[0]);
  const size_t k = std::min<size_t>(static_cast<uint8_t>(input[1]), 8);
  if (size < 4 + k) return 0;
  const std::string_view calls = input.substr(2, k);
  const size_t n = static_cast<uint8_t>(input[2 + k]) | static_cast<uint8_t>(input[3 + k]) << 8;
  if (size < 4 + k + n) return 0;
  const std::string server = kAnswer + std::string(input.substr(4 + k, n));
  const std::string_view fates = input.substr(4 + k + n);

  const int call_ms[4] = {0, 5, 100, 0};
  const int io_ms[4] = {0, 3, 50, 0};
  tolvane::DialOptions opts;
  opts.call_timeout = milliseconds(call_ms[(options >> 1) & 3]);
  opts.io_timeout = milliseconds(io_ms[(options >> 3) & 3]);
  if (options & 32) opts.connect_timeout = milliseconds(20);
  const bool throwing = (options & 64) != 0;

  FakeSystem sys(throwing ? std::string_view() : fates);
  sys.hosts = {"127.0.0.1"};
  sys.inbound = server;
  sys.peer_ended = true;
  std::optional<tolvane::CancelSource> source;
  bool cancelled = false;
  if ((options & 1) != 0 && !throwing) {
    source.emplace();
    opts.cancel = *source;
    sys.raise_cancel = [&] {
      source->Cancel();
      cancelled = true;
    };
    if (options & 128) {
      source->Cancel();
      cancelled = true;
    }
  }

  std::optional<tolvane::Conn> conn;
  std::shared_ptr<ThrowingStream> thrower;
  if (throwing) {
    const uint8_t fate = fates.empty() ? 0 : static_cast<uint8_t>(fates[0]);
    thrower = std::make_shared<ThrowingStream>(server, fate & 15, (fate >> 4) & 3);
    conn.emplace(thrower, false);
  } else {
    auto [dialled, err] = tolvane::Dial(kAddress, opts);
    const std::string context = "Dial: \"" + std::string(err.text()) + "\"";
    FUZZ_CHECK(dialled.has_value() != static_cast<bool>(err), context);
    if (cancelled && !err) {
      FUZZ_CHECK(false, context + ": a cancelled source dialled");
    }
    if (cancelled || tolvane::IsCancelled(err)) {
      FUZZ_CHECK(err.text() == "dial tcp " + kAddress + ": cancelled" &&
                     tolvane::IsCancelled(err) && cancelled,
                 context);
    }
    if (err) {
      FUZZ_CHECK(sys.open_sockets() == 0, context + ": a socket left open");
      return 0;
    }
    conn = std::move(*dialled);
  }

  for (const char byte : calls) {
    const auto c = static_cast<uint8_t>(byte);
    const unsigned kind = c & 7;
    if (kind == 6) {
      if (source) {
        source->Cancel();
        cancelled = true;
      }
      continue;
    }
    if (kind == 7) {
      sys.Advance(milliseconds(2 * (c >> 3)));
      continue;
    }
    const bool usable = conn->Usable();
    const bool sink_throws = (c & 8) != 0 && (kind == 1 || kind == 2);
    const std::string sent_before = sys.outbound();
    const FakeSystem::Clock::time_point start = sys.now();
    ThrowingSink sink;
    const std::string before_threw = thrower ? thrower->threw : "";
    Error err;
    switch (kind) {
      case 0:
        err = conn->ShakeHands();
        break;
      case 1:
        err =
            sink_throws ? conn->RunCommand("cmd", {"a"}, sink) : conn->RunCommand("cmd", {"a"}).err;
        break;
      case 2:
        err = sink_throws ? conn->CallMethod(7, "\x08\x01", sink).err
                          : conn->CallMethod(7, "\x08\x01").err;
        break;
      case 3:
        err = conn->CallMethod(7, Huge()).err;
        break;
      case 4:
        err = conn->BindMethod(Huge(), "dfproto.EmptyMessage", "dfproto.EmptyMessage").err;
        break;
      default:
        err = conn->GetVersion().err;
        break;
    }
    const std::string name = NameOf(kind);
    const std::string context = name + ": \"" + std::string(err.text()) + "\"";
    if (!usable) {
      FUZZ_CHECK(err && !conn->Usable(), context + ": an unusable connection answered");
      continue;
    }
    if (cancelled) {
      FUZZ_CHECK(err.text() == name + ": cancelled" && tolvane::IsCancelled(err),
                 context + ": after the source's Cancel");
      FUZZ_CHECK(!conn->Usable(), context + ": usable after the cancel");
      continue;
    }
    if (kind == 3 || kind == 4) {
      const std::string prefix = name + ": request too large (";
      FUZZ_CHECK(err.text().substr(0, prefix.size()) == prefix &&
                     err.text().substr(err.text().size() - 7) == " bytes)",
                 context + ": not refused for its size");
      FUZZ_CHECK(sys.outbound() == sent_before && conn->Usable() == usable,
                 context + ": a refusal that wrote or changed the connection");
      continue;
    }
    if (tolvane::IsTimeout(err)) {
      milliseconds least = milliseconds::max();
      if (opts.io_timeout.count() > 0) least = opts.io_timeout;
      if (opts.call_timeout.count() > 0) least = std::min(least, opts.call_timeout);
      FUZZ_CHECK(!throwing && least != milliseconds::max() && sys.now() - start >= least,
                 context + ": a time-out before the time");
    }
    if (thrower && thrower->threw != before_threw) {
      const std::string want = thrower->threw == "out of memory"
                                   ? name + ": out of memory"
                                   : name + ": stream threw: " + thrower->threw;
      FUZZ_CHECK(err.text() == want, context + ": wanted \"" + want + "\"");
    }
    if (sink.texts > 0) {
      FUZZ_CHECK(err.text() == name + ": sink threw: unknown" && !conn->Usable(),
                 context + ": what the sink threw");
    }
    if (err && !tolvane::ServerErrorCode(err)) {
      FUZZ_CHECK(!conn->Usable() || sys.outbound() == sent_before,
                 context + ": usable after a failure that wrote");
    }
  }
  const std::string before_threw = thrower ? thrower->threw : "";
  const Error close_err = conn->Close();
  if (thrower && thrower->threw != before_threw && thrower->threw != "out of memory") {
    FUZZ_CHECK(close_err.text() == "Close: stream threw: " + thrower->threw,
               "Close: \"" + std::string(close_err.text()) + "\"");
  }
  conn.reset();
  thrower.reset();
  FUZZ_CHECK(sys.open_sockets() == 0, "a socket left open after Close");
  return 0;
}
