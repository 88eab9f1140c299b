// Conn: Dial, ShakeHands, Close and the byte-level steps write, read,
// readInto and readHeader. RunCommand lives in run_command.cc.
#include "tolvane/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "base/quote.h"
#include "base/read_ahead.h"
#include "base/tcp_stream.h"
#include "tolvane/read_buffer.h"

namespace tolvane {

// What every copy of a Conn shares. Once `closed` is set the stream has been
// released and nothing reaches it again.
struct Conn::Shared {
  std::shared_ptr<base::ByteStream> stream;
  // The stream's read-ahead buffer, if it has one: reads that it holds whole
  // are served from there without a call on the stream.
  base::ReadAhead* ahead = nullptr;
  bool closed = false;
  // An error that a stream reported beside bytes: the bytes are handed out
  // now and the error by the next read, so that a read which those bytes
  // complete succeeds and the error still reaches whoever reads on.
  base::Error pending;

  base::IoResult Read(char* buf, size_t len) {
    if (pending) return {0, std::exchange(pending, {})};
    base::IoResult r = stream->Read(buf, len);
    if (r.count > 0 && r.err) pending = std::exchange(r.err, {});
    return r;
  }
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
  conn_->ahead = dynamic_cast<base::ReadAhead*>(conn_->stream.get());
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

namespace {

// Where read keeps the bytes: a fresh string, sized as the bytes come.
struct StringStore {
  std::string& s;
  char* data() { return s.data(); }
  size_t room() const { return s.size(); }
  bool Grow(size_t n, size_t) {
    s.resize(n);
    return true;
  }
};

// Where readInto keeps them: the caller's ReadBuffer, whose capacity may
// already hold the whole body.
struct BufferStore {
  ReadBuffer& b;
  char* data() { return b.data(); }
  size_t room() const { return b.capacity(); }
  bool Grow(size_t n, size_t keep) { return b.Grow(n, keep); }
};

// Where readHeader keeps them: eight bytes on the stack.
struct ArrayStore {
  char* p;
  char* data() { return p; }
  size_t room() const { return kHeaderSize; }
  bool Grow(size_t, size_t) { return true; }  // never asked: the room is the whole count
};

// After a read that left `got` of `want` bytes in: the error that ends
// read's steps, or none when the stream may still bring the rest.
[[gnu::noinline]] base::Error Shortfall(const base::IoResult& r, size_t got, size_t want) {
  if (r.err && r.err != base::EndOfStream()) return r.err;
  if (r.err || r.count == 0) {  // a clean end of stream
    if (got == 0) return base::EndOfStream();
    return base::Error::New("read " + std::to_string(got) + " bytes, expected " +
                            std::to_string(want));
  }
  return {};
}

// The steps of read from `got` bytes on: asks the stream until `want` bytes
// are in, growing the store in bounded steps as they arrive. Sets *got_out
// to the bytes that arrived.
template <typename Source, typename Store>
[[gnu::noinline]] base::Error ReadOn(Source& stream, size_t want, Store store, size_t got,
                                     size_t* got_out) {
  base::Error err;
  while (got < want) {
    if (got == store.room()) {
      const size_t n = std::min(want, std::max(kFirstReadChunk, 2 * got));
      if (!store.Grow(n, got)) {
        err = base::Error::New("read: out of memory for " + std::to_string(n) + " bytes");
        break;
      }
    }
    const size_t window = std::min(want, store.room());
    const base::IoResult r = stream.Read(store.data() + got, window - got);
    got += std::min(r.count, window - got);
    if (got == want) break;  // every byte is here; whatever comes after is the next read's
    if ((err = Shortfall(r, got, want))) break;
  }
  *got_out = got;
  return err;
}

// read's steps, with the usual case first: the store already holds the
// whole count, and one read brings all of it.
template <typename Source, typename Store>
base::Error ReadFully(Source& stream, size_t want, Store store, size_t* got_out) {
  if (want == 0 || want > store.room()) return ReadOn(stream, want, store, 0, got_out);
  const base::IoResult r = stream.Read(store.data(), want);
  const size_t got = std::min(r.count, want);
  if (got == want) [[likely]] {
    *got_out = got;
    return {};
  }
  if (base::Error err = Shortfall(r, got, want)) {
    *got_out = got;
    return err;
  }
  return ReadOn(stream, want, store, got, got_out);
}

}  // namespace

base::Result<std::string> Conn::read(int64_t bytes) const {
  if (conn_->closed) return {{}, ClosedError()};
  if (bytes < 0) return {{}, base::Error::New("read: invalid count " + std::to_string(bytes))};
  std::string buf;
  size_t got = 0;
  base::Error err = ReadFully(*conn_, static_cast<size_t>(bytes), StringStore{buf}, &got);
  buf.resize(got);
  return {std::move(buf), std::move(err)};
}

base::Error Conn::readInto(int64_t bytes, ReadBuffer* buf, std::string_view* got) const {
  *got = {};
  if (conn_->closed) return ClosedError();
  if (bytes < 0) return base::Error::New("read: invalid count " + std::to_string(bytes));
  const auto want = static_cast<size_t>(bytes);
  if (conn_->ahead != nullptr) {
    const std::string_view held = conn_->ahead->Buffered();
    if (want <= held.size() && want > 0) {
      *got = held.substr(0, want);
      conn_->ahead->Consume(want);
      return {};
    }
  }
  size_t n = 0;
  base::Error err = ReadFully(*conn_, want, BufferStore{*buf}, &n);
  *got = buf->view(n);
  return err;
}

base::Error Conn::closedError() const { return conn_->closed ? ClosedError() : base::Error(); }

base::ReadAhead* Conn::readAhead() const { return conn_->closed ? nullptr : conn_->ahead; }

base::Result<std::optional<header>> Conn::readHeader() const {
  if (conn_->closed) return {std::nullopt, ClosedError()};
  // read(8), straight into a zeroed array: what did not arrive shows as zeros.
  char b[kHeaderSize] = {};
  base::Error err;
  if (conn_->ahead != nullptr && conn_->ahead->Buffered().size() >= kHeaderSize) {
    std::memcpy(b, conn_->ahead->Buffered().data(), kHeaderSize);
    conn_->ahead->Consume(kHeaderSize);
  } else {
    size_t got = 0;
    err = ReadFully(*conn_, kHeaderSize, ArrayStore{b}, &got);
  }
  if (debug_) {
    base::Log("readHeader: received header [" + base::HexSpaced(std::string_view(b, kHeaderSize)) +
              "]");
  }
  if (err) return {std::nullopt, base::Error::Wrap("readHeader", err)};
  const header h = unmarshalHeader(std::string_view(b, kHeaderSize));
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
    const base::IoResult r = conn_->Read(response.data() + got, response.size() - got);
    got += std::min(r.count, response.size() - got);
    if (r.err || r.count == 0) break;
    if (std::string_view(response).substr(0, got) != handshakeResponse.substr(0, got)) break;
  }
  if (debug_) base::Log("ShakeHands: received handshake response: " + base::Quote(response));
  // All 12 bytes must have come: the answer's last three are zeros, so an
  // answer cut short after 9 of them would otherwise pass for the right one.
  if (got < response.size() || response != handshakeResponse) {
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
