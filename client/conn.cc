// How a call travels: the connection's state, the call under way (Run's
// refusals, its start and end, out of step), the handshake, the one exchange
// that every other call is (the request, then replies until the server's
// verdict), the byte-level steps below it, Close and Cancel. Which call it is
// lives in conn_calls.cc.
#include "tolvane/conn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "base/deadline.h"
#include "base/quote.h"
#include "base/system_calls.h"
#include "base/write_all.h"
#include "client/conn_impl.h"
#include "client/server_verdict.h"
#include "dfproto/text_walk.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"

namespace tolvane {

namespace {

constexpr Error::Fixed kClosed("connection is closed");
constexpr Error::Fixed kCloseOutOfMemory("Close: out of memory", Error::Kind::kOutOfMemory);
constexpr Error::Fixed kShakeHandsNoMemory("ShakeHands: out of memory", Error::Kind::kOutOfMemory);
// The handshake, also Reset's; it gives no verdict to name.
constexpr Call kShakeHands{"ShakeHands", kShakeHandsNoMemory};

// "NAME: cancelled".
Error CancelledError(std::string_view name) {
  return Error::New(std::string(name) + ": cancelled", Error::Kind::kCancelled);
}

// A reply's body size: none for a failure reply, whose size field holds its
// result code; negative for a reply that cannot be read.
int64_t BodySize(const header& h) { return h.id == idReplyFail ? 0 : h.size; }

// What `name`'s `who` threw, from inside its catch: "NAME: WHO threw: WHAT",
// WHAT being the exception's what(), "unknown" for one that is not a
// std::exception or has no text. A std::bad_alloc is thrown on, for the call
// to catch where it runs; so is one from making the text.
Error ThrewError(std::string_view name, std::string_view who) {
  const char* what = "unknown";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    if (e.what() != nullptr && *e.what() != '\0') what = e.what();
  } catch (...) {
  }
  std::string text(name);
  text.append(": ").append(who).append(" threw: ").append(what);
  return Error::New(std::move(text));
}

}  // namespace

const Error& ClosedError() noexcept {
  static const Error closed = kClosed.error();
  return closed;
}

Conn::Impl::Impl(std::shared_ptr<ByteStream> s, bool d) : debug(d) {
  if (s == nullptr) {
    closed = true;
    interrupt_state.store(kStreamGone);
  } else {
    Install(std::move(s), nullptr);
  }
}

Conn::Conn(std::shared_ptr<ByteStream> stream, bool debug)
    : impl_(std::make_shared<Impl>(std::move(stream), debug)) {}

// ---- the public calls of this file. Each holds the state in a local, as a
// sink may drop the last copy of the Conn that it was called on.

Error Conn::ShakeHands() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Run(kShakeHands, Impl::PerCall{timeout_, cancel_.get()},
                   [&] { return impl->HandShake(); });
}

Error Conn::Close() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Close();
}

void Conn::Cancel() const noexcept { impl_->Cancel(); }

bool Conn::Usable() const noexcept {
  return !impl_->closed && !impl_->out_of_step && !impl_->connection_cancelled();
}

Conn Conn::With(const CallOptions& options) const noexcept {
  Conn handle(*this);
  handle.timeout_ = options.timeout;
  handle.cancel_ = options.cancel ? options.cancel->state_ : nullptr;
  return handle;
}

Error Conn::Reset() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Reset();
}

// ---- the call under way

Error Conn::Impl::Refused(std::string_view name, const PerCall& per) {
  if (closed) return ClosedError();
  if (running)
    return Error::New(std::string(name) + ": called from inside a sink of this connection");
  if (out_of_step) return out_of_step;
  // A Cancel with no call under way cancels this one, whatever it is: also
  // one that would touch nothing (a remembered bind, a refused id), as a
  // cancelled connection never answers with success. A handle's source
  // refuses its call alone: nothing was written.
  const bool by_connection = connection_cancelled();
  if (by_connection || (per.cancel != nullptr && per.cancel->cancelled())) {
    Error err = CancelledError(name);
    if (by_connection) PutOutOfStep(err);
    return err;
  }
  return {};
}

