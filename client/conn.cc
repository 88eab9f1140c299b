// Conn: a connection's state (Conn::Impl) and every step it is made of, from
// Dial to Close. The reply loop of RunCommand reads top to bottom in
// Impl::RunCommand; the byte-level steps below it (write, readHeader,
// readBody, takeHeldReply) are Impl's own.
#include "tolvane/conn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buffered_reader.h"
#include "base/quote.h"
#include "base/tcp_stream.h"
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
const base::Error& ClosedError() {
  static const base::Error err = base::Error::New("connection is closed");
  return err;
}

// Close's answer when the stream ran out of memory making its own error.
const base::Error& CloseOutOfMemory() {
  static const base::Error err =
      base::Error::New("Close: out of memory", base::Error::Kind::kOutOfMemory);
  return err;
}

const base::Error& ShakeHandsOutOfMemory() {
  static const base::Error err =
      base::Error::New("ShakeHands: out of memory", base::Error::Kind::kOutOfMemory);
  return err;
}

const base::Error& DialOutOfMemory() {
  static const base::Error err =
      base::Error::New("Dial: out of memory", base::Error::Kind::kOutOfMemory);
  return err;
}

// What is left when memory runs out where no size is known.
const base::Error& RunOutOfMemory() {
  static const base::Error err =
      base::Error::New("RunCommand: out of memory", base::Error::Kind::kOutOfMemory);
  return err;
}

[[maybe_unused]] const bool kFixedErrorsMade =
    (ClosedError(), CloseOutOfMemory(), ShakeHandsOutOfMemory(), DialOutOfMemory(),
     RunOutOfMemory(), serverErrors().size(), true);

base::Error Fail(const base::Error& cause) { return base::Error::Wrap("RunCommand", cause); }

// The buffered form's sink: every text appended to the caller's output.
class AppendTo final : public TextSink {
 public:
  explicit AppendTo(OutputBuffer& output) : output_(output) {}
  base::Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color>) override {
    return output_.Append(text);
  }

 private:
  OutputBuffer& output_;
};

}  // namespace

// What every copy of a Conn shares. Once `closed` is set the stream has been
// released and nothing reaches it again.
struct Conn::Impl {
  Impl(std::shared_ptr<base::ByteStream> s, bool d) : stream(std::move(s)), debug(d) {
    closed = stream == nullptr;
    if (!closed) reader.emplace(stream.get());
  }

  // The steps that may throw std::bad_alloc; the public calls catch it.
  base::Error ShakeHands();
  base::Error RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                         TextSink& sink);
  base::Error Close();

  // Writes all of `b`, continuing short writes; "wrote K bytes, expected N"
  // when the stream takes nothing, else the stream's error.
  base::Error write(std::string_view b);
  // The next 8 bytes as a header, or "readHeader: CAUSE"; with the debug
  // switch on, logs what arrived and what it decodes to.
  base::Result<std::optional<header>> readHeader();
  // A reply body of `bytes` (at least 1) as *got, a view into the reader
  // valid until its next read; the reader's errors as they are.
  base::Error readBody(size_t bytes, std::string_view* got);
  // Takes the next reply in place when the reader holds it whole (its header
  // and, but for a failure reply, its body), exactly as readHeader and
  // readBody would take it, debug lines included, and returns true; returns
  // false, having taken nothing, when taking it would wait on the stream.
  bool takeHeldReply(header* h, std::string_view* body);
  // readHeader's debug lines: what arrived (8 bytes, zeros where nothing
  // did), and what it decodes to.
  void logReceived(std::string_view eight) const;
  void logHeader(std::string_view got, const header& h) const;

  std::shared_ptr<base::ByteStream> stream;
  // Every read of the connection goes through this reader, so no byte that
  // it has taken from the stream is lost between steps.
  std::optional<base::BufferedReader> reader;
  const bool debug;
  bool closed = false;
};

Conn::Conn(std::shared_ptr<base::ByteStream> stream, bool debug)
    : impl_(std::make_shared<Impl>(std::move(stream), debug)) {}

// ---- the public calls: nothing escapes them

base::Error Conn::ShakeHands() const noexcept {
  try {
    return impl_->ShakeHands();
  } catch (const std::bad_alloc&) {
    return ShakeHandsOutOfMemory();
  }
}

base::Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                             TextSink& sink) const noexcept {
  try {
    return impl_->RunCommand(cmd, args, sink);
  } catch (const std::bad_alloc&) {
    return RunOutOfMemory();
  }
}

RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

base::Error Conn::Close() const noexcept { return impl_->Close(); }

DialResult Dial(std::string_view address, bool debug) noexcept {
  try {
    auto [stream, err] = base::DialTcp(address);
    if (err) return {std::nullopt, err};
    return {Conn(std::move(stream), debug), {}};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, DialOutOfMemory()};
  }
}

// ---- the exchanges

