// Conn: one open connection to a DFHack RPC server, and Dial and Connect,
// which open it.
//
//   tolvane::DialOptions options;
//   options.io_timeout = std::chrono::seconds(5);
//   auto [conn, err] = tolvane::Connect("127.0.0.1:5000", options);
//   if (err) return err;                        // no connection, nothing to close
//   auto [output, run_err] = conn->RunCommand("ls", {});
//   ...                                         // output: also beside an error
//   auto [version, version_err] = conn->GetVersion();
//   (void)conn->Close();                        // once, whatever happened
//
// Beside RunCommand, a connection calls any method that the server binds:
// BindMethod asks the server for a method's id, CallMethod sends an encoded
// input message to an id and returns the encoded output, and the typed calls
// (GetVersion, GetDFVersion, CoreSuspend, CoreResume, RunLua) do both for the
// server's core methods. Every call also comes in a form that hands each
// fragment of the text that the server writes during the call to a TextSink
// as it arrives.
//
// A Conn is a small copyable value; every copy shares the one stream, so what
// one copy writes, reads or closes is so for all of them. A connection is for
// one caller at a time: nothing here is locked, and two threads must not use
// one connection (through any copies) at once; Cancel alone may come from
// another thread. Every operation blocks; without DialOptions time-outs, a
// server that stops answering holds the caller until Cancel.
//
// After a failure, the connection may still be used only when the failure was
// the server's verdict on a call (ServerErrorCode tells it) or a refusal made
// before anything was written; any other failure leaves replies unread, an
// output not understood, or the peer in doubt, and the connection is then out
// of step: every later call fails at once with one error, "connection
// unusable after: CAUSE", CAUSE being the first failure's text. Usable()
// tells which.
//
// Failures are returned as values, never thrown. With the debug switch on,
// ShakeHands, Close and every reply header read write lines through the
// process-wide logger (tolvane/logger.h), on standard error by default, or
// to the connection's own hook (DialOptions::log).
#ifndef TOLVANE_CONN_H_
#define TOLVANE_CONN_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tolvane/byte_stream.h"
#include "tolvane/cancel_source.h"
#include "tolvane/error.h"
#include "tolvane/export.h"
#include "tolvane/logger.h"
#include "tolvane/output_buffer.h"
#include "tolvane/text_sink.h"

namespace tolvane {

struct RunResult;
struct CallResult;
struct DialOptions;
struct DialResult;

// A bound and a cancel for each call through a handle (Conn::With). Every
// field's default keeps the connection's own.
struct CallOptions {
  // The longest that one call may take, from its first write to its verdict,
  // instead of DialOptions::call_timeout; 0: the connection's own. Past it
  // the call fails with "NAME: call deadline exceeded (N ms)" (IsTimeout).
  std::chrono::milliseconds timeout{0};
  // A source whose Cancel ends each call through the handle as well as the
  // connection's own cancel does. Cancelled before a call writes anything,
  // it refuses that call ("NAME: cancelled") and leaves the connection in
  // step; during a call, it ends the call and puts the connection out of
  // step. A wait on a TCP stream wakes at once; a program's own ByteStream
  // sees it only between its reads and writes.
  std::optional<CancelSource> cancel{};
};

// A method as the server binds it: its name, the full names of its input and
// output messages (such as "dfproto.StringMessage"), and its plugin (empty:
// the server's core). Views, which must live for the call that takes them.
struct Method {
  std::string_view name;
  std::string_view input_msg;
  std::string_view output_msg;
  std::string_view plugin;
};

// Where Conn::CallMethod(const Method&, ...) hands the call's output message
// for the program to decode by its own means. One caller at a time, like
// the connection.
class TOLVANE_EXPORT OutputDecoder {
 public:
  virtual ~OutputDecoder() = default;

  // Decodes `output`, the encoded output message where it lies in the
  // connection's reader: valid during this call only (empty for a result
  // without fields). Returns no error, or only the cause ("output is not a
  // dfproto.StringMessage"): the call returns it under the method's name
  // and puts the connection out of step, as the server and the program no
  // longer agree on the method. What it throws is taken as its error, as a
  // sink's is (text_sink.h), under "decoder threw".
  virtual Error Decode(std::string_view output) = 0;