Error Conn::Impl::OutOfMemory(const Call& call) noexcept {
  if (!call.program_method) return call.out_of_memory.error();
  // Its own name, if memory for the text is back; else CallMethod's.
  try {
    return Error::New(std::string(call.name) + ": out of memory", Error::Kind::kOutOfMemory);
  } catch (const std::bad_alloc&) {
    return call.out_of_memory.error();
  }
}

void Conn::Impl::BeginLimits() {
  if (bound.count() > 0) {
    deadline = base::DeadlineAfter(bound);
    stream->SetDeadline(deadline);
  }
  if (call_source != nullptr && tcp != nullptr) tcp->SetCallCancel(call_source->fd);
}

void Conn::Impl::EndLimits(const Outcome& out) noexcept {
  const bool bounded = bound.count() > 0;
  bound = std::chrono::milliseconds{0};
  if (call_source != nullptr && tcp != nullptr && !closed) tcp->SetCallCancel(-1);
  call_source = nullptr;
  if (closed) {
    Release();  // closed from the sink: what the call read is no longer needed
    return;
  }
  // The call's bound is the call's alone: a later Close must not meet it.
  if (bounded) stream->SetDeadline(std::chrono::steady_clock::time_point::max());
  if (out.err && !out.in_step && IsTimeout(out.err)) timed_out = true;
}

void Conn::Impl::PutOutOfStep(const Error& cause) {
  if (out_of_step) return;
  std::string text = "connection unusable after: ";
  text.append(cause.text());
  out_of_step = Error::New(std::move(text));
}

Error Conn::Impl::Fail(const Error& cause) const { return Error::Wrap(call->name, cause); }

Error Conn::Impl::StreamFailure(const Error& err) const {
  if (cancelled()) return Cancelled();
  // A wait that the call's deadline ended, not the io_timeout: said as such.
  if (IsTimeout(err) && bound.count() > 0 && base::system_calls.now() >= deadline) {
    return Error::New(std::string(call->name) + ": call deadline exceeded (" +
                          std::to_string(bound.count()) + " ms)",
                      Error::Kind::kTimeout);
  }
  return Fail(err);
}

Error Conn::Impl::Cancelled() const { return CancelledError(call->name); }

Error Conn::Impl::RequestTooLarge(size_t size) const {
  return Error::New(std::string(call->name) + ": request too large (" + std::to_string(size) +
                    " bytes)");
}

Error Conn::Impl::Threw(std::string_view who) const { return ThrewError(call->name, who); }

// ---- the handshake

