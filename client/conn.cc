// Conn: a connection's state (Conn::Impl) and every step it is made of, from
// Dial to Close. The reply loop of RunCommand reads top to bottom in
// Impl::Exchange; the byte-level steps below it (write, readHeader, readBody,
// takeHeldReply) are Impl's own.
#include "tolvane/conn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/buffered_reader.h"
#include "base/quote.h"
#include "base/tcp_stream.h"
#include "base/write_all.h"
#include "client/framing.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tolvane/core_protocol.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"

namespace tolvane {

namespace {

// The fixed errors, returned where nothing may be allocated. Each is made on
// first use, and the first use is made while the program loads (below), so
// that running out of memory later cannot be the first to make one.
const Error& CloseOutOfMemory() {
  static const Error err = Error::New("Close: out of memory", Error::Kind::kOutOfMemory);
  return err;
}

const Error& DialOutOfMemory() {
  static const Error err = Error::New("Dial: out of memory", Error::Kind::kOutOfMemory);
  return err;
}

// What each exchange returns for itself, under its own name.
struct CallErrors {
  Error out_of_memory;  // where no size is known
  Error cancelled;      // after Cancel
  Error nested;         // called by a sink of the connection's own call
};

// `call`'s own errors: "CALL: out of memory", "CALL: cancelled", ...
CallErrors ErrorsOf(const std::string& call) {
  return {
      Error::New(call + ": out of memory", Error::Kind::kOutOfMemory),
      Error::New(call + ": cancelled", Error::Kind::kCancelled),
      Error::New(call + ": called from inside a sink of this connection"),
  };
}

const CallErrors& ShakeHandsErrors() {
  static const CallErrors errors = ErrorsOf("ShakeHands");
  return errors;
}

const CallErrors& RunCommandErrors() {
  static const CallErrors errors = ErrorsOf("RunCommand");
  return errors;
}

// The out-of-step error when its own text could not be made.
const Error& UnusableWithoutCause() {
  static const Error err = Error::New("connection unusable after a failure that ran out of memory");
  return err;
}

[[maybe_unused]] const bool kFixedErrorsMade =
    (ClosedError(), CloseOutOfMemory(), DialOutOfMemory(), ShakeHandsErrors(), RunCommandErrors(),
     UnusableWithoutCause(), true);

Error Fail(const Error& cause) { return Error::Wrap("RunCommand", cause); }

// The buffered form's sink: every text appended to the caller's output.
class AppendTo final : public TextSink {
 public:
  explicit AppendTo(OutputBuffer& output) : output_(output) {}
  Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color>) override {
    return output_.Append(text);
  }

 private:
  OutputBuffer& output_;
};

}  // namespace

const Error& ClosedError() noexcept {
  static const Error err = Error::New("connection is closed");
  return err;
}

// What every copy of a Conn shares, and the steps that act on it. One caller
// at a time, but for Cancel (below), which may come from anywhere.
struct Conn::Impl {
  Impl(std::shared_ptr<ByteStream> s, bool d)
      : stream(std::move(s)), interruptible(stream.get()), debug(d) {
    closed = stream == nullptr;
    if (closed) {
      interrupt_state.store(kStreamGone);
    } else {
      reader.emplace(stream.get());
    }
  }

  // How an exchange ended: its error, and whether the connection is still in
  // step (the server gave its verdict, or nothing was written).
  struct Outcome {
    Error err;
    bool in_step = false;
  };