 protected:
  OutputDecoder() = default;
  OutputDecoder(const OutputDecoder&) = default;
  OutputDecoder& operator=(const OutputDecoder&) = default;
};

class TOLVANE_EXPORT Conn {
 public:
  // Wraps an open stream; the connection owns it from now until Close, which
  // releases it; nothing else should use it meanwhile. Dial is the usual way
  // to get a Conn; this one serves other streams, such as a test's. If the
  // last copy goes away without Close, the stream is released without the
  // quit request (a TCP stream then closes its socket).
  Conn(std::shared_ptr<ByteStream> stream, bool debug);

  // Copies share the connection. So does a Conn moved from: it stays one
  // more copy, so that no call can meet a connection that is not there.
  Conn(const Conn&) = default;
  Conn& operator=(const Conn&) = default;
  Conn(Conn&& other) noexcept
      : impl_(other.impl_), timeout_(other.timeout_), cancel_(other.cancel_) {}
  Conn& operator=(Conn&& other) noexcept {
    impl_ = other.impl_;
    timeout_ = other.timeout_;
    cancel_ = other.cancel_;
    return *this;
  }
  ~Conn() = default;

  // Sends the 12-byte handshake request and reads the 12-byte answer, and
  // nothing after it. Returns no error when the answer is handshakeResponse;
  // otherwise "ShakeHands: CAUSE" when the request could not be written or
  // the answer's read timed out or was cancelled, or "ShakeHands: received
  // wrong hand shake response: Q", Q being the 12 bytes received, quoted with
  // escapes (zero bytes for what never came, as when the peer closed). The
  // answer is compared as those 12 bytes: one that the stream's end cuts
  // short after its ninth byte (the last three are zeros) is the right one,
  // and the next call meets the end; one cut short by any other error (a
  // reset) is not. Every failure puts the connection out of step; it is
  // still to be closed.
  // Out of memory is "ShakeHands: out of memory". Never throws.
  Error ShakeHands() const noexcept;

  // Runs `cmd` with `args` on the server (after ShakeHands; nothing checks
  // the order) and hands the text that the command writes to `sink`,
  // fragment by fragment, each as soon as the reply carrying it has been
  // read and decoded whole; nothing of a reply that fails to decode reaches
  // the sink. Both `cmd` and `args` are sent as bytes, unchanged. Returns:
  //   - no error when the server reported success (also for a failure reply
  //     with code CR_OK); nothing is then left unread, so another call may follow;
  //   - the server's verdict as the fixed value ServerError(code) (text
  //     without prefix, such as "target object not found"; compare by ==), or
  //     "rpc call failed with unknown result code N" for a code not listed;
  //     ServerErrorCode(err) gives the code of either, and the connection
  //     stays usable;
  //   - "failure" for a reply of a kind that no call expects: not the
  //     server's verdict (ServerErrorCode gives nothing for it, though its
  //     text is the CR_FAILURE entry's), and the connection is out of step;
  //   - "RunCommand: CAUSE" when the request could not be written or a reply
  //     could not be read or decoded ("RunCommand: readHeader: EOF" when the
  //     server closed the connection before its verdict), "RunCommand: invalid
  //     reply size N", or "RunCommand: out of memory for N bytes" when the
  //     storage for a reply body could not be had (N: the size of the
  //     allocation that failed); "RunCommand: cancelled" after Cancel;
  //   - refusals made before anything is written, which leave the connection
  //     as it was: "RunCommand: request too large (N bytes)", out of memory
  //     for the request, and "RunCommand: called from inside a sink of this
  //     connection" (also "ShakeHands: ..."), for a call made by this
  //     connection's own sink while the outer call runs;
  //   - the sink's own error, unchanged, when the sink stopped the call: then
  //     nothing more is read, and the connection is out of step;
  //   - ClosedError() when the sink closed the connection (unless the sink
  //     also returned an error: then that one): no further sink call is made,
  //     nothing more is read, and the stream is released once the call ends.
  // Memory: the largest reply body, once; the sink decides what the text costs.
  // Never throws: what the sink throws is taken as its error (text_sink.h),
  // and memory that runs out anywhere else is "RunCommand: out of memory".
  Error RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                   TextSink& sink) const noexcept;

  // The same exchange, holding all of the text in memory, without a bound, and
  // returning it, owned by the caller, beside the same errors; the text
  // gathered so far also beside an error. A command that prints without end
  // makes this form grow without end: the streaming form serves such callers.
  // Out of memory for the text is "RunCommand: out of memory for N bytes".
  RunResult RunCommand(std::string_view cmd, const std::vector<std::string>& args) const noexcept;

