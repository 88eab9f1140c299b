// Speaking to the stand-in server process in raw frames, for its tests: the
// few message fields they send and read, written out by hand apart from
// either of the project's codecs, and a connection that sends calls and
// gathers their replies up to the verdict. Header-only.
#ifndef TOLVANE_TESTS_TOOLS_RAW_CONN_H_
#define TOLVANE_TESTS_TOOLS_RAW_CONN_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/loopback.h"

namespace standin_test {

using testing_support::Field;
using testing_support::Header;
using testing_support::Varint;

// --- messages ---------------------------------------------------------------

// Field `n` of bytes (n < 16): the one-byte key, the length, the bytes.
inline std::string Str(int n, std::string_view value) { return Field(n << 3 | 2, value); }

// IntMessage and CoreBindReply: field 1, a varint.
inline std::string Int(int32_t v) {
  return "\x08" + Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

inline std::string Strs(int n, const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += Str(n, v);
  return out;
}

struct Bind {
  std::string method, input, output, plugin;
  std::string Encode() const {
    return Str(1, method) + Str(2, input) + Str(3, output) + (plugin.empty() ? "" : Str(4, plugin));
  }
};

// The length-delimited values of field `n` in `body` (other fields: varints
// and bytes, skipped); a body it cannot read gives {"<bad>"}.
inline std::vector<std::string> Values(std::string_view body, uint64_t n) {
  std::vector<std::string> out;
  auto varint = [&body](uint64_t* v) {
    *v = 0;
    for (int shift = 0; !body.empty() && shift < 64; shift += 7) {
      const auto b = static_cast<unsigned char>(body.front());
      body.remove_prefix(1);
      *v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (!body.empty()) {
    uint64_t key = 0, v = 0;
    if (!varint(&key) || !varint(&v)) return {"<bad>"};
    if ((key & 7) == 0) continue;
    if ((key & 7) != 2 || v > body.size()) return {"<bad>"};
    if (key >> 3 == n) out.emplace_back(body.substr(0, v));
    body.remove_prefix(v);
  }
  return out;
}

// A text reply's text: the text of each CoreTextFragment, joined.
inline std::string TextOf(std::string_view notification) {
  std::string text;
  for (const std::string& fragment : Values(notification, 1)) {
    for (const std::string& t : Values(fragment, 1)) text += t;
  }
  return text;
}

// --- a connection in raw frames ---------------------------------------------

struct Replies {
  std::vector<std::string> texts;  // each text reply's text
  int id = 0;                      // -1 result, -2 failure; 0 when none came
  int32_t size = 0;                // the result's size or the failure's code
  std::string body;                // the result's body
};

// The replies in the form the tests compare them in.
inline std::string Describe(const Replies& r) {
  std::string out;
  for (const std::string& t : r.texts) out += "text \"" + t + "\"; ";
  if (r.id == -1) return out + "result of " + std::to_string(r.body.size()) + " bytes";
  if (r.id == -2) return out + "failure " + std::to_string(r.size);
  return out + "no verdict";
}

class RawConn {
 public:
  // Connects to "127.0.0.1:PORT" and shakes hands; a read waits at most 5 s,
  // so that a server that does not answer fails the test instead of hanging it.
  explicit RawConn(const std::string& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !Send("DFHack?\n" + std::string("\x01\0\0\0", 4)) ||
        testing_support::ReadUpTo(fd_, 12) != "DFHack!\n" + std::string("\x01\0\0\0", 4)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Every byte sent, the handshake included.
  const std::string& sent() const { return sent_; }

  // Sends a call and reads its replies up to the verdict.
  Replies Call(int id, std::string_view input) {
    Replies r;
    if (!Send(Header(id, static_cast<int32_t>(input.size())) + std::string(input))) return r;
    for (;;) {
      const std::string h = testing_support::ReadUpTo(fd_, 8);
      if (h.size() != 8) return r;
      const int got = static_cast<int16_t>(static_cast<uint16_t>(
          static_cast<unsigned char>(h[0]) | static_cast<unsigned char>(h[1]) << 8));
      int32_t size = 0;
      for (int i = 3; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(h[4 + i]);
      if (got == -2) {
        r.id = got;
        r.size = size;
        return r;
      }
      const std::string body = testing_support::ReadUpTo(fd_, static_cast<size_t>(size));
      if (got == -3) {
        r.texts.push_back(TextOf(body));
        continue;
      }
      r.id = got;
      r.size = size;
      r.body = body;
      return r;
    }
  }

  // Binds and gives the id, or -1 when the bind did not succeed.
  int BindId(const Bind& b) {
    const Replies r = Call(0, b.Encode());
    if (r.id != -1 || !r.texts.empty() || r.body.size() < 2 || r.body[0] != '\x08') return -1;
    return static_cast<unsigned char>(r.body[1]) < 0x80 ? r.body[1] : -1;
  }

  bool Quit() { return Send(Header(-4, 0)); }

  // Bytes as given, a frame or any part of one.
  bool Send(const std::string& bytes) {
    sent_ += bytes;
    return testing_support::WriteAll(fd_, bytes);
  }

 private:
  int fd_ = -1;
  std::string sent_;
};

inline std::string RunCommand(const std::string& command, const std::vector<std::string>& args) {
  return Str(1, command) + Strs(2, args);
}

// A failure reply after the texts given.
inline Replies Failed(int32_t code, std::vector<std::string> texts = {}) {
  Replies r;
  r.texts = std::move(texts);
  r.id = -2;
  r.size = code;
  return r;
}

inline Replies Succeeded(std::string body, std::vector<std::string> texts = {}) {
  Replies r;
  r.texts = std::move(texts);
  r.id = -1;
  r.size = static_cast<int32_t>(body.size());
  r.body = std::move(body);
  return r;
}

inline void ExpectReplies(const Replies& got, const Replies& want) {
  EXPECT_EQ(Describe(got), Describe(want));
  EXPECT_EQ(got.body, want.body);
}

}  // namespace standin_test

#endif  // TOLVANE_TESTS_TOOLS_RAW_CONN_H_
