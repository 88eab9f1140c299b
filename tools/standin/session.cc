#include "tools/standin/session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>

#include "base/quote.h"
#include "base/write_all.h"
#include "client/framing.h"
#include "tolvane/error.h"
#include "tools/standin/methods.h"
#include "tools/standin/replies.h"

namespace standin {

namespace {

// strerror_r, as connections are served on threads beside each other; the
// GNU one returns the text, which may or may not be in buf.
std::string systemError(const char* what) {
  char buf[256];
  return std::string(what) + ": " + ::strerror_r(errno, buf, sizeof buf);
}

// Reads exact counts from the socket, copying every received byte to the
// record file when there is one.
class Receiver {
 public:
  Receiver(int fd, int record_fd) : fd_(fd), record_fd_(record_fd) {}

  // Exactly n bytes; tolvane::EndOfStream() when the stream ends before the
  // first of them, another error when it ends part way or fails. The bytes
  // are kept as they arrive, never reserved ahead of them: a header that
  // announces a large body costs nothing until the body comes, and what it
  // costs then grows with what has come.
  tolvane::Result<std::string> ReadExactly(size_t n) {
    std::string out;
    char chunk[64 << 10];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return {{}, tolvane::Error::New(systemError("recv"))};
      }
      if (r == 0) {
        if (out.empty()) return {{}, tolvane::EndOfStream()};
        return {{},
                tolvane::Error::New("stream ended after " + std::to_string(out.size()) + " of " +
                                    std::to_string(n) + " bytes")};
      }
      record(std::string_view(chunk, static_cast<size_t>(r)));
      out.append(chunk, static_cast<size_t>(r));
    }
    return {std::move(out), tolvane::Error()};
  }

 private:
  void record(std::string_view bytes) {
    if (record_fd_ < 0 || tolvane::base::WriteAll(record_fd_, bytes)) return;
    // Keep serving: the client must not notice, the missing bytes will.
    std::fprintf(stderr, "tolvane-standin-server: %s\n", systemError("recording").c_str());
    // Turns recording off for the rest of the connection. This is the receiver's own copy; Serve
    // still closes the descriptor.
    record_fd_ = -1;
  }

  int fd_;
  int record_fd_;
};

// The frame being served, from its header to the end of its call: named in
// the line of a connection that serving it threw out of.
struct Serving {
  bool framed = false;
  tolvane::header h;
};

std::string serve(Receiver& in, ReplyWriter& out, Serving* serving) {
  auto [hello, err] = in.ReadExactly(tolvane::handshakeRequest.size());
  if (err) return "error: handshake: " + std::string(err.text());
  if (hello != tolvane::handshakeRequest) {
    return "error: handshake: unexpected request " + tolvane::base::Quote(hello);
  }
  if (tolvane::Error e = out.Raw(tolvane::handshakeResponse))
    return "error: " + std::string(e.text());

  ConnectionState conn = NewConnection();

  for (;;) {
    auto [head, herr] = in.ReadExactly(tolvane::kHeaderSize);
    if (herr == tolvane::EndOfStream()) return "eof";
    if (herr) return "error: header: " + std::string(herr.text());
    const tolvane::header h = tolvane::unmarshalHeader(head);
    serving->framed = true;
    serving->h = h;
    if (h.id == tolvane::idRequestQuit) return "quit";
    if (h.size < 0 || h.size > kMaxRequest) {
      return "error: refused frame " + tolvane::FormatHeader(h);
    }
    auto [body, berr] = in.ReadExactly(static_cast<size_t>(h.size));
    if (berr) return "error: body of " + tolvane::FormatHeader(h) + ": " + std::string(berr.text());

    if (tolvane::Error werr = Call(conn, h.id, body, out))
      return "error: " + std::string(werr.text());
    serving->framed = false;
  }
}

// Opens the record file, if any, into *record_fd and serves the connection.
std::string serveRecorded(int fd, const std::string& record_path, int* record_fd,
                          Serving* serving) {
  if (!record_path.empty()) {
    *record_fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (*record_fd < 0) return "error: " + systemError(("open " + record_path).c_str());
  }
  Receiver in(fd, *record_fd);
  ReplyWriter out(fd);
  return serve(in, out, serving);
}

}  // namespace

std::string Serve(int fd, const std::string& record_path) {
  int record_fd = -1;
  Serving serving;
  std::string ending;
  // What serving threw, said without the heap: with memory gone there may be
  // none for a string until the unwinding has given the connection's back.
  bool threw = true;
  char failure[256];
  try {
    ending = serveRecorded(fd, record_path, &record_fd, &serving);
    threw = false;
  } catch (const std::bad_alloc&) {
    std::snprintf(failure, sizeof failure, "out of memory");
  } catch (const std::exception& e) {
    std::snprintf(failure, sizeof failure, "%s", e.what());
  } catch (...) {
    std::snprintf(failure, sizeof failure, "an exception of unknown type");
  }
  if (threw && serving.framed) {
    const size_t used = std::strlen(failure);
    std::snprintf(failure + used, sizeof failure - used, " serving &{id:%d size:%d}",
                  static_cast<int>(serving.h.id), static_cast<int>(serving.h.size));
  }
  if (record_fd >= 0) ::close(record_fd);
  ::close(fd);
  if (threw) return std::string("error: ") + failure;
  return ending;
}

}  // namespace standin
