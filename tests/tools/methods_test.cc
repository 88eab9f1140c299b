// The stand-in server's methods, as a process on loopback, spoken to in raw
// frames: BindMethod and its refusals, the core's methods and the plugin's,
// the ids and the suspend depth of each connection, and connections served
// beside each other. The messages are written and read by the few lines
// below, not by either of the project's codecs.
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
#include "tests/support/standin.h"
#include "tolvane/version.h"

namespace {

using testing_support::Field;
using testing_support::Header;
using testing_support::StandinServer;
using testing_support::Varint;

const std::string kServer = STANDIN_BIN;

// --- messages ---------------------------------------------------------------

// Field `n` of bytes (n < 16): the one-byte key, the length, the bytes.
std::string Str(int n, std::string_view value) { return Field(n << 3 | 2, value); }

// IntMessage and CoreBindReply: field 1, a varint.
std::string Int(int32_t v) {
  return "\x08" + Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

std::string Strs(int n, const std::vector<std::string>& values) {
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
std::vector<std::string> Values(std::string_view body, uint64_t n) {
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
std::string TextOf(std::string_view notification) {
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
std::string Describe(const Replies& r) {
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

 private:
  bool Send(const std::string& bytes) {
    sent_ += bytes;
    return testing_support::WriteAll(fd_, bytes);
  }

  int fd_ = -1;
  std::string sent_;
};

std::string RunCommand(const std::string& command, const std::vector<std::string>& args) {
  return Str(1, command) + Strs(2, args);
}

// A failure reply after the texts given.
Replies Failed(int32_t code, std::vector<std::string> texts = {}) {
  Replies r;
  r.texts = std::move(texts);
  r.id = -2;
  r.size = code;
  return r;
}

Replies Succeeded(std::string body, std::vector<std::string> texts = {}) {
  Replies r;
  r.texts = std::move(texts);
  r.id = -1;
  r.size = static_cast<int32_t>(body.size());
  r.body = std::move(body);
  return r;
}

void ExpectReplies(const Replies& got, const Replies& want) {
  EXPECT_EQ(Describe(got), Describe(want));
  EXPECT_EQ(got.body, want.body);
}

const Bind kGetVersion = {"GetVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", ""};
const Bind kSuspend = {"CoreSuspend", "dfproto.EmptyMessage", "dfproto.IntMessage", ""};
const Bind kResume = {"CoreResume", "dfproto.EmptyMessage", "dfproto.IntMessage", ""};
const Bind kRunLua = {"RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage", ""};
const Bind kEcho = {"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"};

class StandinMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.address().empty()) << "stand-in server did not start";
  }
  StandinServer server_{kServer};
};

TEST_F(StandinMethodsTest, BindsEachMethodAndCallsIt) {
  struct Case {
    Bind bind;
    std::string input;
    std::string output;
  } cases[] = {
      {kGetVersion, "", Str(1, "tolvane-standin-server " TOLVANE_VERSION_STRING)},
      {{"GetDFVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", ""},
       "",
       Str(1, "0.47.05-standin")},
      {kSuspend, "", Int(1)},
      {kResume, "", Int(0)},
      {kRunLua, Str(1, "standin") + Str(2, "echo") + Strs(3, {"a", "", "b c"}),
       Strs(1, {"a", "", "b c"})},
      {kEcho, Str(1, std::string("h\xc3\xa9llo\0x", 8)), Str(1, std::string("h\xc3\xa9llo\0x", 8))},
  };
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  int next_id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind.method);
    const int id = conn.BindId(c.bind);
    EXPECT_EQ(id, next_id++);
    ExpectReplies(conn.Call(id, c.input), Succeeded(c.output));
  }
}