Conn::Impl::Outcome Conn::Impl::HandShake() {
  wrote = true;  // every failure of the handshake leaves the peer in doubt
  if (debug) {
    Debug(call->name, "ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  }
  if (Error err = write(handshakeRequest)) return OutOfStep(StreamFailure(err));

  // Take no more than the 12 bytes, so whatever came with them stays in the
  // reader for the next read, and stop as soon as the answer cannot match, so
  // that some other kind of server fails at once instead of keeping us waiting.
  std::string_view held = reader->Buffered();
  Error read_err;
  while (held.size() < handshakeResponse.size() &&
         held == handshakeResponse.substr(0, held.size())) {
    if ((read_err = reader->Fill())) break;
    held = reader->Buffered();
  }
  if (cancelled()) return OutOfStep(Cancelled());
  // A time-out is no answer at all: said as such, not as a wrong one; so is
  // a reader that found no memory for the answer.
  if (IsTimeout(read_err)) return OutOfStep(StreamFailure(read_err));
  if (IsOutOfMemory(read_err)) return OutOfStep(call->out_of_memory.error());
  const size_t got = std::min(held.size(), handshakeResponse.size());
  std::string response(handshakeResponse.size(), '\0');
  if (got > 0) std::memcpy(response.data(), held.data(), got);
  reader->Consume(got);
  if (debug) Debug(call->name, "ShakeHands: received handshake response: " + base::Quote(response));
  // The answer is compared as 12 bytes, zeros where nothing came. An answer
  // that the stream ended early is taken so: its last bytes are zeros, and
  // the call that reads next meets the end. One cut short by any other error
  // (a reset, a failed read) is no answer.
  const bool ended = !read_err || read_err == EndOfStream();
  if (response != handshakeResponse || (got < response.size() && !ended)) {
    return OutOfStep(
        Error::New("ShakeHands: received wrong hand shake response: " + base::Quote(response)));
  }
  return InStep();
}

// ---- the exchange

// The caller's sink as the text walk sees it: a Close or a Cancel from the
// sink ends the walk at once, so that the sink hears nothing after it.
class Conn::Impl::Watched final : public TextSink {
 public:
  Watched(TextSink& sink, const Impl& impl) : sink_(sink), impl_(impl) {}
  // Not inlined: with no other sink in this file, the compiler would guess
  // that the caller's sink is one more Watched, and unroll that guess.
  [[gnu::noinline]] Error Text(std::string_view text, std::optional<Color> color) override {
    if (Error err = sink_.Text(text, color)) return err;
    if (impl_.closed) [[unlikely]]
      return ClosedError();
    // The sink's own Conn::Cancel; a cancel source's is seen at the next
    // reply, as every cancel from outside is.
    if (impl_.cancel_requested.load(std::memory_order_acquire)) [[unlikely]]
      return impl_.Cancelled();
    return {};
  }

 private:
  TextSink& sink_;
  const Impl& impl_;
};

Conn::Impl::Outcome Conn::Impl::Exchange(headerId id, std::string_view method,
                                         std::string_view input, TextSink& sink,
                                         std::string_view* output) {
  if (Error err = TooLarge(input.size())) return InStep(err);
  // Run looked before the call; this is for a cancel since, such as one
  // between a typed call's bind and its call. A handle's source refuses the
  // exchange alone, before anything of it is written.
  if (cancelled()) [[unlikely]]
    return connection_cancelled() ? OutOfStep(Cancelled()) : InStep(Cancelled());
  // The header and the input leave together, in one segment; a header with
  // no input after it goes alone, as one held back for more would wait.
  if (tracing()) {
    Debug(call->name,
          "sending request: method id " + std::to_string(id) + " (" + std::string(method) + "), " +
              std::to_string(input.size()) + " bytes",
          true);
  }
  const auto head = header{id, static_cast<int32_t>(input.size())}.marshal();
  if (Error err = write(std::string_view(head.data(), head.size()),
                        input.empty() ? Send::kWhole : Send::kPart)) {
    return OutOfStep(StreamFailure(err));
  }
  if (!input.empty()) {
    if (Error err = write(input)) return OutOfStep(StreamFailure(err));
  }

  // The sink's error ends the call as it is; so do a Close and a Cancel from
  // the sink, after which it hears nothing more.
  Watched watched(sink, *this);
  for (;;) {
    header reply;
    if (Error err = FlushBeforeWait(sink, kHeaderSize)) return OutOfStep(err);
    if (Error err = readHeader(&reply)) return OutOfStep(StreamFailure(err));
    const int64_t size = BodySize(reply);
    if (size < 0) {
      return OutOfStep(Error::New(std::string(call->name) + ": invalid reply size " +
                                  std::to_string(reply.size)));
    }
    std::string_view body;
    if (size > 0) {
      if (Error err = FlushBeforeWait(sink, static_cast<size_t>(size))) return OutOfStep(err);
      if (Error err = readBody(static_cast<size_t>(size), &body)) {
        return OutOfStep(StreamFailure(err));
      }
    }
    // A cancel is seen on every reply, also one the reader held, as the
    // interrupted stream may still hand out what it had queued.
    if (cancelled()) return OutOfStep(Cancelled());
    switch (reply.id) {
      case idReplyFail:  // the server's verdict: its code travels in the size field
        if (tracing()) LogVerdict(reply);
        return InStep(Verdict(reply.size));
      case idReplyText: {
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it reaches the sink; no notification is built,
        // as its records would cost many times the body's size. The sink's
        // error ends the call as it is, the body's as "NAME: CAUSE".
        bool stopped = false;
        bool threw = false;
        Error err =
            Caught([&] { return dfproto::ForEachText(body, watched, &stopped); }, "sink", &threw);
        if (err) [[unlikely]]
          return OutOfStep(stopped || threw ? std::move(err) : Fail(err));
        break;
      }
      case idReplyResult:
        if (tracing()) LogVerdict(reply);
        *output = body;
        return InStep();
      default:
        // Not the verdict: the server and the client no longer agree on
        // what comes next. The text is the tool's, not a result code's.
        return OutOfStep(Error::New("failure"));
    }
  }
}

// ---- Close and Cancel

namespace {

// One of Close's steps on the stream: what a program's stream throws, as
// Close's error, for Close must not throw (it runs from destructors) and
// must close the stream whatever the write did.
template <typename StreamStep>
Error CloseStep(StreamStep&& step) noexcept {
  try {
    try {
      return step();
    } catch (...) {
      return ThrewError("Close", "stream");
    }
  } catch (const std::bad_alloc&) {
    return kCloseOutOfMemory.error();
  }
}

}  // namespace

Error Conn::Impl::Close() noexcept {
  if (closed) return ClosedError();
  if (stream == nullptr) {  // a Reset that failed left none
    closed = true;
    return {};
  }
  if (debug) Debug("Close", "Close: sending quit request");
  const auto quit = header{idRequestQuit, 0}.marshal();
  const Error write_err = CloseStep([&] {
    return write(std::string_view(quit.data(), quit.size()), timed_out ? Send::kNow : Send::kWhole);
  });
  closed = true;
  EndInterrupts();
  const Error close_err = CloseStep([&] { return stream->Close(); });
  // A call whose sink closed the connection still reads its reply's views
  // from the reader: released when that call ends.
  if (!running) Release();
  return write_err ? write_err : close_err;
}

// ---- Reset

namespace {

constexpr Error::Fixed kResetNoMemory("Reset: out of memory", Error::Kind::kOutOfMemory);
constexpr Error::Fixed kResetCancelled("Reset: cancelled", Error::Kind::kCancelled);
constexpr Error::Fixed kResetNotDialled("Reset: the connection was not made by Dial");

}  // namespace

Error Conn::Impl::Reset() noexcept {
  if (closed) return ClosedError();
  if (address.empty()) return kResetNotDialled.error();
  if (connection_cancelled()) return kResetCancelled.error();
  Error err;
  try {
    if (running) return Error::New("Reset: called from inside a sink of this connection");
    // The old stream goes first: Cancel no longer reaches it, and its
    // bindings and whatever it held go with it.
    EndInterrupts();
    if (stream != nullptr) (void)CloseStep([&] { return stream->Close(); });
    Release();
    tcp = nullptr;
    bindings.clear();
    timed_out = false;
    out_of_step = {};
    auto [dialled, dial_err] = base::DialTcp(address, tcp_options);
    if (dial_err) {
      err = Error::Wrap("Reset", dial_err);
    } else {
      base::TcpStream* const as_tcp = dialled.get();
      Install(std::move(dialled), as_tcp);
      if (connection_cancelled()) {
        err = kResetCancelled.error();
      } else if (Error shake = Run(kShakeHands, PerCall{},  // call_timeout bounds it alone
                                   [&] { return HandShake(); })) {
        out_of_step = {};
        err = Error::Wrap("Reset", shake);
      }
    }
    if (err) PutOutOfStep(err);
  } catch (const std::bad_alloc&) {
    err = kResetNoMemory.error();
    if (!out_of_step) out_of_step = kUnusableWithoutCause.error();
  }
  return err;
}

void Conn::Impl::Install(std::shared_ptr<ByteStream> s, base::TcpStream* as_tcp) noexcept {
  stream = std::move(s);
  tcp = as_tcp;
  reader.emplace(stream.get());
  interruptible.store(stream.get(), std::memory_order_relaxed);
  // Cancel reaches the new stream from here on.
  interrupt_state.fetch_and(~kStreamGone, std::memory_order_release);
}

void Conn::Impl::Cancel() noexcept {
  const int saved_errno = errno;
  cancel_requested.store(true, std::memory_order_release);
  if ((interrupt_state.fetch_add(1, std::memory_order_acq_rel) & kStreamGone) == 0) {
    interruptible.load(std::memory_order_relaxed)->Interrupt();
  }
  interrupt_state.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

void Conn::Impl::EndInterrupts() noexcept {
  interrupt_state.fetch_or(kStreamGone, std::memory_order_acq_rel);
  // A Cancel in another thread is inside Interrupt: a system call, soon done.
  while ((interrupt_state.load(std::memory_order_acquire) & ~kStreamGone) != 0) {
    std::this_thread::yield();
  }
}

void Conn::Impl::Release() noexcept {
  reader.reset();  // drops whatever was read ahead
  stream.reset();
}

// ---- the byte-level steps

Error Conn::Impl::write(std::string_view b, Send send) {
  wrote = true;
  size_t done = 0;
  while (done < b.size()) {
    const char* const rest = b.data() + done;
    const size_t left = b.size() - done;
    const IoResult r = send == Send::kWhole  ? stream->Write(rest, left)
                       : send == Send::kPart ? stream->WritePart(rest, left)
                                             : stream->WriteNow(rest, left);
    if (r.err) return r.err;
    if (r.count == 0) {
      // A stream that takes nothing without saying why would hold us here for ever.
      return base::ShortWrite(done, b.size());
    }
    done += std::min(r.count, b.size() - done);
  }
  return {};
}

void Conn::Impl::logReceived(std::string_view eight) const {
  Debug(call->name, "readHeader: received header [" + base::HexSpaced(eight) + "]");
}

void Conn::Impl::Debug(std::string_view call_name, std::string_view text,
                       bool hook_only) const noexcept {
  if (log_hook == nullptr) {
    if (!hook_only) Log(text);
    return;
  }
  // Logging never fails its caller: what the hook throws is lost with its line.
  try {
    log_hook(LogRecord{address, number, call_name, text, std::chrono::system_clock::now()});
  } catch (...) {
  }
}

void Conn::Impl::LogVerdict(const header& h) const {
  std::string text = "verdict: ";
  if (h.id == idReplyResult) {
    text.append("result, ").append(std::to_string(h.size)).append(" bytes");
  } else {
    const std::string_view name = ResultCodeName(static_cast<ResultCode>(h.size));
    text.append(name.empty() ? "result code" : name)
        .append(" (")
        .append(std::to_string(h.size))
        .append(")");
  }
  Debug(call->name, text, true);
}

void Conn::Impl::logHeader(std::string_view got, const header& h) const {
  logReceived(got);
  Debug(call->name, "readHeader: unmarshaled header: " + FormatHeader(h));
}

Error Conn::Impl::headerFailed(Error err, std::string_view got) const {
  if (debug) {
    // What did not arrive shows as zeros.
    char b[kHeaderSize] = {};
    if (!got.empty()) std::memcpy(b, got.data(), got.size());
    logReceived(std::string_view(b, kHeaderSize));
  }
  // Running out of memory is no fault of the header: left as it is, for the
  // call to name.
  if (reader->out_of_memory()) return err;
  return Error::Wrap("readHeader", err);
}

}  // namespace tolvane
