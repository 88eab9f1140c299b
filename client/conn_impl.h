// Conn::Impl: what every copy of a Conn shares, and the steps that every call
// is made of. Internal to the library. How a call travels (Run, the exchange,
// the handshake, the byte-level steps, Close, Cancel) is in conn.cc; which
// call it is (the public calls, the bindings, the typed calls' decoding) in
// conn_calls.cc; Dial in conn_dial.cc. One caller at a time, but for Cancel,
// which may come from any thread or a signal handler.
#ifndef TOLVANE_CLIENT_CONN_IMPL_H_
#define TOLVANE_CLIENT_CONN_IMPL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffered_reader.h"
#include "base/tcp_stream.h"
#include "client/cancel_state.h"
#include "client/framing.h"
#include "client/server_verdict.h"
#include "tolvane/byte_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/text_sink.h"

namespace tolvane {

// A call's name, and its error when memory runs out: a literal, as no other
// text can be had then. A call of a program's Method has a name known only
// when it runs: its "NAME: out of memory" is made then, if it can be.
struct Call {
  std::string_view name;
  const Error::Fixed& out_of_memory;  // "NAME: out of memory", or CallMethod's
  bool program_method = false;        // its own "NAME: out of memory" is made when needed
  bool names_verdict = true;          // the server's verdict under the call's name
};

struct Conn::Impl {
  Impl(std::shared_ptr<ByteStream> stream, bool debug);

  // What a With handle adds to a call through it: its bound (0: the
  // connection's own) and its source (none: no cancel of its own).
  struct PerCall {
    std::chrono::milliseconds timeout{0};
    CancelSource::State* cancel = nullptr;
  };

  // How a call's steps ended: its error, and whether the connection is
  // still in step (the server gave its verdict, or nothing was written).
  struct Outcome {
    Error err;
    bool in_step;
  };
  static Outcome InStep(Error err = {}) { return {std::move(err), true}; }
  static Outcome OutOfStep(Error err) { return {std::move(err), false}; }

  // A method that this connection has bound.
  struct Binding {
    std::string method, input_msg, output_msg, plugin;
    int16_t id;
  };

  // ---- the call under way (conn.cc)

  // Runs `step` (returning an Outcome) as `call`, unless the call is refused;
  // ends the call, out of step when its Outcome says so. The server's
  // verdict comes back under the call's name (unless the call keeps it
  // bare), with `text`'s text when given. The one place where a call's want
  // of memory (std::bad_alloc, from the step or from making an error's
  // text) is caught: the call then returns its "NAME: out of memory".
  template <typename Step>
  Error Run(const Call& call, const PerCall& per, Step&& step,
            const VerdictText* text = nullptr) noexcept;
  // The answer to a call that cannot start: the connection is closed, busy
  // with the call whose sink makes this one, out of step, or cancelled
  // (which puts it out of step); else no error.
  Error Refusal(std::string_view name, const PerCall& per) {
    if (!closed && !running && !out_of_step && !connection_cancelled() &&
        (per.cancel == nullptr || !per.cancel->cancelled())) [[likely]] {
      return {};
    }
    return Refused(name, per);
  }
  [[gnu::cold]] Error Refused(std::string_view name, const PerCall& per);
  // The call's "NAME: out of memory", from inside Run's catch.
  static Error OutOfMemory(const Call& call) noexcept;
  // The call under way from here, with its bound and its handle's source.
  void Begin(const Call& c, const PerCall& per) {
    running = true;
    wrote = false;
    call = &c;
    bound = per.timeout.count() > 0 ? per.timeout : call_timeout;
    call_source = per.cancel;
    if (bound.count() > 0 || call_source != nullptr) [[unlikely]]
      BeginLimits();
  }
  void BeginLimits();
  void End(const Outcome& out) noexcept {
    running = false;
    if (closed || bound.count() > 0 || call_source != nullptr || out.err) [[unlikely]] {
      EndLimits(out);
    }
  }
  void EndLimits(const Outcome& out) noexcept;
  void PutOutOfStep(const Error& cause);

  Error Close() noexcept;
  void Cancel() noexcept;
  Error Reset() noexcept;
  // The connection's own cancel: Conn::Cancel, or its dial's source.
  bool connection_cancelled() const {
    return cancel_requested.load(std::memory_order_acquire) ||
           (source != nullptr && source->cancelled());
  }
  // That, or the source of the With handle that the call under way came by.
  bool cancelled() const {
    return connection_cancelled() || (call_source != nullptr && call_source->cancelled());
  }

  // ---- which call it is (conn_calls.cc); each may throw std::bad_alloc