TEST_F(StandinMethodsTest, TheSameNamesBoundAgainGetTheSameId) {
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  struct Case {
    std::string what;
    std::string request;
    int id;
  } cases[] = {
      {"GetVersion", kGetVersion.Encode(), 2},
      {"Echo", kEcho.Encode(), 3},
      {"GetVersion again", kGetVersion.Encode(), 2},
      {"GetVersion, plugin given empty", kGetVersion.Encode() + Str(4, ""), 2},
      {"Echo again", kEcho.Encode(), 3},
      {"BindMethod",
       Bind{"BindMethod", "dfproto.CoreBindRequest", "dfproto.CoreBindReply", ""}.Encode(), 0},
      {"RunCommand",
       Bind{"RunCommand", "dfproto.CoreRunCommandRequest", "dfproto.EmptyMessage", ""}.Encode(), 1},
      {"a new one after them", kSuspend.Encode(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectReplies(conn.Call(0, c.request), Succeeded(Int(c.id)));
  }
}

TEST_F(StandinMethodsTest, RefusalsSayWhyAndTheConnectionGoesOn) {
  struct Case {
    Bind bind;
    std::string why;
  } cases[] = {
      {{"GetVersionX", "dfproto.EmptyMessage", "dfproto.StringMessage", ""},
       "no method GetVersionX in the core\n"},
      {{"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "foo"}, "no plugin foo\n"},
      {{"GetVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", "standin"},
       "no method GetVersion in plugin standin\n"},
      {{"Echo", "dfproto.StringMessage", "dfproto.StringMessage", ""},
       "no method Echo in the core\n"},
      {{"GetVersion", "dfproto.IntMessage", "dfproto.StringMessage", ""},
       "GetVersion takes dfproto.EmptyMessage, not dfproto.IntMessage\n"},
      {{"GetVersion", "dfproto.EmptyMessage", "dfproto.IntMessage", ""},
       "GetVersion returns dfproto.StringMessage, not dfproto.IntMessage\n"},
      {{"Echo", "StringMessage", "dfproto.StringMessage", "standin"},
       "Echo takes dfproto.StringMessage, not StringMessage\n"},
  };
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ExpectReplies(conn.Call(0, c.bind.Encode()), Failed(1, {c.why}));
    ExpectReplies(conn.Call(1, RunCommand("echo", {"still", "here"})),
                  Succeeded("", {"still here\n"}));
  }
  // No refusal took an id.
  EXPECT_EQ(conn.BindId(kGetVersion), 2);
}

TEST_F(StandinMethodsTest, WhatCannotBeCalledIsALinkFailure) {
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(conn.BindId(kGetVersion), 2);
  ASSERT_EQ(conn.BindId(kEcho), 3);
  struct Case {
    std::string what;
    int id;
    std::string input;
  } cases[] = {
      {"the next id, not bound yet", 4, ""},
      {"an id never bound", 300, ""},
      {"a reply's id", -1, ""},
      {"a bind without output_msg", 0, Str(1, "GetVersion") + Str(2, "dfproto.EmptyMessage")},
      {"a bind cut short", 0, Str(1, "GetVersion").substr(0, 5)},
      {"a bind's method as a varint", 0, "\x08\x01" + Str(2, "a") + Str(3, "b")},
      {"Echo without its value", 3, ""},
      {"Echo's value cut short", 3,
       "\x0a\x05"
       "ab"},
      {"GetVersion given a truncated field", 2, "\x0a"},
      {"RunCommand without a command", 1, Str(2, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectReplies(conn.Call(c.id, c.input), Failed(-3));
  }
  // The connection still serves, and unknown fields of an input are skipped.
  ExpectReplies(conn.Call(2, "\x10\x07" + Str(5, "x")),
                Succeeded(Str(1, "tolvane-standin-server " TOLVANE_VERSION_STRING)));

  // The ids are this connection's: on another one, 2 and 3 are not bound.
  RawConn other(server_.address());
  ASSERT_TRUE(other.ok());
  ExpectReplies(other.Call(2, ""), Failed(-3));
  ExpectReplies(other.Call(3, Str(1, "x")), Failed(-3));
}

TEST_F(StandinMethodsTest, SuspendDepthIsTheConnectionsOwn) {
  const Replies not_suspended = Failed(1, {"the game is not suspended\n"});
  RawConn a(server_.address());
  ASSERT_TRUE(a.ok());
  const int suspend = a.BindId(kSuspend);
  const int resume = a.BindId(kResume);
  struct Step {
    int id;
    Replies want;
  } steps[] = {
      {resume, not_suspended},     {suspend, Succeeded(Int(1))}, {suspend, Succeeded(Int(2))},
      {resume, Succeeded(Int(1))}, {suspend, Succeeded(Int(2))}, {resume, Succeeded(Int(1))},
      {resume, Succeeded(Int(0))}, {resume, not_suspended},      {suspend, Succeeded(Int(1))},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    ExpectReplies(a.Call(s.id, ""), s.want);
  }

  // Beside it, another connection starts at 0; bound in the other order, its
  // ids differ too.
  RawConn b(server_.address());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b.BindId(kResume), 2);
  ASSERT_EQ(b.BindId(kSuspend), 3);
  ExpectReplies(b.Call(2, ""), not_suspended);
  ExpectReplies(b.Call(3, ""), Succeeded(Int(1)));
  ExpectReplies(a.Call(suspend, ""), Succeeded(Int(2)));
  ExpectReplies(b.Call(2, ""), Succeeded(Int(0)));

  // What a connection leaves suspended ends with it.
  ASSERT_TRUE(a.Quit());
  EXPECT_EQ(server_.NextLine(), "conn 1: quit");
  RawConn c(server_.address());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c.BindId(kResume), 2);
  ExpectReplies(c.Call(2, ""), not_suspended);
}

TEST_F(StandinMethodsTest, RunLuaInModuleStandin) {
  struct Case {
    std::string module, function;
    std::vector<std::string> args;
    Replies want;
  } cases[] = {
      {"standin", "echo", {"one", "", "two words"}, Succeeded(Strs(1, {"one", "", "two words"}))},
      {"standin", "echo", {}, Succeeded("")},
      {"standin", "fail", {"x"}, Failed(1, {"standin.fail: failed as asked\n"})},
      {"other", "echo", {"x"}, Failed(1, {"RunLua: no module other\n"})},
      {"standin", "nope", {}, Failed(1, {"RunLua: no function nope in module standin\n"})},
  };
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  const int id = conn.BindId(kRunLua);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module + "." + c.function);
    ExpectReplies(conn.Call(id, Str(1, c.module) + Str(2, c.function) + Strs(3, c.args)), c.want);
  }
  // Module and function are required.
  ExpectReplies(conn.Call(id, Str(1, "standin")), Failed(-3));
}

TEST_F(StandinMethodsTest, ConnectionsAreServedBesideEachOther) {
  // The first is taken first, and then left idle.
  RawConn first(server_.address());
  ASSERT_TRUE(first.ok());
  RawConn second(server_.address());
  ASSERT_TRUE(second.ok());
  const int id = second.BindId(kGetVersion);
  ExpectReplies(second.Call(id, ""),
                Succeeded(Str(1, "tolvane-standin-server " TOLVANE_VERSION_STRING)));
  ASSERT_TRUE(second.Quit());
  ASSERT_EQ(server_.NextLine(), "conn 2: quit");
  EXPECT_EQ(server_.Received(2), second.sent());

  ExpectReplies(first.Call(1, RunCommand("echo", {"later"})), Succeeded("", {"later\n"}));
  ASSERT_TRUE(first.Quit());
  ASSERT_EQ(server_.NextLine(), "conn 1: quit");
  EXPECT_EQ(server_.Received(1), first.sent());
}

TEST(StandinOnceTest, ServesOneConnectionThenExits) {
  StandinServer server(kServer, {"-once"});
  ASSERT_FALSE(server.address().empty());
  {
    RawConn conn(server.address());
    ASSERT_TRUE(conn.ok());
    ExpectReplies(conn.Call(1, RunCommand("print", {"x"})), Succeeded("", {"x"}));
    ASSERT_TRUE(conn.Quit());
  }
  EXPECT_EQ(server.NextLine(), "conn 1: quit");
  // Its standard output closes as it exits, and nothing listens any more.
  EXPECT_EQ(server.NextLine(), "");
  EXPECT_FALSE(RawConn(server.address()).ok());
}

}  // namespace