  // ---- Calls of any method the server binds.
  //
  // Every call below is one exchange like RunCommand's: its request, any
  // number of text replies (handed to the sink form's sink, dropped by the
  // plain form, or gathered by CallMethod's), then the server's verdict. Each
  // follows RunCommand's rules for errors, sinks, Close from a sink, Cancel
  // and out of step, with the call's own name where RunCommand's errors say
  // "RunCommand": "BindMethod: readHeader: EOF", "GetVersion: cancelled",
  // "CallMethod: request too large (N bytes)". The server's verdict also
  // comes under the call's name: "NAME: VERDICT" in the forms with a sink,
  // and in the plain forms "NAME: VERDICT: TEXT", TEXT being the text that
  // the server wrote during the call (its reason), in one line: each run of
  // line breaks inside it as "; ", those at its ends dropped, cut at 1,024
  // bytes on a UTF-8 boundary and then "..."; no ": TEXT" when it wrote
  // none ("GetVersion: failure", "BindMethod: failure: Echo takes
  // dfproto.StringMessage, not dfproto.EmptyMessage"). ServerErrorCode(err)
  // gives its code and the connection stays usable, as for RunCommand's;
  // only RunCommand's verdict is the bare fixed value ServerError(code) (as
  // any call's is when no memory is left for its name). A
  // failure reply with code CR_OK is a result whose output has every field
  // absent. Any failure of the
  // output after the verdict (bytes that do not decode, a required field
  // missing, an id out of range) is "NAME: CAUSE" and leaves the connection
  // out of step, as the server and the client no longer agree on the method.

  // The id of `method` of `plugin` (empty: the server's core) taking the
  // message named `input_msg` and answering with `output_msg` (full names,
  // such as "dfproto.EmptyMessage"), valid on this connection only. The
  // connection remembers its bindings: the same four names again cost no
  // exchange. The server refuses a bind that it cannot serve with its
  // verdict (usually CR_FAILURE, after a text that says why, which the plain
  // form's error carries). A reply
  // without an id is "BindMethod: bind reply without an assigned id"; an id
  // outside 0..32767 is "BindMethod: bind reply assigned id N, not a method
  // id"; both leave the connection out of step.
  Result<int16_t> BindMethod(std::string_view method, std::string_view input_msg,
                             std::string_view output_msg,
                             std::string_view plugin = {}) const noexcept;
  Result<int16_t> BindMethod(std::string_view method, std::string_view input_msg,
                             std::string_view output_msg, std::string_view plugin,
                             TextSink& sink) const noexcept;

  // Sends `input`, an encoded input message, to the method bound as `id`,
  // and returns the encoded output message: the program's own messages,
  // encoded and decoded by its own means. A negative id is refused before
  // anything is written ("CallMethod: invalid method id N"); the connection
  // stays as it was. Memory: the output once, beside the largest reply body.
  Result<std::string> CallMethod(int16_t id, std::string_view input, TextSink& sink) const noexcept;
  // The same, with the call's text gathered (CallResult::text).
  CallResult CallMethod(int16_t id, std::string_view input) const noexcept;

  // Calls `method` with `input`, an encoded input message, and hands its
  // output message to `decoder` where it lies: bound on first use through
  // the connection's bindings (as BindMethod), then called, as one call
  // under the method's own name ("Echo: readHeader: EOF", "Echo: output is
  // not a dfproto.StringMessage"). The call's text is dropped, or handed to
  // `sink`. When not even the method's own "NAME: out of memory" can be
  // had, the error is "CallMethod: out of memory". Memory: the largest reply
  // body; the output is not copied.
  Error CallMethod(const Method& method, std::string_view input,
                   OutputDecoder& decoder) const noexcept;
  Error CallMethod(const Method& method, std::string_view input, OutputDecoder& decoder,
                   TextSink& sink) const noexcept;

  // The server's core methods, each a CallMethod of its Method (bound on its
  // first use; a bind and its call are one call, under the typed call's
  // name) with a decoder of its output.
  //   GetVersion, GetDFVersion: the server's and the game's version;
  //   CoreSuspend, CoreResume: holds the game still for a run of calls, until
  //     as many resumes have come; the depth after the call;
  //   RunLua: calls `function` of the Lua `module` with `args`; its results
  //     as texts. Memory: the reply once, and a std::string per result (some
  //     32 bytes beside its text, for as little as 2 bytes of the reply).
  Result<std::string> GetVersion() const noexcept;
  Result<std::string> GetVersion(TextSink& sink) const noexcept;
  Result<std::string> GetDFVersion() const noexcept;
  Result<std::string> GetDFVersion(TextSink& sink) const noexcept;
  Result<int32_t> CoreSuspend() const noexcept;
  Result<int32_t> CoreSuspend(TextSink& sink) const noexcept;
  Result<int32_t> CoreResume() const noexcept;
  Result<int32_t> CoreResume(TextSink& sink) const noexcept;
  Result<std::vector<std::string>> RunLua(std::string_view module, std::string_view function,
                                          const std::vector<std::string>& args) const noexcept;
  Result<std::vector<std::string>> RunLua(std::string_view module, std::string_view function,
                                          const std::vector<std::string>& args,
                                          TextSink& sink) const noexcept;

