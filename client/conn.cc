// Conn: a connection's state (Conn::Impl) and every step it is made of, from
// Dial to Close. Every call but the handshake is one exchange, which reads
// top to bottom in Impl::Exchange: the request, then replies until the
// server's verdict. The byte-level steps below it (write, readHeader,
// readBody) are Impl's own.
#include "tolvane/conn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/buffered_reader.h"
#include "base/deadline.h"
#include "base/out_of_memory.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "base/tcp_stream.h"
#include "base/write_all.h"
#include "client/cancel_state.h"
#include "client/framing.h"
#include "client/server_error_table.h"
#include "dfproto/core_methods.h"
#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"

namespace tolvane {

namespace {

// The fixed errors, each made on first use (nothing is made while the program
// loads). What is needed exactly when memory has run out either allocates
// nothing (NoMemory) or falls back on what does not: a step whose own "NAME:
// out of memory" cannot be made returns plain "out of memory".

// A call's error when not even the call's own errors could be made.
const Error& NoMemory() noexcept {
  static const Error::Fixed err("out of memory", Error::Kind::kOutOfMemory);
  return err.error();
}

const Error& CloseOutOfMemory() noexcept {
  try {
    static const Error err = Error::New("Close: out of memory", Error::Kind::kOutOfMemory);
    return err;
  } catch (const std::bad_alloc&) {
    return NoMemory();  // made at the next use that finds the memory
  }
}

const Error& DialOutOfMemory() noexcept {
  try {
    static const Error err = Error::New("Dial: out of memory", Error::Kind::kOutOfMemory);
    return err;
  } catch (const std::bad_alloc&) {
    return NoMemory();
  }
}

// ClosedError() and the out-of-step error without its cause, as their texts
// are too long to need no memory: made with each call's own errors (below),
// so that a call finds them made whenever it can return them. They may throw
// std::bad_alloc.
const Error& Closed() {
  static const Error err = Error::New("connection is closed");
  return err;
}

const Error& Unusable() {
  static const Error err = Error::New("connection unusable after a failure that ran out of memory");
  return err;
}

// The out-of-step error when its own text could not be made.
const Error& UnusableWithoutCause() noexcept {
  try {
    return Unusable();
  } catch (const std::bad_alloc&) {
    return NoMemory();  // not reached once a call's errors are made
  }
}

// The calls, each naming its errors.
enum Call : size_t {
  kShakeHands,
  kRunCommand,
  kBindMethod,
  kCallMethod,
  kGetVersion,
  kGetDFVersion,
  kCoreSuspend,
  kCoreResume,
  kRunLua,
  kCalls,
};

constexpr std::array<std::string_view, kCalls> kCallNames = {
    "ShakeHands",   "RunCommand",  "BindMethod", "CallMethod", "GetVersion",
    "GetDFVersion", "CoreSuspend", "CoreResume", "RunLua",
};

// What each call returns for itself, under its own name.
struct CallErrors {
  std::string_view name;
  Error out_of_memory;  // where no size is known
  Error cancelled;      // after Cancel
  Error nested;         // called by a sink of the connection's own call
};

CallErrors MakeErrors(std::string_view call) {
  (void)Closed();
  (void)Unusable();
  const std::string name(call);
  return {call, Error::New(name + ": out of memory", Error::Kind::kOutOfMemory),
          Error::New(name + ": cancelled", Error::Kind::kCancelled),
          Error::New(name + ": called from inside a sink of this connection")};
}

// Each call's own errors, "CALL: out of memory", "CALL: cancelled", ..., made
// on the call's first use.
template <Call call>
const CallErrors& ErrorsOf() {
  static const CallErrors errors = MakeErrors(kCallNames[call]);
  return errors;
}

// "CALL: cause".
Error Fail(const CallErrors& errors, const Error& cause) { return Error::Wrap(errors.name, cause); }

// The refusal of a request that the header's size cannot announce, or none.
Error TooLarge(const CallErrors& errors, size_t size) {
  if (size <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return {};
  return Error::New(std::string(errors.name) + ": request too large (" + std::to_string(size) +
                    " bytes)");
}

// What a sink or a stream (`who`) threw, as an error: "NAME: WHO threw:
// WHAT", WHAT being the exception's what(), "unknown" for one that is not a
// std::exception; `fallback` when the text cannot be had.
Error Threw(std::string_view name, std::string_view who, const Error& fallback) noexcept {
  try {
    const char* what = "unknown";
    try {
      throw;
    } catch (const std::exception& e) {
      if (e.what() != nullptr && *e.what() != '\0') what = e.what();
    } catch (...) {
    }
    std::string text(name);
    text.append(": ").append(who).append(" threw: ").append(what);
    return Error::New(std::move(text));
  } catch (const std::bad_alloc&) {
    return fallback;
  }
}

// Runs `call`, which calls the sink; what the sink throws comes back as its
// error, and *threw says so. Around the walk of a whole body rather than each
// fragment (callgrind: 16 MiB of 64-byte replies, 2 % fewer instructions); a
// std::bad_alloc of the walk's own is the call's out of memory all the same.
template <typename SinkCall>
Error CallSink(const CallErrors& errors, SinkCall&& call, bool* threw) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    *threw = true;
    return errors.out_of_memory;
  } catch (...) {
    *threw = true;
    return Threw(errors.name, "sink", errors.out_of_memory);
  }
}

// The sink of the forms that gather a call's text: every text appended to
// the caller's buffer. The buffer names RunCommand when it runs out of
// memory; another call's text names that call instead.
class AppendTo final : public TextSink {
 public:
  AppendTo(OutputBuffer& output, std::string_view call) : output_(output), call_(call) {}
  Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color>) override {
    Error err = output_.Append(text);
    if (err && call_ != kCallNames[kRunCommand]) [[unlikely]] {
      constexpr std::string_view kNamed = "RunCommand: ";
      std::string_view cause = err.text();
      if (cause.substr(0, kNamed.size()) == kNamed) cause.remove_prefix(kNamed.size());
      return Error::New(std::string(call_) + ": " + std::string(cause), err.kind());
    }
    return err;
  }

