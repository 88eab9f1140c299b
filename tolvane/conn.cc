// Conn: Dial, ShakeHands, Close and the byte-level steps write, read and
// readHeader. RunCommand lives in run_command.cc.
#include "tolvane/conn.h"

#include <algorithm>
#include <utility>

#include "base/logger.h"
#include "base/quote.h"
#include "base/tcp_stream.h"

namespace tolvane {

// What every copy of a Conn shares. Once `closed` is set the stream has been
// released and nothing reaches it again.
struct Conn::Shared {
  std::shared_ptr<base::ByteStream> stream;
  bool closed = false;
};

namespace {

// The first read of a body takes at most this much memory; later ones at most
// double what has arrived, so a header that announces a huge size costs only
// as much as the peer really sends.
constexpr size_t kFirstReadChunk = 64 * 1024;

const base::Error& ClosedError() {
  static const base::Error err = base::Error::New("connection is closed");
  return err;
}

}  // namespace

Conn::Conn(std::shared_ptr<base::ByteStream> stream, bool debug)
    : conn_(std::make_shared<Shared>()), debug_(debug) {
  conn_->stream = std::move(stream);
  conn_->closed = conn_->stream == nullptr;
}

base::Error Conn::write(std::string_view b) const {
  if (conn_->closed) return ClosedError();
  size_t done = 0;
  while (done < b.size()) {
    const base::IoResult r = conn_->stream->Write(b.data() + done, b.size() - done);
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

base::Result<std::string> Conn::read(int64_t bytes) const {
  if (conn_->closed) return {{}, ClosedError()};
  if (bytes < 0) return {{}, base::Error::New("read: invalid count " + std::to_string(bytes))};
  const auto want = static_cast<size_t>(bytes);
  std::string buf;
  size_t got = 0;
  while (got < want) {
    if (got == buf.size()) buf.resize(std::min(want, std::max(kFirstReadChunk, 2 * got)));
    const base::IoResult r = conn_->stream->Read(buf.data() + got, buf.size() - got);
    got += std::min(r.count, buf.size() - got);
    if (got == want) break;  // every byte is here; whatever comes after is the next read's
    if (r.err && r.err != base::EndOfStream()) {
      buf.resize(got);
      return {std::move(buf), r.err};
    }
    if (r.err || r.count == 0) {  // a clean end of stream
      buf.resize(got);
      if (got == 0) return {std::move(buf), base::EndOfStream()};
      return {std::move(buf), base::Error::New("read " + std::to_string(got) +
                                               " bytes, expected " + std::to_string(want))};
    }
  }
  buf.resize(got);
  return {std::move(buf), {}};
}

base::Result<std::optional<header>> Conn::readHeader() const {
  if (conn_->closed) return {std::nullopt, ClosedError()};
  auto [b, err] = read(kHeaderSize);
  if (debug_) {
    std::string shown = b;
    shown.resize(kHeaderSize, '\0');  // what did not arrive shows as zeros
    base::Log("readHeader: received header [" + base::HexSpaced(shown) + "]");
  }
  if (err) return {std::nullopt, base::Error::Wrap("readHeader", err)};
  const header h = unmarshalHeader(b);
  if (debug_) base::Log("readHeader: unmarshaled header: " + FormatHeader(h));
  return {h, {}};
}

base::Error Conn::ShakeHands() const {
  if (conn_->closed) return ClosedError();
  if (debug_) base::Log("ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  if (base::Error err = write(handshakeRequest)) return base::Error::Wrap("ShakeHands", err);

  // Read no further than the 12 bytes, so whatever follows them stays in the
  // stream for the next read, and stop as soon as the answer cannot match, so
  // that some other kind of server fails at once instead of keeping us waiting.
  std::string response(handshakeResponse.size(), '\0');
  size_t got = 0;
  while (got < response.size()) {
    const base::IoResult r = conn_->stream->Read(response.data() + got, response.size() - got);
    got += std::min(r.count, response.size() - got);
    if (r.err || r.count == 0) break;
    if (std::string_view(response).substr(0, got) != handshakeResponse.substr(0, got)) break;
  }
  if (debug_) base::Log("ShakeHands: received handshake response: " + base::Quote(response));
  if (response != handshakeResponse) {
    return base::Error::New("ShakeHands: received wrong hand shake response: " +
                            base::Quote(response));
  }
  return {};
}

base::Error Conn::Close() const {
  if (conn_->closed) return ClosedError();
  if (debug_) base::Log("Close: sending quit request");
  const auto quit = header{idRequestQuit, 0}.marshal();
  const base::Error write_err = write(std::string_view(quit.data(), quit.size()));
  conn_->closed = true;
  const std::shared_ptr<base::ByteStream> stream = std::move(conn_->stream);
  const base::Error close_err = stream->Close();
  return write_err ? write_err : close_err;
}

DialResult Dial(std::string_view address, bool debug) {
  auto [stream, err] = base::DialTcp(address);
  if (err) return {std::nullopt, err};
  return {Conn(std::move(stream), debug), {}};
}

}  // namespace tolvane
