// The connection's guards that one line could undo without another test
// noticing: a source's cancel where a call would otherwise answer, the call's
// deadline after the call, the cancel between a typed call's bind and its
// call, outputs that put the connection out of step, ids at the edge, what a
// sink throws, a cancel source without a descriptor, a cancelled dial that
// looks nothing up, the want of memory before and after a write, the
// bindings' four names, and the quit header after a time-out. Through the
// public headers, over scripted streams and scripted peers on loopback.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/client/failing_new.h"
#include "tests/fault/peer.h"
#include "tests/support/cancel_sources.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

// Every name lookup of this program is counted, then made by the C library.
namespace {
std::atomic<int> lookups{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  lookups.fetch_add(1);
  if (real == nullptr) return EAI_SYSTEM;
  return real(node, service, hints, res);
}

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using fault::PeerConn;
using fault::ScriptedPeer;
using testing_support::Field;
using testing_support::Header;
using testing_support::ScriptedStream;
using testing_support::Varint;
using MaybeColor = std::optional<Color>;

// The header ids and the handshake, as the wire has them.
constexpr int kBindMethod = 0;
constexpr int kReplyResult = -1;
constexpr int kReplyText = -3;
constexpr int kRequestQuit = -4;
const std::string kHandshakeRequest("DFHack?\n\x01\x00\x00\x00", 12);
const std::string kHandshakeResponse("DFHack!\n\x01\x00\x00\x00", 12);

const std::string kEmpty = "dfproto.EmptyMessage";
const std::string kString = "dfproto.StringMessage";

std::string BindRequest(std::string_view method, std::string_view in, std::string_view out,
                        std::string_view plugin = {}) {
  std::string body = Field(0x0a, method) + Field(0x12, in) + Field(0x1a, out);
  if (!plugin.empty()) body += Field(0x22, plugin);
  return Header(kBindMethod, static_cast<int32_t>(body.size())) + body;
}

std::string Result(std::string_view body) {
  return Header(kReplyResult, static_cast<int32_t>(body.size())) + std::string(body);
}

std::string BindReply(int64_t id) { return Result("\x08" + Varint(static_cast<uint64_t>(id))); }

std::string Text(std::string_view text) {
  const std::string body = Field(0x0a, Field(0x0a, text));
  return Header(kReplyText, static_cast<int32_t>(body.size())) + body;
}

const std::string kQuit = Header(kRequestQuit, 0);

struct Gather : TextSink {
  std::string text;
  Error Text(std::string_view t, MaybeColor) override {
    text += t;
    return {};
  }
};

// ---- a cancel source's cancel

// Where the connection would answer without the server (a remembered bind, a
// refused id), a source's cancel is seen as Conn::Cancel's is: the call is
// cancelled, out of step, and nothing of it is written.
TEST(SourceCancelTest, CallsAnsweredWithoutTheServerAreCancelled) {
  struct Case {
    const char* name;
    bool bind_first;  // else a CallMethod of a negative id
  } cases[] = {{"a remembered bind", true}, {"a negative id", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bind = BindRequest("Echo", kString, kString, "standin");
    ScriptedPeer peer([&](PeerConn& p) {
      if (c.bind_first && p.ReadRequest() == bind) p.Send(BindReply(7));
      p.Drain();
    });
    ASSERT_FALSE(peer.address().empty());
    CancelSource source;
    auto [conn, dial_err] = Dial(peer.address(), DialOptions{.cancel = source});
    ASSERT_FALSE(dial_err) << dial_err.text();
    if (c.bind_first) {
      auto [id, err] = conn->BindMethod("Echo", kString, kString, "standin");
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(id, 7);
    }
    source.Cancel();
    Error err;
    if (c.bind_first) {
      auto [id, bind_err] = conn->BindMethod("Echo", kString, kString, "standin");
      EXPECT_EQ(id, -1);
      err = bind_err;
      EXPECT_EQ(err.text(), "BindMethod: cancelled");
    } else {
      err = conn->CallMethod(-1, "").err;
      EXPECT_EQ(err.text(), "CallMethod: cancelled");
    }
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_FALSE(conn->Usable());
    EXPECT_FALSE(conn->Close()) << "the stream never waited on the cancel";
    EXPECT_EQ(peer.Received(), (c.bind_first ? bind : "") + kQuit);
  }
}

// The sink cancels the source while the verdict is already on its way, in
// the very segment that carried the text: the call is cancelled all the
// same, never a success.
TEST(SourceCancelTest, ACancelFromTheSinkWinsOverAVerdictAlreadySent) {
  struct Case {
    const char* name;
    bool typed;  // GetVersion, whose bind's text the sink hears; else RunCommand
  } cases[] = {{"RunCommand", false}, {"GetVersion", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      (void)p.ReadRequest();
      p.Send(Text("a") + (c.typed ? BindReply(2) : Result("")));
      p.Drain();
    });
    ASSERT_FALSE(peer.address().empty());
    CancelSource source;
    auto [conn, dial_err] = Dial(peer.address(), DialOptions{.cancel = source});
    ASSERT_FALSE(dial_err) << dial_err.text();
    struct CancelSink : TextSink {
      const CancelSource* source;
      int texts = 0;
      Error Text(std::string_view, MaybeColor) override {
        ++texts;
        source->Cancel();
        return {};
      }
    } sink;
    sink.source = &source;
    const Error err = c.typed ? conn->GetVersion(sink).err : conn->RunCommand("cmd", {}, sink);
    EXPECT_EQ(err.text(), std::string(c.name) + ": cancelled");
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_EQ(sink.texts, 1);
    EXPECT_FALSE(conn->Usable());
    (void)conn->Close();
  }
}

// ---- the call's deadline

// call_timeout bounds each call, and the idle time after one is no call's:
// Close, long after the last call's bound, still sends the quit header.
TEST(CallTimeoutTest, TheDeadlineEndsWithItsCall) {
  ScriptedPeer peer([](PeerConn& p) {
    if (p.Read(kHandshakeRequest.size()) == kHandshakeRequest) p.Send(kHandshakeResponse);
    p.Drain();
  });
  ASSERT_FALSE(peer.address().empty());
  auto [conn, dial_err] = Dial(peer.address(), DialOptions{.call_timeout = 50ms});
  ASSERT_FALSE(dial_err) << dial_err.text();
  ASSERT_FALSE(conn->ShakeHands());
  std::this_thread::sleep_for(150ms);  // idle, past the call's bound
  const Error err = conn->Close();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(peer.Received(), kHandshakeRequest + kQuit);
}

// ---- the cancel between a typed call's bind and its call

Conn* cancel_target = nullptr;
void CancelTarget() { cancel_target->Cancel(); }

// Arms `cancel` (a Cancel of cancel_target unless set) in the read that hands
// out the bind's reply, to come at the next allocation: once the reply has
// been taken and looked at, when the binding is stored, as a cancel from
// another thread may come between the bind and the call.
struct CancelAfterTheBindReply : ScriptedStream {
  std::optional<testing_support::AtNextNew> armed;
  void (*cancel)() = CancelTarget;
  IoResult Read(char* buf, size_t len) override {
    IoResult r = ScriptedStream::Read(buf, len);
    if (read_calls() == 1) armed.emplace(cancel);
    return r;
  }
};

TEST(TypedCallCancelTest, ACancelAfterTheBindKeepsTheCallFromGoingOut) {
  struct Case {
    const char* name;
    std::string bind;
  } cases[] = {
      {"CoreSuspend", BindRequest("CoreSuspend", kEmpty, "dfproto.IntMessage")},
      {"RunLua", BindRequest("RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<CancelAfterTheBindReply>();
    stream->Deliver(BindReply(3)).Deliver(Result("\x08\x01"));
    Conn conn(stream, false);
    cancel_target = &conn;
    const Error err = std::string_view(c.name) == "CoreSuspend"
                          ? conn.CoreSuspend().err
                          : conn.RunLua("standin", "echo", {"x"}).err;
    ASSERT_TRUE(stream->armed.has_value());
    EXPECT_TRUE(stream->armed->ran()) << "the cancel came";
    stream->armed.reset();
    cancel_target = nullptr;
    EXPECT_EQ(err.text(), std::string(c.name) + ": cancelled");
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_EQ(stream->written(), c.bind) << "the call's header went out after the cancel";
    EXPECT_FALSE(conn.Usable());
    EXPECT_EQ(conn.GetVersion().err.text(),
              "connection unusable after: " + std::string(c.name) + ": cancelled");
  }
}

const CancelSource* source_target = nullptr;
void CancelSourceTarget() { source_target->Cancel(); }

// The same moment for a With handle's source: the call through the handle is
// refused before its header goes out, and the connection stays in step with
// its binding, so that the next call without the handle goes out at once.
TEST(TypedCallCancelTest, AHandlesSourceAfterTheBindRefusesTheCallAlone) {
  struct Case {
    const char* name;
    std::string bind;
    std::string output;  // the verdict of the call after the refused one
  } cases[] = {
      {"CoreSuspend", BindRequest("CoreSuspend", kEmpty, "dfproto.IntMessage"), "\x08\x01"},
      {"RunLua", BindRequest("RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage"),
       Field(0x0a, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<CancelAfterTheBindReply>();
    stream->cancel = CancelSourceTarget;
    stream->Deliver(BindReply(3)).Deliver(Result(c.output));
    Conn conn(stream, false);
    CancelSource source;
    source_target = &source;
    const Conn handle = conn.With(CallOptions{.cancel = source});
    const bool suspend = std::string_view(c.name) == "CoreSuspend";
    const Error err =
        suspend ? handle.CoreSuspend().err : handle.RunLua("standin", "echo", {"x"}).err;
    ASSERT_TRUE(stream->armed.has_value());
    EXPECT_TRUE(stream->armed->ran()) << "the cancel came";
    stream->armed.reset();
    source_target = nullptr;
    EXPECT_EQ(err.text(), std::string(c.name) + ": cancelled");
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_EQ(stream->written(), c.bind) << "the call's header went out after the cancel";
    EXPECT_TRUE(conn.Usable());

    if (suspend) {
      auto [depth, again] = conn.CoreSuspend();
      ASSERT_FALSE(again) << again.text();
      EXPECT_EQ(depth, 1);
    } else {
      auto [values, again] = conn.RunLua("standin", "echo", {"x"});
      ASSERT_FALSE(again) << again.text();
      EXPECT_EQ(values, std::vector<std::string>{"x"});
    }
    // The one request after the bind: the call under the remembered id.
    const std::string call = stream->written().substr(c.bind.size());
    ASSERT_GE(call.size(), 8u);
    EXPECT_EQ(call.substr(0, 8), Header(3, static_cast<int32_t>(call.size() - 8)));
  }
}

// ---- outputs and ids

struct Fixture {
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  Conn conn{stream, false};
};

// RunLua's output that does not decode: the client and the server no longer
// agree on the method, as for the one-value calls.
TEST(RunLuaTest, AnOutputThatDoesNotDecodePutsTheConnectionOutOfStep) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;
  } cases[] = {
      {"cut short",
       "\x0a\x05"
       "ab",
       "RunLua: unexpected EOF"},
      {"a value of the wrong wire type", "\x08\x01",
       "RunLua: proto: bad wiretype for field dfproto.StringListMessage.Value: got wiretype 0, "
       "want 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream->Deliver(BindReply(5)).Deliver(Result(c.output)).Deliver(Result(""));
    auto [results, err] = f.conn.RunLua("standin", "echo", {"a"});
    EXPECT_EQ(err.text(), c.want);
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(f.conn.Usable());
    const size_t written = f.stream->written().size();
    EXPECT_EQ(f.conn.RunLua("standin", "echo", {"a"}).err.text(),
              "connection unusable after: " + c.want);
    EXPECT_EQ(f.stream->written().size(), written);
  }
}

// 0 is a method id like any other: the server may assign it, and CallMethod
// sends to it.
TEST(MethodIdTest, ZeroIsAMethodId) {
  Fixture f;
  f.stream->Deliver(BindReply(0)).Deliver(Result("out"));
  auto [id, err] = f.conn.BindMethod("M", kEmpty, kString);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(id, 0);
  const size_t written = f.stream->written().size();
  auto again = f.conn.BindMethod("M", kEmpty, kString);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.value, 0) << "remembered";
  EXPECT_EQ(f.stream->written().size(), written);

  CallResult r = f.conn.CallMethod(0, "in");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(f.stream->written().substr(written), Header(0, 2) + "in");
  EXPECT_TRUE(f.conn.Usable());
}

// ---- what a sink throws

struct NullWhat : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

TEST(SinkThrowsTest, AnExceptionWithoutATextIsUnknown) {
  struct Case {
    const char* name;
    void (*toss)();
  } cases[] = {
      {"empty what()", [] { throw std::runtime_error(""); }},
      {"null what()", [] { throw NullWhat(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Tosser : TextSink {
      void (*toss)();
      Error Text(std::string_view, MaybeColor) override {
        toss();
        return {};
      }
    } sink;
    sink.toss = c.toss;
    Fixture f;
    f.stream->Deliver(Text("a")).Deliver(Result(""));
    const Error err = f.conn.RunCommand("cmd", {}, sink);
    EXPECT_EQ(err.text(), "RunCommand: sink threw: unknown");
    EXPECT_FALSE(IsOutOfMemory(err));
    EXPECT_FALSE(f.conn.Usable());
  }
}

// ---- Dial and its cancel source

// A source made when no descriptor could be had fails every Dial with it,
// saying why, and connects nowhere.
TEST(DialCancelSourceTest, ASourceWithoutADescriptorFailsTheDial) {
  testing_support::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::optional<CancelSource> source;
  testing_support::MakeWithoutDescriptor(source);
  ASSERT_FALSE(HasFatalFailure());

  for (int dial = 0; dial < 2; ++dial) {
    auto [conn, err] = Dial(listener.address(), DialOptions{.cancel = *source});
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "Dial: cancel source: too many open files");
    EXPECT_FALSE(listener.Pending()) << "a connection came in";
  }
}

// A Dial whose source is cancelled already asks no resolver; one that is not
// asks it once (so the count sees the dial's lookups).
TEST(DialCancelSourceTest, ACancelledDialLooksNothingUp) {
  testing_support::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  CancelSource live;
  int before = lookups.load();
  auto [conn, err] = Dial(listener.address(), DialOptions{.cancel = live});
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(lookups.load() - before, 1);
  (void)conn->Close();
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  ::close(accepted);

  CancelSource cancelled;
  cancelled.Cancel();
  before = lookups.load();
  auto [none, cancel_err] = Dial(listener.address(), DialOptions{.cancel = cancelled});
  EXPECT_FALSE(none);
  EXPECT_EQ(cancel_err.text(), "dial tcp " + listener.address() + ": cancelled");
  EXPECT_TRUE(IsCancelled(cancel_err));
  EXPECT_EQ(lookups.load() - before, 0);
  EXPECT_FALSE(listener.Pending()) << "a connection came in";
}

// ---- memory

// A want of memory before anything is written leaves the connection as it
// was; once a write has begun, the peer is in doubt.
TEST(OutOfMemoryTest, InStepBeforeAnyWriteOutOfStepAfterOne) {
  {
    Fixture f;
    Gather sink;
    // The call's own errors, made while there is memory.
    EXPECT_EQ(f.conn.CallMethod(-1, "", sink).err.text(), "CallMethod: invalid method id -1");
    Error err;
    {
      // The refusal's text cannot be made.
      testing_support::FailingNew no_memory(16);
      err = f.conn.CallMethod(-1, "", sink).err;
    }
    EXPECT_EQ(err.text(), "CallMethod: out of memory");
    EXPECT_TRUE(IsOutOfMemory(err));
    EXPECT_TRUE(f.stream->writes().empty());
    EXPECT_TRUE(f.conn.Usable());
    f.stream->Deliver(Result("ok"));
    CallResult r = f.conn.CallMethod(2, "");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.output, "ok");
  }
  {
    // The stream finds no memory in its first write.
    Fixture f;
    f.stream->WriteThrows(0).Deliver(Result(""));
    const Error err = f.conn.RunCommand("cmd", {}).err;
    EXPECT_EQ(err.text(), "RunCommand: out of memory");
    EXPECT_TRUE(IsOutOfMemory(err));
    EXPECT_FALSE(f.conn.Usable());
    EXPECT_EQ(f.conn.RunCommand("cmd", {}).err.text(),
              "connection unusable after: RunCommand: out of memory");
  }
}

// ---- bindings

// A binding is its four names: another value of any one of them is another
// method, asked of the server, and each is remembered apart.
TEST(BindingsTest, EachOfTheFourNamesTellsBindingsApart) {
  struct Case {
    const char* name;
    const char* method;
    std::string in, out;
    const char* plugin;
  } cases[] = {
      {"another input", "Echo", kEmpty, kString, "standin"},
      {"another output", "Echo", kString, kEmpty, "standin"},
      {"another method", "Other", kString, kString, "standin"},
      {"another plugin", "Echo", kString, kString, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream->Deliver(BindReply(7)).Deliver(BindReply(8));
    ASSERT_EQ(f.conn.BindMethod("Echo", kString, kString, "standin").value, 7);
    const size_t first = f.stream->written().size();
    auto [id, err] = f.conn.BindMethod(c.method, c.in, c.out, c.plugin);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(id, 8);
    EXPECT_EQ(f.stream->written().substr(first), BindRequest(c.method, c.in, c.out, c.plugin));
    const size_t both = f.stream->written().size();
    EXPECT_EQ(f.conn.BindMethod("Echo", kString, kString, "standin").value, 7);
    EXPECT_EQ(f.conn.BindMethod(c.method, c.in, c.out, c.plugin).value, 8);
    EXPECT_EQ(f.stream->written().size(), both) << "both remembered";
  }
}

// ---- the quit header after a time-out

// A scripted stream that notes how each write was asked for: W for Write, P
// for WritePart, N for WriteNow.
struct NotingStream : ScriptedStream {
  std::string calls;
  IoResult Write(const char* buf, size_t len) override {
    calls += 'W';
    return ScriptedStream::Write(buf, len);
  }
  IoResult WritePart(const char* buf, size_t len) override {
    calls += 'P';
    return ScriptedStream::Write(buf, len);
  }
  IoResult WriteNow(const char* buf, size_t len) override {
    calls += 'N';
    return ScriptedStream::Write(buf, len);
  }
};

// After a call that timed out, Close sends its quit header with WriteNow,
// which does not wait for room, also when later calls were refused; after
// any other failure, with Write.
TEST(CloseAfterTimeoutTest, TheQuitHeaderDoesNotWait) {
  const Error read_timeout = Error::New("read tcp x: i/o timeout", Error::Kind::kTimeout);
  const Error write_timeout = Error::New("write tcp x: i/o timeout", Error::Kind::kTimeout);
  enum class Fault { kReadTimeout, kWriteTimeout, kHangUp, kCancel };
  struct Case {
    const char* name;
    bool shake;  // the failing call is ShakeHands, else RunCommand
    Fault fault;
    std::string want_err;
    char want_quit;
  } cases[] = {
      {"the answer's read times out", true, Fault::kReadTimeout,
       "ShakeHands: read tcp x: i/o timeout", 'N'},
      {"a reply's read times out", false, Fault::kReadTimeout,
       "RunCommand: readHeader: read tcp x: i/o timeout", 'N'},
      {"the request's write times out", false, Fault::kWriteTimeout,
       "RunCommand: write tcp x: i/o timeout", 'N'},
      {"the peer hangs up", false, Fault::kHangUp, "RunCommand: readHeader: EOF", 'W'},
      {"cancelled", false, Fault::kCancel, "RunCommand: cancelled", 'W'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<NotingStream>();
    Conn conn(stream, false);
    switch (c.fault) {
      case Fault::kReadTimeout:
        stream->Fail(read_timeout);
        break;
      case Fault::kWriteTimeout:
        stream->FailWrite(0, write_timeout);
        break;
      case Fault::kHangUp:
        stream->End();
        break;
      case Fault::kCancel:
        conn.Cancel();
        break;
    }
    const Error err = c.shake ? conn.ShakeHands() : conn.RunCommand("cmd", {}).err;
    EXPECT_EQ(err.text(), c.want_err);
    // Refused: nothing of it reaches the stream.
    EXPECT_TRUE(conn.GetVersion().err);
    const size_t writes = stream->calls.size();
    EXPECT_FALSE(conn.Close());
    ASSERT_EQ(stream->calls.size(), writes + 1);
    EXPECT_EQ(stream->calls.back(), c.want_quit);
    EXPECT_EQ(stream->writes().back(), kQuit);
  }
}

}  // namespace
}  // namespace tolvane