 private:
  OutputBuffer& output_;
  std::string_view call_;
};

// The sink of the typed calls' plain forms: the call's text is dropped.
class DropText final : public TextSink {
 public:
  Error Text(std::string_view, std::optional<dfproto::CoreTextFragment_Color>) override {
    return {};
  }
};

// A method as BindMethod names it.
struct MethodNames {
  std::string_view method;
  std::string_view input_msg;
  std::string_view output_msg;
  std::string_view plugin;
};

constexpr MethodNames kGetVersionMethod = {
    "GetVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
constexpr MethodNames kGetDFVersionMethod = {
    "GetDFVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
constexpr MethodNames kCoreSuspendMethod = {
    "CoreSuspend", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr MethodNames kCoreResumeMethod = {
    "CoreResume", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr MethodNames kRunLuaMethod = {
    "RunLua", dfproto::kCoreRunLuaRequestName, dfproto::kStringListMessageName, {}};

// A reply's body size: none for a failure reply, whose size field holds its
// result code; negative for a reply that cannot be read.
int64_t BodySize(const header& h) { return h.id == idReplyFail ? 0 : h.size; }

}  // namespace

const Error& ClosedError() noexcept {
  try {
    return Closed();
  } catch (const std::bad_alloc&) {
    // Never made, and no memory to make it: no error anywhere is it yet.
    static const Error::Fixed unmade("out of memory", Error::Kind::kOutOfMemory);
    return unmade.error();
  }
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

  // How a call ended: its error, and whether the connection is still in
  // step (the server gave its verdict, or nothing was written).
  struct Outcome {
    Error err;
    bool in_step = false;
  };

  // A method that this connection has bound.
  struct Binding {
    std::string method, input_msg, output_msg, plugin;
    int16_t id;
  };

  Error Close() noexcept;
  void Cancel() noexcept;

  class Watched;

  // Runs `step` as the call whose errors are `errors_of`'s, unless the call
  // is refused: counts it as the call under way, and puts the connection out
  // of step when it ends out of step. `step` takes the call's errors, returns
  // an Outcome and may throw std::bad_alloc.
  template <typename Step>
  Error Run(const CallErrors& (*errors_of)(), Step&& step) noexcept;
  // The answer to a call that cannot start: the connection is closed, out of
  // step, or busy with the call whose sink makes this one; else no error.
  Error Refusal(const CallErrors& errors) const;
  void PutOutOfStep(const Error& cause) noexcept;

  // The steps of the calls, which may throw std::bad_alloc.
  Outcome HandShake(const CallErrors& errors);
  // One call of the method bound as `id`: the header and `input`, then the
  // replies up to the verdict, texts to `sink`. *output views the result's
  // bytes in the reader (empty for none), valid until the reader's next read
  // or its release, so that a typed call decodes them where they lie.
  Outcome Exchange(const CallErrors& errors, headerId id, std::string_view input, TextSink& sink,
                   std::string_view* output);
  // The id bound to `names`: remembered, or asked of the server.
  Outcome Bind(const CallErrors& errors, const MethodNames& names, TextSink& sink, int16_t* id);
  // Bind, then Exchange: a typed call.
  Outcome CallBound(const CallErrors& errors, const MethodNames& names, std::string_view input,
                    TextSink& sink, std::string_view* output);
  // A typed call of a method whose input is empty and whose output `M`
  // holds one required Value: that value.
  template <typename M>
  Result<typename decltype(M::Value)::value_type> CallForValue(const CallErrors& (*errors_of)(),
                                                               const MethodNames& names,
                                                               TextSink& sink) noexcept;

  bool cancelled() const {
    return cancel_requested.load(std::memory_order_acquire) ||
           (source != nullptr && source->cancelled());
  }
  // A failure of the stream, or the cancel that caused it.
  Error StreamFailure(const CallErrors& errors, Error err) const {
    return cancelled() ? errors.cancelled : err;
  }
  // Stops Cancel from reaching the stream, waiting out one under way.
  void EndInterrupts() noexcept;
  // Lets the stream and the reader go once no call needs them.
  void Release() noexcept;

  // How a write hands its bytes to the stream.
  enum class Send {
    kWhole,  // Write
    kPart,   // WritePart: the message goes on in the next write
    kNow,    // WriteNow: without waiting for room
  };
  // Writes all of `b`, continuing short writes; "wrote K bytes, expected N"
  // when the stream takes nothing, else the stream's error.
  Error write(std::string_view b, Send send = Send::kWhole);
  // The next 8 bytes as *h, or "readHeader: CAUSE"; with the debug switch
  // on, logs what arrived and what it decodes to. Defined here, as it is on
  // the path of every reply (callgrind: 16 MiB of 64-byte replies, 11 %
  // fewer instructions than out of line).
  Error readHeader(header* h) {
    std::string_view got;
    Error err = reader->Read(kHeaderSize, &got);
    if (err) [[unlikely]] {
      return headerFailed(std::move(err), got);
    }
    *h = unmarshalHeader(got);
    if (debug) [[unlikely]]
      logHeader(got, *h);
    return err;
  }
  // readHeader's failure: its debug line, and the error it returns.
  Error headerFailed(Error err, std::string_view got) const;
  // A reply body of `bytes` (at least 1) as *got, a view into the reader
  // valid until its next read; the reader's errors as they are.
  Error readBody(size_t bytes, std::string_view* got) { return reader->Read(bytes, got); }
  // readHeader's debug lines: what arrived (8 bytes, zeros where nothing
  // did), and what it decodes to.
  void logReceived(std::string_view eight) const;
  void logHeader(std::string_view got, const header& h) const;

  // The cancel source that the connection was dialled with, if any: it
  // outlives the stream, which may wait on its descriptor.
  std::shared_ptr<CancelSource::State> source;
  std::chrono::milliseconds call_timeout{0};  // 0: calls are not bounded
  bool timed_out = false;                     // a call failed by a time-out: Close must not wait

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
  bool running = false;  // a call is under way
  bool wrote = false;    // the call under way has written to the stream
  Error out_of_step;     // the answer to every later call, once set
  std::vector<Binding> bindings;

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
    // The sink's own Conn::Cancel; a cancel source's is seen at the next
    // reply, as every cancel from outside is.
    if (impl_.cancel_requested.load(std::memory_order_acquire)) [[unlikely]]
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
  return impl->Run(ErrorsOf<kShakeHands>,
                   [&](const CallErrors& errors) { return impl->HandShake(errors); });
}

Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                       TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Run(ErrorsOf<kRunCommand>, [&](const CallErrors& errors) -> Impl::Outcome {
    // The request, encoded whole, or the refusal that ends the call before
    // anything is written; its size is known before anything is allocated.
    if (Error err = TooLarge(errors, dfproto::RequestSize(cmd, args))) return {err, true};
    Result<std::string> request = dfproto::MarshalRequest(cmd, args);
    if (request.err) return {Fail(errors, request.err), true};
    std::string_view output;  // a command's output message: not looked at
    return impl->Exchange(errors, idRunCommand, request.value, sink, &output);
  });
}

RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output, kCallNames[kRunCommand]);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg, std::string_view plugin,
                                 TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<int16_t> result{-1, {}};
  result.err = impl->Run(ErrorsOf<kBindMethod>, [&](const CallErrors& errors) {
    return impl->Bind(errors, {method, input_msg, output_msg, plugin}, sink, &result.value);
  });
  if (result.err) result.value = -1;
  return result;
}

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg,
                                 std::string_view plugin) const noexcept {
  DropText sink;
  return BindMethod(method, input_msg, output_msg, plugin, sink);
}