  // The id bound to `method`: remembered, or asked of the server.
  Outcome Bind(const Method& method, TextSink& sink, int16_t* id);
  // Bind, then Exchange, then the output to `decoder`: the step of every
  // call of a Method, the core's typed calls among them. `Decoder` is an
  // OutputDecoder, or a final class of one, whose Decode the compiler then
  // calls without the virtual dispatch.
  template <typename Decoder>
  Outcome CallBound(const Method& method, std::string_view input, Decoder& decoder, TextSink& sink);
  // The public calls' steps, each given the plain form's text for its
  // verdict, or none.
  Result<int16_t> BindCall(const PerCall& per, const Method& method, TextSink& sink,
                           const VerdictText* text) noexcept;
  Result<std::string> CallIdCall(const PerCall& per, int16_t id, std::string_view input,
                                 TextSink& sink, const VerdictText* text) noexcept;
  Error MethodCall(const PerCall& per, const Method& method, std::string_view input,
                   OutputDecoder& decoder, TextSink& sink, const VerdictText* text) noexcept;
  // A typed call: `method` called with no input, its output decoded as `M`
  // into the result's value (of type T), empty beside an error.
  template <typename M, typename T>
  Result<T> TypedCall(const PerCall& per, const Call& call, const Method& method, TextSink& sink,
                      const VerdictText* text) noexcept;
  Result<std::vector<std::string>> RunLuaCall(const PerCall& per, std::string_view module,
                                              std::string_view function,
                                              const std::vector<std::string>& args, TextSink& sink,
                                              const VerdictText* text) noexcept;

  // ---- the steps of a call (conn.cc); each may throw std::bad_alloc

  Outcome HandShake();
  // One call of the method bound as `id`: the header and `input`, then the
  // replies up to the verdict, texts to `sink`. *output views the result's
  // bytes in the reader (empty for none), valid until the reader's next read
  // or its release, so that a typed call decodes them where they lie.
  // `method` names it in a hook's line of the request.
  Outcome Exchange(headerId id, std::string_view method, std::string_view input, TextSink& sink,
                   std::string_view* output);

  // The call's own errors: "NAME: CAUSE", "NAME: cancelled", and a failure
  // of the stream as such, or the cancel that caused it. Out of the way of
  // the steps that meet them, which run for every reply.
  [[gnu::cold, gnu::noinline]] Error Fail(const Error& cause) const;
  [[gnu::cold, gnu::noinline]] Error Cancelled() const;
  [[gnu::cold, gnu::noinline]] Error StreamFailure(const Error& err) const;
  // The refusal of a request that the header's size cannot announce, or none.
  Error TooLarge(size_t size) const {
    if (size <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) [[likely]]
      return {};
    return RequestTooLarge(size);
  }
  [[gnu::cold]] Error RequestTooLarge(size_t size) const;
  // What a sink or a stream (`who`) threw, from inside its catch: "NAME:
  // WHO threw: WHAT"; a want of memory is thrown on, to Run.
  [[gnu::cold, gnu::noinline]] Error Threw(std::string_view who) const;
  // Runs `program_call`, a call of the program's sink or decoder (`who`):
  // what it throws comes back as its error (*threw then says so), but for
  // a want of memory, which goes on to Run.
  template <typename ProgramCall>
  Error Caught(ProgramCall&& program_call, std::string_view who, bool* threw);
  // Before a read that would wait on the stream for `needed` bytes, what the
  // sink holds goes out, as the server may keep us waiting. Defined here, as
  // it is on the path of every reply.
  Error FlushBeforeWait(TextSink& sink, size_t needed) {
    if (reader->Buffered().size() >= needed) [[likely]]
      return {};
    bool threw = false;
    if (Error err = Caught([&] { return sink.Flush(); }, "sink", &threw)) return err;
    return closed ? ClosedError() : Error();
  }
  class Watched;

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
  // the path of every reply.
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
  Error headerFailed(Error err, std::string_view got) const;
  // A reply body of `bytes` (at least 1) as *got, a view into the reader
  // valid until its next read; the reader's errors as they are.
  Error readBody(size_t bytes, std::string_view* got) { return reader->Read(bytes, got); }
  void logReceived(std::string_view eight) const;
  void logHeader(std::string_view got, const header& h) const;
  // A debug line of `call_name`'s: to the hook when the connection has one,
  // else to the process logger, unless the line is the hook's alone. Never
  // throws. Called only with the debug switch on.
  void Debug(std::string_view call_name, std::string_view text,
             bool hook_only = false) const noexcept;
  // Whether lines that only a hook receives are to be made.
  bool tracing() const { return debug && log_hook != nullptr; }
  // The hook's line of a verdict: "verdict: CR_NOT_FOUND (3)", "verdict:
  // result, N bytes".
  void LogVerdict(const header& h) const;