  Error ShakeHands() noexcept;
  Error RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                   TextSink& sink) noexcept;
  Error Close() noexcept;
  void Cancel() noexcept;

  class Watched;

  // The exchanges proper, which may throw std::bad_alloc.
  Outcome HandShake();
  Outcome Exchange(std::string_view request, TextSink& sink);

  // The answer to a call that cannot start: the connection is closed, out of
  // step, or busy with the call whose sink makes this one; else no error.
  Error Refusal(const CallErrors& errors) const;
  // Runs `exchange`, counting it as the call under way, and puts the
  // connection out of step when it ends out of step.
  template <typename Step>
  Error Run(const CallErrors& errors, Step&& exchange) noexcept;
  void PutOutOfStep(const Error& cause) noexcept;
  bool cancelled() const { return cancel_requested.load(std::memory_order_acquire); }
  // A failure of the stream, or the cancel that caused it.
  Error StreamFailure(const CallErrors& errors, Error err) const {
    return cancelled() ? errors.cancelled : err;
  }
  // Stops Cancel from reaching the stream, waiting out one under way.
  void EndInterrupts() noexcept;
  // Lets the stream and the reader go once no call needs them.
  void Release() noexcept;

  // Writes all of `b`, continuing short writes; "wrote K bytes, expected N"
  // when the stream takes nothing, else the stream's error. `more`: the
  // message goes on in the next write.
  Error write(std::string_view b, bool more = false);
  // The next 8 bytes as a header, or "readHeader: CAUSE"; with the debug
  // switch on, logs what arrived and what it decodes to.
  Result<std::optional<header>> readHeader();
  // A reply body of `bytes` (at least 1) as *got, a view into the reader
  // valid until its next read; the reader's errors as they are.
  Error readBody(size_t bytes, std::string_view* got);
  // Takes the next reply in place when the reader holds it whole (its header
  // and, but for a failure reply, its body), exactly as readHeader and
  // readBody would take it, debug lines included, and returns true; returns
  // false, having taken nothing, when taking it would wait on the stream.
  // Defined here, as it is on the path of every reply.
  bool takeHeldReply(header* h, std::string_view* body) {
    const std::string_view held = reader->Buffered();
    if (held.size() < kHeaderSize) return false;
    const header got = unmarshalHeader(held);
    size_t size = 0;
    if (got.id != idReplyFail) {  // a failure reply has no body
      if (got.size < 0 || static_cast<size_t>(got.size) > held.size() - kHeaderSize) return false;
      size = static_cast<size_t>(got.size);
    }
    if (debug) [[unlikely]]
      logHeader(held.substr(0, kHeaderSize), got);
    reader->Consume(kHeaderSize + size);
    *h = got;
    *body = std::string_view(held.data() + kHeaderSize, size);
    return true;
  }
  // readHeader's debug lines: what arrived (8 bytes, zeros where nothing
  // did), and what it decodes to.
  void logReceived(std::string_view eight) const;
  void logHeader(std::string_view got, const header& h) const;

  std::shared_ptr<ByteStream> stream;
  // The stream as Cancel reaches it: valid while kStreamGone is not set.
  ByteStream* const interruptible;
  // Every read of the connection goes through this reader, so no byte that
  // it has taken from the stream is lost between steps.
  std::optional<base::BufferedReader> reader;
  const bool debug;
  // Close has run: nothing reaches the stream again. The stream and the
  // reader are released then, or, when Close came from a sink, once the call
  // that runs the sink has ended.
  bool closed = false;
  bool running = false;  // a ShakeHands or RunCommand is under way
  Error out_of_step;     // the answer to every later call, once set

  // Cancel's part, the only state touched from other threads. Its stream
  // access is counted in interrupt_state, whose top bit Close sets before it
  // closes the stream, so that no Interrupt can reach a descriptor that is
  // gone, or reused by then.
  static constexpr uint32_t kStreamGone = 1u << 31;
  std::atomic<bool> cancel_requested{false};
  std::atomic<uint32_t> interrupt_state{0};
  static_assert(std::atomic<bool>::is_always_lock_free &&
                std::atomic<uint32_t>::is_always_lock_free);
};

// The caller's sink as the text walk sees it: a Close or a Cancel from the
// sink ends the walk at once, so that the sink hears nothing after it.
class Conn::Impl::Watched final : public TextSink {
 public:
  Watched(TextSink& sink, const Impl& impl, const CallErrors& errors)
      : sink_(sink), impl_(impl), errors_(errors) {}
  Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color> color) override {
    if (Error err = sink_.Text(text, color)) return err;
    if (impl_.closed) [[unlikely]]
      return ClosedError();
    if (impl_.cancelled()) [[unlikely]]
      return errors_.cancelled;
    return {};
  }

 private:
  TextSink& sink_;
  const Impl& impl_;
  const CallErrors& errors_;
};

Conn::Conn(std::shared_ptr<ByteStream> stream, bool debug)
    : impl_(std::make_shared<Impl>(std::move(stream), debug)) {}

// ---- the public calls. Each holds the state in a local, as a sink may drop
// the last copy of the Conn that it was called on.

Error Conn::ShakeHands() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->ShakeHands();
}

Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                       TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->RunCommand(cmd, args, sink);
}

RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

Error Conn::Close() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Close();
}

void Conn::Cancel() const noexcept { impl_->Cancel(); }

bool Conn::Usable() const noexcept {
  return !impl_->closed && !impl_->out_of_step && !impl_->cancelled();
}

DialResult Dial(std::string_view address, const DialOptions& options) noexcept {
  try {
    auto [stream, err] =
        base::DialTcp(address, base::TcpOptions{options.connect_timeout, options.io_timeout});
    if (err) return {std::nullopt, err};
    return {Conn(std::move(stream), options.debug), {}};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, DialOutOfMemory()};
  }
}