base::Error Conn::Impl::ShakeHands() {
  if (closed) return ClosedError();
  if (debug) base::Log("ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  if (base::Error err = write(handshakeRequest)) return base::Error::Wrap("ShakeHands", err);

  // Take no more than the 12 bytes, so whatever came with them stays in the
  // reader for the next read, and stop as soon as the answer cannot match, so
  // that some other kind of server fails at once instead of keeping us waiting.
  std::string_view held = reader->Buffered();
  while (held.size() < handshakeResponse.size() &&
         held == handshakeResponse.substr(0, held.size())) {
    if (reader->Fill()) break;
    held = reader->Buffered();
  }
  const size_t got = std::min(held.size(), handshakeResponse.size());
  std::string response(handshakeResponse.size(), '\0');
  if (got > 0) std::memcpy(response.data(), held.data(), got);
  reader->Consume(got);
  if (debug) base::Log("ShakeHands: received handshake response: " + base::Quote(response));
  // All 12 bytes must have come: the answer's last three are zeros, so an
  // answer cut short after 9 of them would otherwise pass for the right one.
  if (got < response.size() || response != handshakeResponse) {
    return base::Error::New("ShakeHands: received wrong hand shake response: " +
                            base::Quote(response));
  }
  return {};
}

base::Error Conn::Impl::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                                   TextSink& sink) {
  if (closed) return ClosedError();
  // The request, encoded whole, or the error that ends the call before
  // anything is written. Out of memory, the one way that encoding can fail,
  // is named as every other allocation of the call is.
  auto [body, encode_err] = dfproto::MarshalRequest(cmd, args);
  if (encode_err) return Fail(encode_err);
  if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return base::Error::New("RunCommand: request too large (" + std::to_string(body.size()) +
                            " bytes)");
  }
  const auto head = header{idRunCommand, static_cast<int32_t>(body.size())}.marshal();
  if (base::Error err = write(std::string_view(head.data(), head.size()))) return Fail(err);
  if (base::Error err = write(body)) return Fail(err);

  bool stopped = false;  // the sink's error ends the call as it is
  const auto to_sink = [&](std::string_view text,
                           std::optional<dfproto::CoreTextFragment_Color> color) {
    base::Error err = sink.Text(text, color);
    if (err) stopped = true;
    return err;
  };
  for (;;) {
    // The next reply: in place when the reader holds it whole; otherwise
    // whatever the sink has pending goes out first, as the server may keep
    // us waiting, and the reply is read on from the stream.
    header reply;
    std::string_view buf;
    if (!takeHeldReply(&reply, &buf)) {
      if (base::Error err = sink.Flush()) return err;
      auto [got, header_err] = readHeader();
      if (header_err) return Fail(header_err);
      reply = *got;
      if (reply.id != idReplyFail && reply.size > 0) {
        if (base::Error err = readBody(static_cast<size_t>(reply.size), &buf)) return Fail(err);
      }
    }
    if (reply.id == idReplyFail) {
      // The code travels in the size field; no body follows.
      const int32_t code = reply.size;
      if (code == dfproto::CR_OK) return {};
      const auto& table = serverErrors();
      if (const auto it = table.find(code); it != table.end()) return it->second;
      return base::Error::New("rpc call failed with unknown result code " + std::to_string(code),
                              base::Error::Kind::kServer, code);
    }
    if (reply.size < 0) {
      return base::Error::New("RunCommand: invalid reply size " + std::to_string(reply.size));
    }
    switch (reply.id) {
      case idReplyText:
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it reaches the sink; no notification is built,
        // as its records would cost many times the body's size.
        if (base::Error err = dfproto::ForEachText(buf, to_sink)) {
          return stopped ? err : Fail(err);
        }
        break;
      case idReplyResult:
        return {};
      default:
        return ServerError(dfproto::CR_FAILURE);
    }
  }
}

base::Error Conn::Impl::Close() {
  if (closed) return ClosedError();
  if (debug) base::Log("Close: sending quit request");
  const auto quit = header{idRequestQuit, 0}.marshal();
  // The stream's calls may allocate their error texts; running out of memory
  // there must neither end the process (Close runs from destructors) nor keep
  // the stream from being closed.
  base::Error write_err;
  try {
    write_err = write(std::string_view(quit.data(), quit.size()));
  } catch (const std::bad_alloc&) {
    write_err = CloseOutOfMemory();
  }
  closed = true;
  reader.reset();  // drops whatever was read ahead
  const std::shared_ptr<base::ByteStream> released = std::move(stream);
  base::Error close_err;
  try {
    close_err = released->Close();
  } catch (const std::bad_alloc&) {
    close_err = CloseOutOfMemory();
  }
  return write_err ? write_err : close_err;
}

// ---- the byte-level steps

base::Error Conn::Impl::write(std::string_view b) {
  size_t done = 0;
  while (done < b.size()) {
    const base::IoResult r = stream->Write(b.data() + done, b.size() - done);
    if (r.err) return r.err;
    if (r.count == 0) {
      // A stream that takes nothing without saying why would hold us here for ever.
      return base::Error::New("wrote " + std::to_string(done) + " bytes, expected " +
                              std::to_string(b.size()));
    }
    done += std::min(r.count, b.size() - done);
  }
  return {};
}

base::Error Conn::Impl::readBody(size_t bytes, std::string_view* got) {
  return reader->Read(bytes, got);
}

void Conn::Impl::logReceived(std::string_view eight) const {
  base::Log("readHeader: received header [" + base::HexSpaced(eight) + "]");
}

void Conn::Impl::logHeader(std::string_view got, const header& h) const {
  logReceived(got);
  base::Log("readHeader: unmarshaled header: " + FormatHeader(h));
}

base::Result<std::optional<header>> Conn::Impl::readHeader() {
  std::string_view got;
  const base::Error err = reader->Read(kHeaderSize, &got);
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
    return {std::nullopt, base::Error::Wrap("readHeader", err)};
  }
  const header h = unmarshalHeader(got);
  if (debug) logHeader(got, h);
  return {h, {}};
}

bool Conn::Impl::takeHeldReply(header* h, std::string_view* body) {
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

}  // namespace tolvane
