// The stand-in server's methods, as a process on loopback, spoken to in raw
// frames: BindMethod and its refusals, the core's methods and the plugin's,
// the ids and the suspend depth of each connection, and connections served
// beside each other. The messages are written and read by raw_conn.h, not by
// either of the project's codecs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/standin.h"
#include "tests/tools/raw_conn.h"
#include "tolvane/version.h"

namespace {

using namespace standin_test;
using testing_support::StandinServer;

const std::string kServer = STANDIN_BIN;

// A Bind lists method, input type, output type and plugin in that order. An empty plugin means the
// core, and Encode() then leaves field 4 out of the request altogether.
const Bind kGetVersion = {"GetVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", ""};
const Bind kSuspend = {"CoreSuspend", "dfproto.EmptyMessage", "dfproto.IntMessage", ""};
const Bind kResume = {"CoreResume", "dfproto.EmptyMessage", "dfproto.IntMessage", ""};
const Bind kRunLua = {"RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage", ""};
const Bind kEcho = {"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"};

// googletest makes a new fixture object for each TEST_F, so each test has a server process of its
// own. That is why the tests can name connections by number, counting from 1, and expect the first
// newly bound id to be 2.
class StandinMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is started by the member initializer, before SetUp runs, so only the outcome is
    // checked here. A fatal failure in SetUp keeps the test body from running against an empty
    // address.
    ASSERT_FALSE(server_.address().empty()) << "stand-in server did not start";
  }
  StandinServer server_{kServer};
};

TEST_F(StandinMethodsTest, BindsEachMethodAndCallsIt) {
  struct Case {
    Bind bind;
    // Input and output are encoded messages. Echo's string is built with its length, 8, because it
    // holds a NUL after six bytes, where a plain C string would end.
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
  // Ids 0 and 1 are BindMethod and RunCommand from the start, so the six cases get 2 to 7 in table
  // order.
  int next_id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind.method);
    const int id = conn.BindId(c.bind);
    EXPECT_EQ(id, next_id++);
    // The calls share one connection, so the order of the cases matters: CoreSuspend raises the
    // depth to 1, and CoreResume can then answer 0.
    ExpectReplies(conn.Call(id, c.input), Succeeded(c.output));
  }
}

TEST_F(StandinMethodsTest, TheSameNamesBoundAgainGetTheSameId) {
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  struct Case {
    std::string what;
    // Kept as encoded bytes rather than as a Bind, because Bind::Encode() cannot send a plugin
    // field that is present but empty. One case appends that field by hand.
    std::string request;
    // A repeated bind uses up no number: after GetVersion took 2 and Echo 3, five more binds of
    // known methods leave 4 for CoreSuspend.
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
    // A refused bind is code 1 after one line of text, unlike the bare -3 for a call that cannot
    // be made at all.
    ExpectReplies(conn.Call(0, c.bind.Encode()), Failed(1, {c.why}));
    // RunCommand needs no bind. Calling it right after each refusal also shows that the refusal
    // left no extra reply behind, since this call would read that first.
    ExpectReplies(conn.Call(1, RunCommand("echo", {"still", "here"})),
                  Succeeded("", {"still here\n"}));
  }
  // No refusal took an id.
  EXPECT_EQ(conn.BindId(kGetVersion), 2);
}

TEST_F(StandinMethodsTest, WhatCannotBeCalledIsALinkFailure) {
  RawConn conn(server_.address());
  ASSERT_TRUE(conn.ok());
  // The table below writes ids as literals, so these two binds must give exactly 2 and 3, which
  // also makes 4 the next free one.
  ASSERT_EQ(conn.BindId(kGetVersion), 2);
  ASSERT_EQ(conn.BindId(kEcho), 3);
  struct Case {
    std::string what;
    int id;
    // The cut inputs announce more than they hold. The first 5 bytes of the encoded "GetVersion"
    // are the key, the length 10 and "Get", so 3 bytes stand where 10 are promised; Echo's value
    // likewise promises 5 and brings 2.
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
    // Failed(-3) has no texts, so a failure that came with an explanation would not match. All
    // cases run on one connection, so each also needs it to have survived the one before.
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
  // Each step builds on the depth left by the one before: 0 (refused), 1, 2, 1, 2, 1, 0, 0
  // (refused), 1. The connection is left at 1, which the later calls on it rely on.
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
  // The first connection stood at 1 after the steps, and the other's calls did not move it, so it
  // goes to 2 while the other goes from 1 back to 0.
  ExpectReplies(a.Call(suspend, ""), Succeeded(Int(2)));
  ExpectReplies(b.Call(2, ""), Succeeded(Int(0)));

  // What a connection leaves suspended ends with it.
  ASSERT_TRUE(a.Quit());
  // Waiting for this line makes sure that the first connection, left at depth 2, has ended before
  // the next one opens.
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
    // A list without strings encodes to no bytes, so echo without arguments succeeds with an empty
    // body.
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
  // The constructor waits up to 5 seconds for the handshake's answer, so a server that was held up
  // by the idle first connection would fail here.
  ASSERT_TRUE(second.ok());
  const int id = second.BindId(kGetVersion);
  ExpectReplies(second.Call(id, ""),
                Succeeded(Str(1, "tolvane-standin-server " TOLVANE_VERSION_STRING)));
  ASSERT_TRUE(second.Quit());
  ASSERT_EQ(server_.NextLine(), "conn 2: quit");
  // sent() covers the handshake, the bind, the call and the quit frame, so the server must have
  // read the connection to its last byte.
  EXPECT_EQ(server_.Received(2), second.sent());

  ExpectReplies(first.Call(1, RunCommand("echo", {"later"})), Succeeded("", {"later\n"}));
  ASSERT_TRUE(first.Quit());
  ASSERT_EQ(server_.NextLine(), "conn 1: quit");
  EXPECT_EQ(server_.Received(1), first.sent());
}

// This test starts its own server instead of using the fixture, since it needs the "-once"
// argument.
TEST(StandinOnceTest, ServesOneConnectionThenExits) {
  StandinServer server(kServer, {"-once"});
  ASSERT_FALSE(server.address().empty());
  {
    RawConn conn(server.address());
    ASSERT_TRUE(conn.ok());
    // Unlike echo, print adds no newline, so the expected text is the bare "x".
    ExpectReplies(conn.Call(1, RunCommand("print", {"x"})), Succeeded("", {"x"}));
    ASSERT_TRUE(conn.Quit());
  }
  EXPECT_EQ(server.NextLine(), "conn 1: quit");
  // Its standard output closes as it exits, and nothing listens any more.
  EXPECT_EQ(server.NextLine(), "");
  // A refused connect makes the constructor close its socket, and ok() is then false. The check
  // comes after the end of the output, when the process is on its way out.
  EXPECT_FALSE(RawConn(server.address()).ok());
}

}  // namespace