  // Sends the quit header and closes the stream, also when the write fails
  // and when the connection is out of step; reads nothing and does not wait
  // for the server. After a time-out (io_timeout or call_timeout) the header
  // is sent without waiting for room (ByteStream::WriteNow: a TCP stream
  // sends what fits at once), so a peer that stopped reading cannot hold
  // Close. Returns no error when both succeeded, else the write's error (as
  // after a cancel or a broken link, when the header cannot go out) or else
  // the stream's close error; "Close: out of memory" stands for
  // an error that the stream ran out of memory making (std::bad_alloc). Never
  // throws, so that it may run from a destructor. May be called from inside a
  // sink of this connection (see RunCommand). Call it once per connection:
  // afterwards every operation, through any copy, fails with ClosedError()
  // and never reaches the stream again; so does a second Close. After a
  // Reset that failed there is no stream: Close then only closes the
  // connection, and returns no error.
  Error Close() const noexcept;

  // Makes the call under way on this connection return soon with "NAME:
  // cancelled", NAME being the call's ("ShakeHands: cancelled", "RunCommand:
  // cancelled"; IsCancelled is true for each), never with success; a cancel that comes after the
  // server's verdict was read may find the call done. With no call under way,
  // the next one is cancelled, whatever it is (also a BindMethod that the
  // connection would answer from its bindings). The stream is interrupted (a TCP connection is
  // shut down), and the connection is then out of step: Close it. The only
  // call that may come from another thread, and safe in a signal handler:
  // it allocates nothing, takes no lock and keeps errno. Once Close has sent
  // its quit header (or failed to), it does nothing to the stream.
  void Cancel() const noexcept;

  // False once the connection is closed or out of step (above): whether
  // another call can succeed.
  bool Usable() const noexcept;

  // A handle on the same connection whose calls are bounded by
  // options.timeout instead of DialOptions::call_timeout (0: the
  // connection's own) and cancelled by options.cancel as well as by the
  // connection's own cancel (CallOptions). It is one more copy: one caller
  // at a time, and what a call through it does to the connection (out of
  // step, Close) is so for every copy. Allocates nothing; a call through it
  // costs what the same call costs without it.
  Conn With(const CallOptions& options) const noexcept;

  // Dials the connection's address again with its DialOptions
  // (connect_timeout for the dial, call_timeout for the handshake), shakes
  // hands and forgets its bindings, after closing the stream if it is open
  // (without the quit request): for a connection that is out of step or
  // whose server restarted. Every copy and every With handle then uses the
  // new stream. Returns no error once the handshake succeeded; else Dial's
  // or ShakeHands' error under "Reset: " ("Reset: dial tcp 127.0.0.1:5000:
  // connect: connection refused"), and the connection is out of step, to be
  // Reset again or closed. Refused, touching nothing: ClosedError() after
  // Close (a closed connection never reaches a stream again); "Reset:
  // cancelled" after Conn::Cancel or a cancel of the dial's source (a With
  // handle's source never refuses it); "Reset: the connection was not made
  // by Dial" for one made from a program's own ByteStream; and "Reset:
  // called from inside a sink of this connection". Conn::Cancel does not
  // interrupt the dial itself (connect_timeout bounds it), only what
  // follows. Never throws.
  Error Reset() const noexcept;

 private:
  friend DialResult Dial(std::string_view address, const DialOptions& options) noexcept;
  struct TOLVANE_NO_EXPORT Impl;  // the connection's state and steps
  std::shared_ptr<Impl> impl_;
  // A With handle's options: its bound (0: the connection's own) and its
  // source's state (none: no cancel of its own).
  std::chrono::milliseconds timeout_{0};
  std::shared_ptr<CancelSource::State> cancel_;
};

