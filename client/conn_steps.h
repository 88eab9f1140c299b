// ConnSteps: the byte-level steps of a connection that ShakeHands, RunCommand
// and Close are built on (write, read, readHeader and the in-place step that
// takes a reply the reader holds whole), and what every copy of a Conn
// shares. Internal to the client; tests and fuzzers call the steps directly:
//
//   tolvane::ConnSteps(conn).read(8)
//
// A ConnSteps is a view of one Conn, for as long as that Conn lives.
#ifndef TOLVANE_CLIENT_CONN_STEPS_H_
#define TOLVANE_CLIENT_CONN_STEPS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffered_reader.h"
#include "client/framing.h"
#include "tolvane/byte_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace tolvane {

// What every copy of a Conn shares. Once `closed` is set the stream has been
// released and nothing reaches it again.
struct Conn::Shared {
  std::shared_ptr<base::ByteStream> stream;
  // Every read of the connection goes through this reader, so no byte that
  // it has taken from the stream is lost between steps.
  std::optional<base::BufferedReader> reader;
  bool closed = false;
};

class ConnSteps {
 public:
  explicit ConnSteps(const Conn& conn) : conn_(conn.conn_.get()), debug_(conn.debug_) {}

  // Writes all of `b`, continuing short writes; "wrote K bytes, expected N"
  // when the stream takes nothing, else the stream's error.
  base::Error write(std::string_view b) const;
  // Exactly `bytes` bytes, as a fresh string, also beside an error (what
  // arrived): EndOfStream() when nothing came before a clean end, "read K
  // bytes, expected N" after some, "read: invalid count N" for a negative
  // count, or the stream's error.
  base::Result<std::string> read(int64_t bytes) const;
  // read's steps and outcomes for a reply body, without a copy: *got views
  // the bytes that arrived, valid until the next call on the connection.
  base::Error readBody(int64_t bytes, std::string_view* got) const;
  // The next 8 bytes as a header, or "readHeader: CAUSE"; with the debug
  // switch on, logs what arrived and what it decodes to.
  base::Result<std::optional<header>> readHeader() const;
  // Takes the next reply in place when the reader holds it whole (its header
  // and, but for a failure reply, its body), exactly as readHeader and
  // readBody would take it, debug lines included, and returns true; returns
  // false, having taken nothing, when taking it would wait on the stream.
  bool takeHeldReply(header* h, std::string_view* body) const {
    if (conn_->closed) return false;
    base::BufferedReader& reader = *conn_->reader;
    const std::string_view held = reader.Buffered();
    if (held.size() < kHeaderSize) return false;
    const header got = unmarshalHeader(held);
    size_t size = 0;
    if (got.id != idReplyFail) {  // a failure reply has no body
      if (got.size < 0 || static_cast<size_t>(got.size) > held.size() - kHeaderSize) return false;
      size = static_cast<size_t>(got.size);
    }
    if (debug_) [[unlikely]]
      logHeader(held.substr(0, kHeaderSize), got);
    reader.Consume(kHeaderSize + size);
    *h = got;
    *body = std::string_view(held.data() + kHeaderSize, size);
    return true;
  }
  // "connection is closed" once Close has run, else no error.
  base::Error closedError() const;

  // The bodies of ShakeHands and RunCommand, which may throw std::bad_alloc.
  base::Error shakeHands() const;
  base::Error runCommand(std::string_view cmd, const std::vector<std::string>& args,
                         TextSink& sink) const;

 private:
  // readHeader's debug lines: what arrived (8 bytes, zeros where nothing
  // did), and what it decodes to.
  void logReceived(std::string_view eight) const;
  void logHeader(std::string_view got, const header& h) const;

  Conn::Shared* conn_;
  bool debug_;
};

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_CONN_STEPS_H_