// Without time-outs the TCP layer makes the very system calls it always made.
DialResult Dial(std::string_view address, bool debug) noexcept {
  return Dial(address, DialOptions{.debug = debug});
}

// ---- calls: refusals, the call under way, out of step

Error Conn::Impl::Refusal(const CallErrors& errors) const {
  if (closed) return ClosedError();
  if (running) return errors.nested;
  return out_of_step;
}

template <typename Step>
Error Conn::Impl::Run(const CallErrors& errors, Step&& exchange) noexcept {
  running = true;
  Outcome out;
  try {
    out = exchange();
  } catch (const std::bad_alloc&) {
    out = {errors.out_of_memory, false};
  }
  running = false;
  if (closed) {
    Release();  // closed from the sink: what the call read is no longer needed
  } else if (out.err && !out.in_step) {
    PutOutOfStep(out.err);
  }
  return out.err;
}

void Conn::Impl::PutOutOfStep(const Error& cause) noexcept {
  if (out_of_step) return;
  try {
    out_of_step = Error::New("connection unusable after: " + cause.text());
  } catch (const std::bad_alloc&) {
    out_of_step = UnusableWithoutCause();
  }
}

void Conn::Impl::Cancel() noexcept {
  const int saved_errno = errno;
  cancel_requested.store(true, std::memory_order_release);
  if ((interrupt_state.fetch_add(1, std::memory_order_acq_rel) & kStreamGone) == 0) {
    interruptible->Interrupt();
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

// ---- the exchanges

Error Conn::Impl::ShakeHands() noexcept {
  const CallErrors& errors = ShakeHandsErrors();
  if (Error err = Refusal(errors)) return err;
  return Run(errors, [&] { return HandShake(); });
}

Conn::Impl::Outcome Conn::Impl::HandShake() {
  const CallErrors& errors = ShakeHandsErrors();
  if (cancelled()) return {errors.cancelled};
  if (debug) Log("ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  if (Error err = write(handshakeRequest)) {
    return {StreamFailure(errors, Error::Wrap("ShakeHands", err))};
  }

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
  if (cancelled()) return {errors.cancelled};
  // A time-out is no answer at all: said as such, not as a wrong one; so is
  // a reader that found no memory for the answer.
  if (IsTimeout(read_err)) return {Error::Wrap("ShakeHands", read_err)};
  if (IsOutOfMemory(read_err)) return {errors.out_of_memory};
  const size_t got = std::min(held.size(), handshakeResponse.size());
  std::string response(handshakeResponse.size(), '\0');
  if (got > 0) std::memcpy(response.data(), held.data(), got);
  reader->Consume(got);
  if (debug) Log("ShakeHands: received handshake response: " + base::Quote(response));
  // All 12 bytes must have come: the answer's last three are zeros, so an
  // answer cut short after 9 of them would otherwise pass for the right one.
  if (got < response.size() || response != handshakeResponse) {
    return {Error::New("ShakeHands: received wrong hand shake response: " + base::Quote(response))};
  }
  return {{}, true};
}

Error Conn::Impl::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                             TextSink& sink) noexcept {
  const CallErrors& errors = RunCommandErrors();
  if (Error err = Refusal(errors)) return err;
  // The request, encoded whole, or the refusal that ends the call before
  // anything is written. Out of memory, the one way that encoding can fail,
  // is named as every other allocation of the call is.
  Result<std::string> request;
  try {
    // Its size is known before anything is allocated.
    if (const size_t size = dfproto::RequestSize(cmd, args);
        size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Error::New("RunCommand: request too large (" + std::to_string(size) + " bytes)");
    }
    request = dfproto::MarshalRequest(cmd, args);
    if (request.err) return Fail(request.err);
  } catch (const std::bad_alloc&) {
    return errors.out_of_memory;
  }
  return Run(errors, [&] { return Exchange(request.value, sink); });
}

Conn::Impl::Outcome Conn::Impl::Exchange(std::string_view request, TextSink& sink) {
  const CallErrors& errors = RunCommandErrors();
  if (cancelled()) return {errors.cancelled};
  const auto head = header{idRunCommand, static_cast<int32_t>(request.size())}.marshal();
  // The header and the request leave together, in one segment.
  if (Error err = write(std::string_view(head.data(), head.size()), /*more=*/true)) {
    return {StreamFailure(errors, Fail(err))};
  }
  if (Error err = write(request)) return {StreamFailure(errors, Fail(err))};

  // The sink's error ends the call as it is; so do a Close and a Cancel from
  // the sink, after which it hears nothing more.
  Watched watched(sink, *this, errors);
  bool stopped = false;
  for (;;) {
    // A cancel is seen on every reply, also one the reader holds, as the
    // interrupted stream may still hand out what it had queued.
    if (cancelled()) return {errors.cancelled};
    // The next reply: in place when the reader holds it whole; otherwise
    // whatever the sink has pending goes out first, as the server may keep
    // us waiting, and the reply is read on from the stream.
    header reply;
    std::string_view buf;
    if (!takeHeldReply(&reply, &buf)) {
      if (Error err = sink.Flush()) return {err};
      if (closed) return {ClosedError()};
      auto [got, header_err] = readHeader();
      if (header_err) return {StreamFailure(errors, Fail(header_err))};
      reply = *got;
      if (reply.id != idReplyFail && reply.size > 0) {
        if (Error err = readBody(static_cast<size_t>(reply.size), &buf)) {
          return {StreamFailure(errors, Fail(err))};
        }
      }
      if (cancelled()) return {errors.cancelled};
    }
    if (reply.id == idReplyFail) {
      // The server's verdict; its code travels in the size field, and no body follows.
      const int32_t code = reply.size;
      if (code == dfproto::CR_OK) return {{}, true};
      const auto& table = serverErrors();
      if (const auto it = table.find(code); it != table.end()) return {it->second, true};
      return {Error::New("rpc call failed with unknown result code " + std::to_string(code),
                         Error::Kind::kServer, code),
              true};
    }
    if (reply.size < 0) {
      return {Error::New("RunCommand: invalid reply size " + std::to_string(reply.size))};
    }
    switch (reply.id) {
      case idReplyText:
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it reaches the sink; no notification is built,
        // as its records would cost many times the body's size.
        if (Error err = dfproto::ForEachText(buf, watched, &stopped)) {
          return {stopped ? err : Fail(err)};
        }
        break;
      case idReplyResult:
        return {{}, true};
      default:
        // Not the verdict: the server and the client no longer agree on
        // what comes next.
        return {ServerError(dfproto::CR_FAILURE)};
    }
  }
}

Error Conn::Impl::Close() noexcept {
  if (closed) return ClosedError();
  if (debug) Log("Close: sending quit request");
  const auto quit = header{idRequestQuit, 0}.marshal();
  // The stream's calls may allocate their error texts; running out of memory
  // there must neither end the process (Close runs from destructors) nor keep
  // the stream from being closed.
  Error write_err;
  try {
    write_err = write(std::string_view(quit.data(), quit.size()));
  } catch (const std::bad_alloc&) {
    write_err = CloseOutOfMemory();
  }
  closed = true;
  EndInterrupts();
  Error close_err;
  try {
    close_err = stream->Close();
  } catch (const std::bad_alloc&) {
    close_err = CloseOutOfMemory();
  }
  // A call whose sink closed the connection still reads its reply's views
  // from the reader: released when that call ends.
  if (!running) Release();
  return write_err ? write_err : close_err;
}

// ---- the byte-level steps

Error Conn::Impl::write(std::string_view b, bool more) {
  size_t done = 0;
  while (done < b.size()) {
    const IoResult r = more ? stream->WritePart(b.data() + done, b.size() - done)
                            : stream->Write(b.data() + done, b.size() - done);
    if (r.err) return r.err;
    if (r.count == 0) {
      // A stream that takes nothing without saying why would hold us here for ever.
      return base::ShortWrite(done, b.size());
    }
    done += std::min(r.count, b.size() - done);
  }
  return {};
}

Error Conn::Impl::readBody(size_t bytes, std::string_view* got) { return reader->Read(bytes, got); }

void Conn::Impl::logReceived(std::string_view eight) const {
  Log("readHeader: received header [" + base::HexSpaced(eight) + "]");
}

void Conn::Impl::logHeader(std::string_view got, const header& h) const {
  logReceived(got);
  Log("readHeader: unmarshaled header: " + FormatHeader(h));
}

Result<std::optional<header>> Conn::Impl::readHeader() {
  std::string_view got;
  const Error err = reader->Read(kHeaderSize, &got);
  if (err) {
    if (debug) {
      // What did not arrive shows as zeros.
      char b[kHeaderSize] = {};
      if (!got.empty()) std::memcpy(b, got.data(), got.size());
      logReceived(std::string_view(b, kHeaderSize));
    }
    // Running out of memory is no fault of the header: left as it is, for
    // the caller to name.
    if (reader->out_of_memory()) return {std::nullopt, err};
    return {std::nullopt, Error::Wrap("readHeader", err)};
  }
  const header h = unmarshalHeader(got);
  if (debug) logHeader(got, h);
  return {h, {}};
}

}  // namespace tolvane
