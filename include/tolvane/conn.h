// Conn: one open connection to a DFHack RPC server, and Dial, which opens it.
//
//   auto [conn, err] = tolvane::Dial("127.0.0.1:5000", /*debug=*/false);
//   if (err) return err;                        // no connection, nothing to close
//   err = conn->ShakeHands();
//   if (!err) {
//     auto [output, run_err] = conn->RunCommand("ls", {});
//     ...                                       // output: also beside an error
//   }
//   (void)conn->Close();                        // once, whatever happened
//
// RunCommand also comes in a streaming form that hands each fragment of text
// to a TextSink as it arrives, instead of holding it all.
//
// A Conn is a small copyable value; every copy shares the one stream, so what
// one copy writes, reads or closes is so for all of them. A connection is for
// one caller at a time: nothing here is locked, and two threads must not use
// one connection (through any copies) at once. Every operation blocks; there
// are no time-outs, so a server that stops answering holds the caller.
// Failures are returned as values, never thrown. With the debug switch on,
// ShakeHands, Close and every reply header read write lines through the
// process-wide logger (base/logger.h), on standard error by default.
#ifndef TOLVANE_CONN_H_
#define TOLVANE_CONN_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/byte_stream.h"
#include "tolvane/error.h"
#include "tolvane/export.h"
#include "tolvane/output_buffer.h"
#include "tolvane/text_sink.h"

namespace tolvane {

struct RunResult;

class TOLVANE_EXPORT Conn {
 public:
  // Wraps an open stream; the connection owns it from now until Close, which
  // releases it; nothing else should use it meanwhile. Dial is the usual way
  // to get a Conn; this one serves other streams, such as a test's. If the
  // last copy goes away without Close, the stream is released without the
  // quit request (a TcpStream then closes its socket).
  Conn(std::shared_ptr<base::ByteStream> stream, bool debug);

  // Sends the 12-byte handshake request and reads the 12-byte answer, and
  // nothing after it. Returns no error when the answer is handshakeResponse;
  // otherwise "ShakeHands: CAUSE" when the request could not be written, or
  // "ShakeHands: received wrong hand shake response: Q", Q being the 12 bytes
  // received as base::Quote shows them (zero bytes for what never came, as
  // when the peer closed).
  // The connection is still to be closed after a failure.
  // Out of memory is "ShakeHands: out of memory". Never throws.
  base::Error ShakeHands() const noexcept;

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
  //     "failure" for a reply of an unexpected kind;
  //   - "RunCommand: CAUSE" when the request could not be written or a reply
  //     could not be read or decoded ("RunCommand: readHeader: EOF" when the
  //     server closed the connection before its verdict), "RunCommand: invalid
  //     reply size N", "RunCommand: request too large (N bytes)" (refused
  //     before anything is written), or "RunCommand: out of memory for N
  //     bytes" when the storage for the request or a reply body could not be
  //     had (N: the size of the allocation that failed);
  //   - the sink's own error, unchanged, when the sink stopped the call: then
  //     nothing more is read.
  // Memory: the largest reply body, once; the sink decides what the text costs.
  // After an error part way through, the stream may hold unread replies, so
  // the connection is then only fit to be closed.
  // Never throws (a sink must not either): memory that runs out anywhere else
  // is "RunCommand: out of memory".
  base::Error RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                         TextSink& sink) const noexcept;

  // The same exchange, holding all of the text in memory, without a bound, and
  // returning it, owned by the caller, beside the same errors; the text
  // gathered so far also beside an error. A command that prints without end
  // makes this form grow without end: the streaming form serves such callers.
  // Out of memory for the text is "RunCommand: out of memory for N bytes".
  RunResult RunCommand(std::string_view cmd, const std::vector<std::string>& args) const noexcept;

  // Sends the quit header and closes the stream, also when the write fails;
  // reads nothing and does not wait for the server. Returns no error when
  // both succeeded, else the write's error or else the stream's close error;
  // "Close: out of memory" stands for an error that the stream ran out of
  // memory making (std::bad_alloc). Never throws, so that it may run from a
  // destructor. Call it once per connection: afterwards every operation,
  // through any copy, fails with "connection is closed" and never reaches the
  // stream again; so does a second Close.
  base::Error Close() const noexcept;

 private:
  struct Impl;  // the connection's state and steps (client/conn.cc)
  std::shared_ptr<Impl> impl_;
};

// What RunCommand returns; both members are the caller's.
struct TOLVANE_EXPORT RunResult {
  OutputBuffer output;  // the text gathered, possibly empty, also beside err
  base::Error err;      // empty when the command succeeded
};

struct TOLVANE_EXPORT DialResult {
  std::optional<Conn> conn;  // present exactly when err is empty
  base::Error err;
};

// Opens a TCP connection to `address`, "host:port" or "[ipv6]:port" (see
// base::DialTcp), and wraps it in a Conn whose `debug` switch turns on the
// debug lines. Returns the connection and no error, or no connection and the
// TCP layer's error unchanged, such as "dial tcp 127.0.0.1:5000: connect:
// connection refused"; then nothing is to be closed. Writes no debug line.
// Out of memory is "Dial: out of memory". Never throws.
TOLVANE_EXPORT DialResult Dial(std::string_view address, bool debug) noexcept;

}  // namespace tolvane

#endif  // TOLVANE_CONN_H_
