// Conn: Dial, ShakeHands, Close and the byte-level steps write, read,
// readBody and readHeader. RunCommand lives in run_command.cc.
#include "tolvane/conn.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/buffered_reader.h"
#include "base/quote.h"
#include "base/tcp_stream.h"
#include "client/conn_steps.h"
#include "tolvane/logger.h"

namespace tolvane {

namespace {

const base::Error& ClosedError() {
  static const base::Error err = base::Error::New("connection is closed");
  return err;
}

// Close's answer when the stream ran out of memory making its own error.
const base::Error& CloseOutOfMemory() {
  static const base::Error err = base::Error::New("Close: out of memory");
  return err;
}

const base::Error& ShakeHandsOutOfMemory() {
  static const base::Error err = base::Error::New("ShakeHands: out of memory");
  return err;
}

const base::Error& DialOutOfMemory() {
  static const base::Error err = base::Error::New("Dial: out of memory");
  return err;
}

// Nothing here may throw, so nothing may be the first to make the errors it
// returns when memory runs out: they are made while the program loads.
[[maybe_unused]] const bool kErrorsMade =
    (ClosedError(), CloseOutOfMemory(), ShakeHandsOutOfMemory(), DialOutOfMemory(), true);

}  // namespace

Conn::Conn(std::shared_ptr<base::ByteStream> stream, bool debug)
    : conn_(std::make_shared<Shared>()), debug_(debug) {
  conn_->stream = std::move(stream);
  conn_->closed = conn_->stream == nullptr;
  if (!conn_->closed) conn_->reader.emplace(conn_->stream.get());
}

base::Error ConnSteps::write(std::string_view b) const {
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

base::Error InvalidCount(int64_t bytes) {
  return base::Error::New("read: invalid count " + std::to_string(bytes));
}

}  // namespace

base::Error ConnSteps::readBody(int64_t bytes, std::string_view* got) const {
  *got = {};
  if (conn_->closed) return ClosedError();
  if (bytes < 0) return InvalidCount(bytes);
  return conn_->reader->Read(static_cast<size_t>(bytes), got);
}

base::Result<std::string> ConnSteps::read(int64_t bytes) const {
  std::string_view got;
  base::Error err = readBody(bytes, &got);
  return {std::string(got), std::move(err)};
}

base::Error ConnSteps::closedError() const { return conn_->closed ? ClosedError() : base::Error(); }

void ConnSteps::logReceived(std::string_view eight) const {
  base::Log("readHeader: received header [" + base::HexSpaced(eight) + "]");
}

void ConnSteps::logHeader(std::string_view got, const header& h) const {
  logReceived(got);
  base::Log("readHeader: unmarshaled header: " + FormatHeader(h));
}

base::Result<std::optional<header>> ConnSteps::readHeader() const {
  if (conn_->closed) return {std::nullopt, ClosedError()};
  std::string_view got;
  const base::Error err = conn_->reader->Read(kHeaderSize, &got);
  if (err) {
    if (debug_) {
      // What did not arrive shows as zeros.
      char b[kHeaderSize] = {};
      if (!got.empty()) std::memcpy(b, got.data(), got.size());
      logReceived(std::string_view(b, kHeaderSize));
    }
    // Running out of memory is no fault of the header: left as it is, for
    // the caller to name.
    if (conn_->reader->out_of_memory()) return {std::nullopt, err};
    return {std::nullopt, base::Error::Wrap("readHeader", err)};
  }
  const header h = unmarshalHeader(got);
  if (debug_) logHeader(got, h);
  return {h, {}};
}

base::Error Conn::ShakeHands() const noexcept {
  try {
    return ConnSteps(*this).shakeHands();
  } catch (const std::bad_alloc&) {
    return ShakeHandsOutOfMemory();
  }
}

base::Error ConnSteps::shakeHands() const {
  if (conn_->closed) return ClosedError();
  if (debug_) base::Log("ShakeHands: sending handshake request: " + base::Quote(handshakeRequest));
  if (base::Error err = write(handshakeRequest)) return base::Error::Wrap("ShakeHands", err);

  // Take no more than the 12 bytes, so whatever came with them stays in the
  // reader for the next read, and stop as soon as the answer cannot match, so
  // that some other kind of server fails at once instead of keeping us waiting.
  base::BufferedReader& reader = *conn_->reader;
  std::string_view held = reader.Buffered();
  while (held.size() < handshakeResponse.size() &&
         held == handshakeResponse.substr(0, held.size())) {
    if (reader.Fill()) break;
    held = reader.Buffered();
  }
  const size_t got = std::min(held.size(), handshakeResponse.size());
  std::string response(handshakeResponse.size(), '\0');
  if (got > 0) std::memcpy(response.data(), held.data(), got);
  reader.Consume(got);
  if (debug_) base::Log("ShakeHands: received handshake response: " + base::Quote(response));
  // All 12 bytes must have come: the answer's last three are zeros, so an
  // answer cut short after 9 of them would otherwise pass for the right one.
  if (got < response.size() || response != handshakeResponse) {
    return base::Error::New("ShakeHands: received wrong hand shake response: " +
                            base::Quote(response));
  }
  return {};
}

base::Error Conn::Close() const noexcept {
  if (conn_->closed) return ClosedError();
  if (debug_) base::Log("Close: sending quit request");
  const auto quit = header{idRequestQuit, 0}.marshal();
  // The stream's calls may allocate their error texts; running out of memory
  // there must neither end the process (Close runs from destructors) nor keep
  // the stream from being closed.
  base::Error write_err;
  try {
    write_err = ConnSteps(*this).write(std::string_view(quit.data(), quit.size()));
  } catch (const std::bad_alloc&) {
    write_err = CloseOutOfMemory();
  }
  conn_->closed = true;
  conn_->reader.reset();  // drops whatever was read ahead
  const std::shared_ptr<base::ByteStream> stream = std::move(conn_->stream);
  base::Error close_err;
  try {
    close_err = stream->Close();
  } catch (const std::bad_alloc&) {
    close_err = CloseOutOfMemory();
  }
  return write_err ? write_err : close_err;
}

DialResult Dial(std::string_view address, bool debug) noexcept {
  try {
    auto [stream, err] = base::DialTcp(address);
    if (err) return {std::nullopt, err};
    return {Conn(std::move(stream), debug), {}};
  } catch (const std::bad_alloc&) {
    return {std::nullopt, DialOutOfMemory()};
  }
}

}  // namespace tolvane