// What RunCommand returns; both members are the caller's. Here `output` is
// the command's text (a command has no output message).
struct [[nodiscard]] TOLVANE_EXPORT RunResult {
  OutputBuffer output;  // the text gathered, possibly empty, also beside err
  Error err;            // empty when the command succeeded
};

// What CallMethod returns; every member is the caller's. Here `output` is the
// output message's bytes and `text` the text written during the call (in
// RunResult, `output` is the text).
struct [[nodiscard]] TOLVANE_EXPORT CallResult {
  std::string output;  // the encoded output message; empty beside an error
  OutputBuffer text;   // the call's text, possibly empty, also beside err
  Error err;           // empty when the call succeeded
};

struct [[nodiscard]] TOLVANE_EXPORT DialResult {
  std::optional<Conn> conn;  // present exactly when err is empty
  Error err;
};

// How Dial opens a connection. Every field's default keeps the plain
// behaviour, so that setting one field (options.io_timeout = 5s) changes
// that alone. A time-out too long to add to the clock (milliseconds::max())
// is none.
struct DialOptions {
  bool debug = false;  // debug lines for this connection
  // The longest that the connect attempts of one Dial may take together
  // (every address that the host name gives); looking the name up is not
  // bounded. 0: no limit.
  std::chrono::milliseconds connect_timeout{0};
  // The longest that any one wait on the stream may take (a silent server, a
  // peer that stops reading the request), however often signals interrupt
  // it; past it the call under way fails with "... i/o timeout" (IsTimeout)
  // and the connection is out of step. 0: no limit.
  std::chrono::milliseconds io_timeout{0};
  // The longest that one call may take, from its first write to its verdict:
  // ShakeHands, RunCommand, BindMethod, CallMethod, or a typed call with its
  // bind. Past it the call fails with "NAME: call deadline exceeded (N ms)"
  // (IsTimeout), out of step, and each wait gets what is left of the call's
  // time, or io_timeout, whichever is shorter. A With handle may bound its
  // calls otherwise (CallOptions). 0: no limit.
  std::chrono::milliseconds call_timeout{0};
  // A source whose Cancel ends this Dial, and every call on the connection
  // it makes (cancel_source.h). Empty: none.
  std::optional<CancelSource> cancel{};
  // With `debug` on, each debug line of this connection goes here, as a
  // LogRecord (tolvane/logger.h), and nowhere else; the hook also receives
  // lines that the process logger never gets: each call's request (method
  // id and name, size), each bind's reply, each verdict. It runs on the
  // calling thread, during the call; what it throws is swallowed, and that
  // line lost. Empty: the lines go to the process logger, as without it.
  // With `debug` off no line is made, and the hook costs a call nothing.
  std::function<void(const LogRecord&)> log{};
};

// Opens a TCP connection to `address`, "host:port" or "[ipv6]:port" (an
// empty host means this machine), and wraps it in a Conn. Returns the
// connection and no error, or no connection and the TCP layer's error, such
// as "dial tcp 127.0.0.1:5000: connect: connection refused", "dial tcp
// ADDRESS: i/o timeout" past the connect time-out, or "dial tcp ADDRESS:
// cancelled" after the cancel source's Cancel; then nothing is to be closed. Writes no debug line.
// Out of memory is "Dial: out of memory". Never throws.
TOLVANE_EXPORT DialResult Dial(std::string_view address, const DialOptions& options) noexcept;
// Dial with no time-outs and the given debug switch.
TOLVANE_EXPORT DialResult Dial(std::string_view address, bool debug) noexcept;
// Dial with every option at its default.
TOLVANE_EXPORT DialResult Dial(std::string_view address) noexcept;

// Dial, then ShakeHands: a connection ready for calls, or no connection and
// the error of Dial or of ShakeHands ("ShakeHands: received wrong hand shake
// response: ..."), the connection then closed.
TOLVANE_EXPORT DialResult Connect(std::string_view address,
                                  const DialOptions& options = {}) noexcept;
// Any other second argument, such as a port given apart (Dial("host", 5000)),
// is refused at compile time rather than taken as the debug switch.
template <typename T,
          typename = std::enable_if_t<!std::is_same_v<T, bool> && !std::is_same_v<T, DialOptions>>>
DialResult Dial(std::string_view address, T) = delete;

// The error of every call on a closed connection, "connection is closed": the
// same value every time.
TOLVANE_EXPORT const Error& ClosedError() noexcept;

}  // namespace tolvane

#endif  // TOLVANE_CONN_H_