Result<std::string> Conn::CallMethod(int16_t id, std::string_view input,
                                     TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<std::string> result;
  result.err = impl->Run(ErrorsOf<kCallMethod>, [&](const CallErrors& errors) -> Impl::Outcome {
    if (id < 0) {
      return {Error::New("CallMethod: invalid method id " + std::to_string(id)), true};
    }
    std::string_view output;
    Impl::Outcome out = impl->Exchange(errors, id, input, sink, &output);
    if (out.err) return out;
    try {
      result.value.assign(output);
    } catch (const std::bad_alloc&) {
      return {Fail(errors, base::OutOfMemoryFor(output.size()))};
    }
    return out;
  });
  if (result.err) result.value.clear();
  return result;
}

CallResult Conn::CallMethod(int16_t id, std::string_view input) const noexcept {
  CallResult result;
  AppendTo sink(result.text, kCallNames[kCallMethod]);
  auto [output, err] = CallMethod(id, input, sink);
  result.output = std::move(output);
  result.err = std::move(err);
  return result;
}

Result<std::string> Conn::GetVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::StringMessage>(ErrorsOf<kGetVersion>, kGetVersionMethod, sink);
}

Result<std::string> Conn::GetVersion() const noexcept {
  DropText sink;
  return GetVersion(sink);
}

