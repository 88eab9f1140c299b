// Conn: one open connection to a DFHack RPC server, and Dial, which opens it.
// A Conn is a small copyable value; every copy shares the one stream, so what
// one copy writes, reads or closes is so for all of them. One caller at a time:
// nothing here is locked. Every operation blocks; there are no time-outs.
#ifndef TOLVANE_TOLVANE_CONN_H_
#define TOLVANE_TOLVANE_CONN_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/error.h"
#include "tolvane/framing.h"
#include "tolvane/output_buffer.h"

namespace tolvane {

struct RunResult;

class Conn {
 public:
  // Wraps an open stream; the connection owns it from now until Close.
  Conn(std::shared_ptr<base::ByteStream> stream, bool debug);

  // Sends the 12-byte handshake request and checks the server's answer.
  // Returns no error when the server answered with handshakeResponse.
  base::Error ShakeHands() const;

  // Runs one command with its arguments and gathers the text it writes.
  // The text gathered is returned also beside an error. After an error part
  // way through, the stream may hold unread replies: the connection is then
  // only fit to be closed.
  RunResult RunCommand(std::string_view cmd, const std::vector<std::string>& args) const;

  // Sends the quit header and closes the stream, also when the write fails.
  // Afterwards every operation, through any copy, returns "connection is closed".
  base::Error Close() const;

  bool debug() const { return debug_; }

 private:
  friend struct ConnTestAccess;  // tests and fuzzers reach the steps below

  // The byte-level steps that RunCommand is built on.
  base::Error write(std::string_view b) const;
  base::Result<std::string> read(int64_t bytes) const;
  base::Result<std::optional<header>> readHeader() const;

  struct Shared;
  std::shared_ptr<Shared> conn_;
  bool debug_ = false;
};

struct RunResult {
  OutputBuffer output;
  base::Error err;
};

struct DialResult {
  std::optional<Conn> conn;  // present exactly when err is empty
  base::Error err;
};

// Opens a TCP connection to "host:port" and wraps it in a Conn. On failure
// returns the TCP layer's error unchanged and no connection. Writes no debug line.
DialResult Dial(std::string_view address, bool debug);

}  // namespace tolvane

#endif  // TOLVANE_TOLVANE_CONN_H_