  // Stops Cancel from reaching the stream, waiting out one under way.
  void EndInterrupts() noexcept;
  // The stream of a new dial as the connection's: the reader on it, Cancel
  // reaching it again.
  void Install(std::shared_ptr<ByteStream> s, base::TcpStream* as_tcp) noexcept;
  // Lets the stream and the reader go once no call needs them.
  void Release() noexcept;

  // ---- the state

  // The cancel source that the connection was dialled with, if any: it
  // outlives the stream, which may wait on its descriptor.
  std::shared_ptr<CancelSource::State> source;
  std::chrono::milliseconds call_timeout{0};  // 0: calls are not bounded
  bool timed_out = false;                     // a call failed by a time-out: Close must not wait
  // What Reset dials again: the address and the stream's options, as Dial
  // had them; empty for a connection made from a program's own stream.
  std::string address;
  base::TcpOptions tcp_options;

  std::shared_ptr<ByteStream> stream;
  // The stream, when it is Dial's TCP stream, for the waits of a With
  // handle's source; else null.
  base::TcpStream* tcp = nullptr;
  // The stream as Cancel reaches it: valid while kStreamGone is not set.
  std::atomic<ByteStream*> interruptible{nullptr};
  // Every read of the connection goes through this reader, so no byte that
  // it has taken from the stream is lost between steps.
  std::optional<base::BufferedReader> reader;
  const bool debug;
  // Where the debug lines go instead of the process logger, and the
  // connection's number in them (DialOptions::log).
  std::function<void(const LogRecord&)> log_hook;
  uint64_t number = 0;
  // Close has run: nothing reaches the stream again. The stream and the
  // reader are released then, or, when Close came from a sink, once the call
  // that runs the sink has ended.
  bool closed = false;
  bool running = false;  // a call is under way
  // The call's bound, and its end (for the deadline's own error), while a
  // bounded call is under way; 0 when it has none.
  std::chrono::milliseconds bound{0};
  std::chrono::steady_clock::time_point deadline;
  CancelSource::State* call_source = nullptr;  // a With handle's, during its call
  bool wrote = false;                          // the call under way has written to the stream
  const Call* call = nullptr;                  // the call under way, or the last one
  Error out_of_step;                           // the answer to every later call, once set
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

// The out-of-step error when memory ran out making "connection unusable
// after: CAUSE".
inline constexpr Error::Fixed kUnusableWithoutCause(
    "connection unusable after a failure that ran out of memory");

template <typename Step>
Error Conn::Impl::Run(const Call& call, const PerCall& per, Step&& step,
                      const VerdictText* text) noexcept {
  Outcome out = InStep();
  bool under_way = false;
  try {
    if (Error refused = Refusal(call.name, per)) return refused;
    Begin(call, per);
    under_way = true;
    try {
      out = step();
    } catch (const std::bad_alloc&) {
      // Before the first write, nothing is in doubt.
      out = wrote ? OutOfStep(OutOfMemory(call)) : InStep(OutOfMemory(call));
    } catch (...) {
      // The sink's exceptions are caught where it is called: this is a
      // program's stream that threw.
      out = OutOfStep(Threw("stream"));
    }
    if (out.err) [[unlikely]] {
      if (out.in_step && out.err.kind() == Error::Kind::kServer && call.names_verdict) {
        out.err = NamedVerdict(call.name, out.err, text != nullptr ? text->text() : "");
      }
      if (!out.in_step && !closed) PutOutOfStep(out.err);
    }
  } catch (const std::bad_alloc&) {
    // No memory for a refusal's text, for the text of what a stream threw,
    // for the verdict's name or for the out-of-step error's cause.
    if (!under_way) {
      // A cancelled connection is out of step, also when the text of the
      // refusal that says so could not be made.
      if (!closed && !running && connection_cancelled() && !out_of_step) {
        out_of_step = kUnusableWithoutCause.error();
      }
      return OutOfMemory(call);
    }
    if (!out.err) out = wrote ? OutOfStep(OutOfMemory(call)) : InStep(OutOfMemory(call));
    if (!out.in_step && !out_of_step) out_of_step = kUnusableWithoutCause.error();
  }
  End(out);
  return std::move(out.err);
}

template <typename ProgramCall>
Error Conn::Impl::Caught(ProgramCall&& program_call, std::string_view who, bool* threw) {
  try {
    return program_call();
  } catch (...) {
    *threw = true;
    return Threw(who);
  }
}

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_CONN_IMPL_H_