Result<std::string> Conn::GetDFVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::StringMessage>(ErrorsOf<kGetDFVersion>, kGetDFVersionMethod,
                                                    sink);
}

Result<std::string> Conn::GetDFVersion() const noexcept {
  DropText sink;
  return GetDFVersion(sink);
}

Result<int32_t> Conn::CoreSuspend(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::IntMessage>(ErrorsOf<kCoreSuspend>, kCoreSuspendMethod, sink);
}

Result<int32_t> Conn::CoreSuspend() const noexcept {
  DropText sink;
  return CoreSuspend(sink);
}

Result<int32_t> Conn::CoreResume(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::IntMessage>(ErrorsOf<kCoreResume>, kCoreResumeMethod, sink);
}

Result<int32_t> Conn::CoreResume() const noexcept {
  DropText sink;
  return CoreResume(sink);
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args,
                                              TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<std::vector<std::string>> result;
  result.err = impl->Run(ErrorsOf<kRunLua>, [&](const CallErrors& errors) -> Impl::Outcome {
    if (Error err = TooLarge(errors, dfproto::RunLuaRequestSize(module, function, args))) {
      return {err, true};
    }
    Result<std::string> request = dfproto::MarshalRunLuaRequest(module, function, args);
    if (request.err) return {Fail(errors, request.err), true};
    std::string_view output;
    Impl::Outcome out = impl->CallBound(errors, kRunLuaMethod, request.value, sink, &output);
    if (out.err) return out;
    dfproto::StringListMessage m;
    if (Error err = dfproto::Unmarshal(output, &m)) return {Fail(errors, err)};
    result.value = std::move(m.Value);
    return {{}, true};
  });
  return result;
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args) const noexcept {
  DropText sink;
  return RunLua(module, function, args, sink);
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
    std::shared_ptr<CancelSource::State> source;
    base::TcpOptions tcp{.connect_timeout = options.connect_timeout,
                         .io_timeout = options.io_timeout};
    if (options.cancel) {
      source = options.cancel->state_;
      if (source == nullptr) return {std::nullopt, DialOutOfMemory()};
      if (source->fd < 0) {
        return {std::nullopt,
                Error::New("Dial: cancel source: " + base::SystemReason(source->open_errno))};
      }
      tcp.cancel_fd = source->fd;
    }
    auto [stream, err] = base::DialTcp(address, tcp);
    if (err) return {std::nullopt, err};
    Conn conn(std::move(stream), options.debug);
    conn.impl_->source = std::move(source);
    conn.impl_->call_timeout = options.call_timeout;
    return {std::move(conn), {}};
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
Error Conn::Impl::Run(const CallErrors& (*errors_of)(), Step&& step) noexcept {
  const CallErrors* errors;
  try {
    errors = &errors_of();
  } catch (const std::bad_alloc&) {
    return NoMemory();
  }
  if (Error err = Refusal(*errors)) return err;
  // A Cancel with no call under way cancels this one, whatever it is: also
  // one that would touch nothing (a remembered bind, a refused id), as a
  // cancelled connection never answers with success.
  if (cancelled()) {
    PutOutOfStep(errors->cancelled);
    return errors->cancelled;
  }
  running = true;
  wrote = false;
  const bool bounded = call_timeout.count() > 0;
  if (bounded) stream->SetDeadline(base::DeadlineAfter(call_timeout));
  Outcome out;
  try {
    out = step(*errors);
  } catch (const std::bad_alloc&) {
    // Before the first write, nothing is in doubt.
    out = {errors->out_of_memory, !wrote};
  } catch (...) {
    // The sink's exceptions are caught where it is called: this is the
    // stream's own, a program's stream that throws.
    out = {Threw(errors->name, "stream", errors->out_of_memory), false};
  }
  running = false;
  if (closed) {
    Release();  // closed from the sink: what the call read is no longer needed
    return out.err;
  }
  if (bounded) stream->SetDeadline(std::chrono::steady_clock::time_point::max());
  if (out.err && !out.in_step) {
    if (IsTimeout(out.err)) timed_out = true;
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

// ---- the steps

Conn::Impl::Outcome Conn::Impl::HandShake(const CallErrors& errors) {
  wrote = true;  // every failure of the handshake leaves the peer in doubt
  if (debug) Log("ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  if (Error err = write(handshakeRequest)) return {StreamFailure(errors, Fail(errors, err))};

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
  if (IsTimeout(read_err)) return {Fail(errors, read_err)};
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

Conn::Impl::Outcome Conn::Impl::Exchange(const CallErrors& errors, headerId id,
                                         std::string_view input, TextSink& sink,
                                         std::string_view* output) {
  if (Error err = TooLarge(errors, input.size())) return {err, true};
  // Run looked before the call; this is for a cancel since, such as one
  // between a typed call's bind and its call.
  if (cancelled()) return {errors.cancelled};
  const auto head = header{id, static_cast<int32_t>(input.size())}.marshal();
  // The header and the input leave together, in one segment; a header with
  // no input after it goes alone, as one held back for more would wait.
  if (Error err = write(std::string_view(head.data(), head.size()),
                        input.empty() ? Send::kWhole : Send::kPart)) {
    return {StreamFailure(errors, Fail(errors, err))};
  }
  if (!input.empty()) {
    if (Error err = write(input)) return {StreamFailure(errors, Fail(errors, err))};
  }

  // The sink's error ends the call as it is; so do a Close and a Cancel from
  // the sink, after which it hears nothing more.
  Watched watched(sink, *this, errors);
  bool stopped = false;
  for (;;) {
    // Before a read that waits on the stream, whatever the sink has pending
    // goes out, as the server may keep us waiting: the sink's error, or a
    // Close from it, ends the call.
    auto flush_before_wait = [&](size_t needed) -> Error {
      if (reader->Buffered().size() >= needed) return {};
      bool threw = false;
      if (Error err = CallSink(
              errors, [&] { return sink.Flush(); }, &threw))
        return err;
      if (closed) return ClosedError();
      return {};
    };
    if (Error err = flush_before_wait(kHeaderSize)) return {err};
    header reply;
    if (Error err = readHeader(&reply)) return {StreamFailure(errors, Fail(errors, err))};
    const int64_t size = BodySize(reply);
    if (size < 0) {
      return {Error::New(std::string(errors.name) + ": invalid reply size " +
                         std::to_string(reply.size))};
    }
    std::string_view body;
    if (size > 0) {
      if (Error err = flush_before_wait(static_cast<size_t>(size))) return {err};
      if (Error err = readBody(static_cast<size_t>(size), &body)) {
        return {StreamFailure(errors, Fail(errors, err))};
      }
    }
    // A cancel is seen on every reply, also one the reader held, as the
    // interrupted stream may still hand out what it had queued.
    if (cancelled()) return {errors.cancelled};
    switch (reply.id) {
      case idReplyFail: {
        // The server's verdict: its code travels in the size field. Code 0
        // is a result with every field of its output absent.
        const int32_t code = reply.size;
        if (code == dfproto::CR_OK) return {{}, true};
        const auto& table = serverErrors();
        if (const auto it = table.find(code); it != table.end()) return {it->second, true};
        return {Error::New("rpc call failed with unknown result code " + std::to_string(code),
                           Error::Kind::kServer, code),
                true};
      }
      case idReplyText: {
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it reaches the sink; no notification is built,
        // as its records would cost many times the body's size.
        bool threw = false;
        if (Error err = CallSink(
                errors, [&] { return dfproto::ForEachText(body, watched, &stopped); }, &threw)) {
          return {stopped || threw ? err : Fail(errors, err)};
        }
        break;
      }
      case idReplyResult:
        *output = body;
        return {{}, true};
      default:
        // Not the verdict: the server and the client no longer agree on
        // what comes next. The text is the tool's, not a result code's.
        return {Error::New("failure")};
    }
  }
}

Conn::Impl::Outcome Conn::Impl::Bind(const CallErrors& errors, const MethodNames& names,
                                     TextSink& sink, int16_t* id) {
  for (const Binding& b : bindings) {
    if (b.method == names.method && b.input_msg == names.input_msg &&
        b.output_msg == names.output_msg && b.plugin == names.plugin) {
      *id = b.id;
      return {{}, true};
    }
  }
  if (Error err = TooLarge(errors, dfproto::BindRequestSize(names.method, names.input_msg,
                                                            names.output_msg, names.plugin))) {
    return {err, true};
  }
  Result<std::string> request =
      dfproto::MarshalBindRequest(names.method, names.input_msg, names.output_msg, names.plugin);
  if (request.err) return {Fail(errors, request.err), true};
  std::string_view output;
  Outcome out = Exchange(errors, idBindMethod, request.value, sink, &output);
  if (out.err) return out;
  dfproto::CoreBindReply reply;
  if (Error err = dfproto::Unmarshal(output, &reply)) return {Fail(errors, err)};
  if (!reply.AssignedId) {
    return {Error::New(std::string(errors.name) + ": bind reply without an assigned id")};
  }
  const int32_t assigned = *reply.AssignedId;
  if (assigned < 0 || assigned > std::numeric_limits<int16_t>::max()) {
    return {Error::New(std::string(errors.name) + ": bind reply assigned id " +
                       std::to_string(assigned) + ", not a method id")};
  }
  bindings.push_back({std::string(names.method), std::string(names.input_msg),
                      std::string(names.output_msg), std::string(names.plugin),
                      static_cast<int16_t>(assigned)});
  *id = static_cast<int16_t>(assigned);
  return {{}, true};
}

Conn::Impl::Outcome Conn::Impl::CallBound(const CallErrors& errors, const MethodNames& names,
                                          std::string_view input, TextSink& sink,
                                          std::string_view* output) {
  int16_t id = -1;
  if (Outcome bound = Bind(errors, names, sink, &id); bound.err) return bound;
  return Exchange(errors, id, input, sink, output);
}

template <typename M>
Result<typename decltype(M::Value)::value_type> Conn::Impl::CallForValue(
    const CallErrors& (*errors_of)(), const MethodNames& names, TextSink& sink) noexcept {
  Result<typename decltype(M::Value)::value_type> result{};
  result.err = Run(errors_of, [&](const CallErrors& errors) -> Outcome {
    std::string_view output;
    Outcome out = CallBound(errors, names, {}, sink, &output);
    if (out.err) return out;
    M m;
    if (Error err = dfproto::Unmarshal(output, &m)) return {Fail(errors, err)};
    result.value = std::move(*m.Value);
    return {{}, true};
  });
  return result;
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
    write_err =
        write(std::string_view(quit.data(), quit.size()), timed_out ? Send::kNow : Send::kWhole);
  } catch (const std::bad_alloc&) {
    write_err = CloseOutOfMemory();
  } catch (...) {
    write_err = Threw("Close", "stream", CloseOutOfMemory());
  }
  closed = true;
  EndInterrupts();
  Error close_err;
  try {
    close_err = stream->Close();
  } catch (const std::bad_alloc&) {
    close_err = CloseOutOfMemory();
  } catch (...) {
    close_err = Threw("Close", "stream", CloseOutOfMemory());
  }
  // A call whose sink closed the connection still reads its reply's views
  // from the reader: released when that call ends.
  if (!running) Release();
  return write_err ? write_err : close_err;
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
  Log("readHeader: received header [" + base::HexSpaced(eight) + "]");
}

void Conn::Impl::logHeader(std::string_view got, const header& h) const {
  logReceived(got);
  Log("readHeader: unmarshaled header: " + FormatHeader(h));
}

Error Conn::Impl::headerFailed(Error err, std::string_view got) const {
  if (debug) {
    // What did not arrive shows as zeros.
    char b[kHeaderSize] = {};
    if (!got.empty()) std::memcpy(b, got.data(), got.size());
    logReceived(std::string_view(b, kHeaderSize));
  }
  // Running out of memory is no fault of the header: left as it is, for the
  // caller to name.
  if (reader->out_of_memory()) return err;
  return Error::Wrap("readHeader", err);
}

}  // namespace tolvane
