// Calls of any method the server binds: BindMethod and its remembered
// bindings, CallMethod with the program's own bytes, the typed core calls,
// and what each does to the connection when the server or its output fails.
// Over scripted streams, with every message written out by hand.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/framing.h"
#include "tests/support/frames.h"
#include "tests/support/recording_sink.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace tolvane {
namespace {

using testing_support::FailReply;
using testing_support::Field;
using testing_support::Header;
using testing_support::RecordingSink;
using testing_support::ResultReply;
using testing_support::ScriptedStream;
using testing_support::TextReply;
using testing_support::Varint;
using MaybeColor = std::optional<Color>;

// A scripted stream that also tells which writes were held for the next one.
struct PartStream : ScriptedStream {
  std::vector<bool> held;  // per write call: made with WritePart
  // Both overrides note how the bytes came and then pass them to ScriptedStream::Write, so
  // written() reads the same for either path and only `held` tells them apart.
  IoResult Write(const char* buf, size_t len) override {
    held.push_back(false);
    return ScriptedStream::Write(buf, len);
  }
  IoResult WritePart(const char* buf, size_t len) override {
    held.push_back(true);
    return ScriptedStream::Write(buf, len);
  }
};

// The stream is declared before the connection because members are initialized in that order and
// `conn` is built from `stream`. The test keeps its own shared pointer, so it can queue replies
// and look at the writes while the connection uses the stream.
struct Fixture {
  std::shared_ptr<PartStream> stream = std::make_shared<PartStream>();
  Conn conn{stream, false};
};

// The tags are protobuf's field number times 8 plus wire type 2, so 0x0a, 0x12, 0x1a and 0x22 are
// fields 1 to 4. An empty plugin leaves field 4 out altogether, which is not the same bytes as a
// field of length 0. Binding GetVersion from dfproto.EmptyMessage to dfproto.StringMessage gives a
// body of 12 + 22 + 23 = 57 bytes.
std::string BindRequest(std::string_view method, std::string_view in, std::string_view out,
                        std::string_view plugin = {}) {
  std::string body = Field(0x0a, method) + Field(0x12, in) + Field(0x1a, out);
  if (!plugin.empty()) body += Field(0x22, plugin);
  return Header(idBindMethod, static_cast<int32_t>(body.size())) + body;
}

// Tag 0x08 is field 1 as a varint. The cast to unsigned sign-extends a negative id as protobuf
// does: -1 becomes 64 one bits, a varint of ten bytes.
std::string BindReply(int64_t id) {
  return ResultReply("\x08" + Varint(static_cast<uint64_t>(id)));
}

TEST(BindMethodTest, AsksOnceAndRemembers) {
  Fixture f;
  // The second reply has a different id on purpose. If the repeated bind below went to the stream
  // it would come back with 8 instead of 7; left unread, the 8 then answers the bind without a
  // plugin.
  f.stream->Deliver(BindReply(7)).Deliver(BindReply(8));
  auto [id, err] =
      f.conn.BindMethod("Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(f.stream->written(),
            BindRequest("Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"));
  EXPECT_EQ(f.stream->held, (std::vector<bool>{true, false})) << "header leaves with its body";

  // The script's output only grows, so a saved size serves twice: an equal size later means that
  // nothing was sent, and substr from it gives just the bytes of the next exchange.
  const size_t written = f.stream->written().size();
  auto again =
      f.conn.BindMethod("Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin");
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.value, 7);
  EXPECT_EQ(f.stream->written().size(), written) << "the same names cost no exchange";

  // Any other name is another method: the core's, without a plugin field.
  auto core = f.conn.BindMethod("Echo", "dfproto.StringMessage", "dfproto.StringMessage");
  EXPECT_FALSE(core.err);
  EXPECT_EQ(core.value, 8);
  EXPECT_EQ(f.stream->written().substr(written),
            BindRequest("Echo", "dfproto.StringMessage", "dfproto.StringMessage"));
}

// A Cancel with no call under way cancels the next call whatever it is: also
// one that the connection would answer without touching the stream.
TEST(BindMethodTest, ACancelBeforeARememberedBindCancelsIt) {
  struct Case {
    const char* name;
    bool remembered;  // else a CallMethod of a negative id
  } cases[] = {{"a remembered bind", true}, {"a negative id", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stream->Deliver(BindReply(7));
    // This bind puts the id in the connection's memory, so that the first case's second bind has
    // an answer without any exchange. No further reply is queued for either case.
    ASSERT_FALSE(f.conn.BindMethod("Echo", "dfproto.StringMessage", "dfproto.StringMessage").err);
    const size_t written = f.stream->written().size();
    f.conn.Cancel();
    Error err;
    if (c.remembered) {
      auto [id, bind_err] =
          f.conn.BindMethod("Echo", "dfproto.StringMessage", "dfproto.StringMessage");
      // The remembered 7 must not come back with the error: a failed bind yields -1, which
      // CallMethod refuses as an id.
      EXPECT_EQ(id, -1);
      err = bind_err;
      EXPECT_EQ(err.text(), "BindMethod: cancelled");
    } else {
      err = f.conn.CallMethod(-1, "").err;
      EXPECT_EQ(err.text(), "CallMethod: cancelled");
    }
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_EQ(f.stream->written().size(), written);
    // The connection's own Cancel is final even though no byte was written, and later calls report
    // the first error behind a fixed prefix. A caller that wants to go on has to make a new
    // connection.
    EXPECT_FALSE(f.conn.Usable());
    EXPECT_EQ(std::string(f.conn.GetVersion().err.text()),
              "connection unusable after: " + std::string(err.text()));
  }
}

TEST(BindMethodTest, TheServersRefusalIsItsVerdict) {
  Fixture f;
  // One text and one refusal for each of the two binds. The second pair has its own wording, so an
  // error that says "still no" shows that the second bind asked the server again.
  f.stream->Deliver(TextReply({"no such method"})).Deliver(FailReply(CR_FAILURE));
  f.stream->Deliver(TextReply({"still no"})).Deliver(FailReply(CR_FAILURE));
  RecordingSink sink;
  auto [id, err] =
      f.conn.BindMethod("Nope", "dfproto.EmptyMessage", "dfproto.EmptyMessage", "", sink);
  // The sink form: the verdict under the call's name; its sink hears why.
  EXPECT_EQ(err.text(), "BindMethod: failure");
  EXPECT_EQ(ServerErrorCode(err), CR_FAILURE);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(sink.text(), "no such method") << "the sink form hears why";
  EXPECT_TRUE(f.conn.Usable());
  // A refusal is not remembered, and the plain form says why in its error.
  auto plain = f.conn.BindMethod("Nope", "dfproto.EmptyMessage", "dfproto.EmptyMessage");
  EXPECT_EQ(plain.err.text(), "BindMethod: failure: still no");
  EXPECT_EQ(ServerErrorCode(plain.err), CR_FAILURE);
  // The error carries the call's name and text, so it does not compare equal to the fixed value
  // for the same code. Callers that want the code have to take it from ServerErrorCode.
  EXPECT_NE(plain.err, ServerError(CR_FAILURE)) << "the bare value is RunCommand's";
  EXPECT_TRUE(f.conn.Usable());
}

TEST(BindMethodTest, RepliesThatAssignNoUsableId) {
  const std::string unusable = "connection unusable after: ";
  // A failure with code 0 counts as a result with no fields set, so it ends like the empty result.
  // The lone 0x08 is a tag whose varint is missing. 0x0a is field 1 again but with wire type 2,
  // where the id needs 0. 32768 is one past the largest 16-bit signed value, and must be refused
  // rather than wrapped to a negative id.
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"empty result", ResultReply(""), "BindMethod: bind reply without an assigned id"},
      {"failure with code 0", FailReply(0), "BindMethod: bind reply without an assigned id"},
      {"negative id", BindReply(-1), "BindMethod: bind reply assigned id -1, not a method id"},
      {"past int16", BindReply(32768), "BindMethod: bind reply assigned id 32768, not a method id"},
      {"cut short", ResultReply("\x08"), "BindMethod: unexpected EOF"},
      {"wrong wire type", ResultReply(Field(0x0a, "7")),
       "BindMethod: proto: bad wiretype for field dfproto.CoreBindReply.AssignedId: got "
       "wiretype 2, want 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A good reply waits behind the bad one. The second bind must still fail with the first error,
    // which shows that an unusable connection does not go on with the stream.
    f.stream->Deliver(c.reply).Deliver(BindReply(3));
    const Error err = f.conn.BindMethod("M", "dfproto.EmptyMessage", "dfproto.EmptyMessage").err;
    EXPECT_EQ(err.text(), c.want);
    // The server did answer, but not with a refusal, so these errors carry no server code.
    EXPECT_FALSE(ServerErrorCode(err));
    EXPECT_FALSE(f.conn.Usable());
    EXPECT_EQ(f.conn.BindMethod("M", "dfproto.EmptyMessage", "dfproto.EmptyMessage").err.text(),
              unusable + c.want);
  }
  // The highest id is one.
  Fixture f;
  f.stream->Deliver(BindReply(32767));
  EXPECT_EQ(f.conn.BindMethod("M", "a", "b").value, 32767);
}

TEST(CallMethodTest, SendsTheBytesAndReturnsTheOutput) {
  Fixture f;
  // Text replies may come in any number before the result that ends the call. They are joined in
  // order with nothing put between them, while the output is handed back byte for byte, undecoded.
  f.stream->Deliver(TextReply({"hello "}))
      .Deliver(TextReply({"there"}))
      .Deliver(ResultReply("\x0a\x02hi"));
  CallResult r = f.conn.CallMethod(9, "\x0a\x02hi");
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "\x0a\x02hi");
  EXPECT_EQ(r.text.ToString(), "hello there");
  // The header holds the method id and the input's length: tag, length and two letters make 4.
  EXPECT_EQ(f.stream->written(), Header(9, 4) + "\x0a\x02hi");

  // An empty input: its header goes out alone, not held for more.
  f.stream->held.clear();
  f.stream->Deliver(FailReply(0));
  RecordingSink sink;
  auto [output, err] = f.conn.CallMethod(10, "", sink);
  EXPECT_FALSE(err) << "code 0: a result with every field absent";
  EXPECT_EQ(output, "");
  EXPECT_EQ(f.stream->held, std::vector<bool>{false});
}

TEST(CallMethodTest, RefusalsAndVerdicts) {
  Fixture f;
  // The id is checked before anything is sent, so the stream keeps no trace of the call and the
  // connection stays in step.
  const Error refused = f.conn.CallMethod(-1, "x").err;
  EXPECT_EQ(refused.text(), "CallMethod: invalid method id -1");
  EXPECT_TRUE(f.stream->writes().empty());
  EXPECT_TRUE(f.conn.Usable()) << "nothing was written";

  // One reply for each of the three calls below, in order. The last is a bare header with id 5 and
  // an empty body, which is neither text, result nor failure.
  f.stream->Deliver(FailReply(CR_NOT_FOUND)).Deliver(FailReply(77)).Deliver(Header(5, 0));
  CallResult found = f.conn.CallMethod(2, "");
  EXPECT_EQ(found.err.text(), "CallMethod: target object not found");
  EXPECT_EQ(ServerErrorCode(found.err), CR_NOT_FOUND);
  EXPECT_TRUE(f.conn.Usable());
  CallResult unknown = f.conn.CallMethod(2, "");
  EXPECT_EQ(unknown.err.text(), "CallMethod: rpc call failed with unknown result code 77");
  // A code without a known meaning is still the server's verdict: the number is kept for the
  // caller and the connection stays usable.
  EXPECT_EQ(ServerErrorCode(unknown.err), 77);
  EXPECT_TRUE(f.conn.Usable());

  // A reply of no kind a call expects is not the server's verdict.
  CallResult odd = f.conn.CallMethod(2, "");
  // This text lacks the call's name, and although it reads like CR_FAILURE's it is a different
  // error without a code. Where the next reply would start is no longer known, so the connection
  // is given up.
  EXPECT_EQ(odd.err.text(), "failure");
  EXPECT_NE(odd.err, ServerError(CR_FAILURE));
  EXPECT_EQ(ServerErrorCode(odd.err), std::nullopt);
  EXPECT_FALSE(f.conn.Usable());
}

TEST(CallMethodTest, TheConnectionsRulesHold) {
  {
    // A sink that calls the connection, and one that closes it.
    struct Reenter : TextSink {
      // A plain pointer, set by the test before the first call; the connection has to outlive the
      // sink's use of it.
      Conn* conn;
      Error nested;
      bool close = false;
      Error Text(std::string_view, MaybeColor) override {
        if (close) {
          (void)conn->Close();
        } else {
          nested = conn->GetVersion().err;
        }
        // The sink reports success either way, so whatever ends the outer call comes from the
        // connection and not from the sink.
        return {};
      }
    };
    Fixture f;
    f.stream->Deliver(TextReply({"a"}))
        .Deliver(ResultReply(""))
        .Deliver(TextReply({"b"}))
        .Deliver(ResultReply(""));
    Reenter sink;
    sink.conn = &f.conn;
    // The nested call is refused but does no harm to the outer one, which reads on to its result.
    EXPECT_FALSE(f.conn.CallMethod(4, "", sink).err);
    EXPECT_EQ(sink.nested.text(), "GetVersion: called from inside a sink of this connection");
    sink.close = true;
    // A Close from inside the sink takes effect on the call under way: it returns the closed error
    // rather than its result, and so does the next call.
    EXPECT_EQ(f.conn.CallMethod(4, "", sink).err, ClosedError());
    EXPECT_EQ(f.conn.GetVersion().err, ClosedError());
  }
  {
    Fixture f;
    // No reply is queued. Had the call gone out, it would have ended with EOF instead of a
    // cancellation.
    f.conn.Cancel();
    const Error err = f.conn.CallMethod(4, "").err;
    EXPECT_EQ(err.text(), "CallMethod: cancelled");
    EXPECT_TRUE(IsCancelled(err));
  }
  {
    Fixture f;  // the server hangs up before its verdict
    f.stream->Deliver(TextReply({"partial"}));
    CallResult r = f.conn.CallMethod(4, "in");
    EXPECT_EQ(r.err.text(), "CallMethod: readHeader: EOF");
    // Text that arrived before the failure is still handed to the caller beside the error.
    EXPECT_EQ(r.text.ToString(), "partial");
    EXPECT_FALSE(f.conn.Usable());
  }
}

// A stream that counts what is written and keeps only its first write, so
// that a request of gigabytes costs nothing; its reads hand out `replies`.
struct CountingStream : ByteStream {
  std::string replies;
  size_t at = 0;
  std::string first_write;
  uint64_t written = 0;
  IoResult Read(char* buf, size_t len) override {
    // Hands out as much as fits and moves `at` along, so `at` never passes the end of `replies`;
    // with nothing left the reader gets the end of the stream.
    const size_t n = std::min(len, replies.size() - at);
    if (n == 0) return {0, EndOfStream()};
    std::memcpy(buf, replies.data() + at, n);
    at += n;
    return {n, {}};
  }
  IoResult Write(const char* buf, size_t len) override {
    // A total of 0 marks the first write, which here is the header and so is not empty. Of later
    // writes only the length is used; reading `buf` there would bring in gigabytes of pages.
    if (written == 0) first_write.assign(buf, len);
    written += len;
    return {len, {}};
  }
  Error Close() override { return {}; }
};

TEST(CallMethodTest, TheLargestInputGoesOutAndOneByteMoreIsRefused) {
  // The header's size is a signed 32-bit number, so the largest input is 2^31 - 1 = 2147483647
  // bytes. One more gives the 2147483648 of the refusal below.
  constexpr size_t kLimit = std::numeric_limits<int32_t>::max();
  // Pages that are never touched: the stream below does not read them.
  void* pages =
      ::mmap(nullptr, kLimit + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, not null. The assertion leaves the test before a view is
  // made over a bad address.
  ASSERT_NE(pages, MAP_FAILED);
  const std::string_view input(static_cast<const char*>(pages), kLimit + 1);

  auto stream = std::make_shared<CountingStream>();
  // One reply is enough, because the refused call reads nothing and leaves it for the call that
  // goes out.
  stream->replies = ResultReply("ok");
  Conn conn(stream, false);
  const Error refused = conn.CallMethod(3, input).err;
  EXPECT_EQ(refused.text(), "CallMethod: request too large (2147483648 bytes)");
  EXPECT_EQ(stream->written, 0u);
  EXPECT_TRUE(conn.Usable());

  // A shorter view of the same mapping, so the input is not copied on the test's side.
  CallResult r = conn.CallMethod(3, input.substr(0, kLimit));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.output, "ok");
  EXPECT_EQ(stream->first_write, Header(3, std::numeric_limits<int32_t>::max()));
  // The header's 8 bytes and the whole input: 2147483655, which no longer fits a signed 32-bit
  // count.
  EXPECT_EQ(stream->written, 8 + kLimit);
  ::munmap(pages, kLimit + 1);
}

const std::string kEmpty = "dfproto.EmptyMessage";

TEST(TypedCallTest, EachBindsOnFirstUse) {
  Fixture f;
  // One bind reply and two results for two calls of GetVersion: the first call takes a bind and a
  // result, the second only a result.
  f.stream->Deliver(BindReply(2)).Deliver(ResultReply(Field(0x0a, "standin 0.4.0")));
  f.stream->Deliver(ResultReply(Field(0x0a, "standin 0.4.1")));
  auto [version, err] = f.conn.GetVersion();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(version, "standin 0.4.0");
  EXPECT_EQ(f.stream->written(),
            BindRequest("GetVersion", kEmpty, "dfproto.StringMessage") + Header(2, 0));
  const size_t written = f.stream->written().size();
  EXPECT_EQ(f.conn.GetVersion().value, "standin 0.4.1");
  EXPECT_EQ(f.stream->written().substr(written), Header(2, 0)) << "bound once";

  // Each method gets its own id, and a call goes out under the id that its bind returned. The
  // results are field 1 as a varint: first 1, then 64 one bits, which cut to 32 bits are -1.
  f.stream->Deliver(BindReply(3)).Deliver(ResultReply("\x08\x01"));
  f.stream->Deliver(BindReply(4)).Deliver(ResultReply("\x08" + Varint(~uint64_t{0})));
  EXPECT_EQ(f.conn.CoreSuspend().value, 1);
  EXPECT_EQ(f.conn.CoreResume().value, -1) << "an int32 comes sign-extended";

  // The empty string in the middle has to survive in both directions: a repeated field keeps an
  // empty element, which is two bytes, a tag and a zero length.
  f.stream->Deliver(BindReply(5))
      .Deliver(TextReply({"lua says"}))
      .Deliver(ResultReply(Field(0x0a, "a") + Field(0x0a, "") + Field(0x0a, "c")));
  const size_t before_lua = f.stream->written().size();
  RecordingSink sink;
  auto [results, lua_err] = f.conn.RunLua("standin", "echo", {"a", "", "c"}, sink);
  ASSERT_FALSE(lua_err) << lua_err.text();
  EXPECT_EQ(results, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(sink.text(), "lua says");
  // Module and function are fields 1 and 2, and each argument is a field 3 of its own. That makes
  // 9 + 6 + 3 + 2 + 3 = 23 bytes. The module travels in this request; the bind before it names no
  // plugin.
  const std::string lua = Field(0x0a, "standin") + Field(0x12, "echo") + Field(0x1a, "a") +
                          Field(0x1a, "") + Field(0x1a, "c");
  EXPECT_EQ(f.stream->written().substr(before_lua),
            BindRequest("RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage") +
                Header(5, static_cast<int32_t>(lua.size())) + lua);
  EXPECT_TRUE(f.conn.Usable());
}

TEST(TypedCallTest, VerdictsAndOutputsThatFail) {
  const std::string unusable = "connection unusable after: ";
  // The rule behind `usable`: after a refusal by the server, of the bind or of the call, the
  // connection goes on. After an output that does not decode, a required value that is missing or
  // a stream that ends, it does not, even if the reply was read whole. The output cut short
  // promises 5 bytes and brings 2.
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::string want;
    bool usable;
  } cases[] = {
      {"bind refused",
       {TextReply({"why"}), FailReply(CR_FAILURE)},
       "GetDFVersion: failure: why",
       true},
      {"call refused",
       {BindReply(2), FailReply(CR_WRONG_USAGE)},
       "GetDFVersion: wrong arguments or ui state",
       true},
      {"output cut short",
       {BindReply(2), ResultReply("\x0a\x05"
                                  "ab")},
       "GetDFVersion: unexpected EOF",
       false},
      {"no value",
       {BindReply(2), ResultReply("")},
       "GetDFVersion: proto: required field \"Value\" not set",
       false},
      {"no value by code 0",
       {BindReply(2), FailReply(0)},
       "GetDFVersion: proto: required field \"Value\" not set",
       false},
      {"bind without id",
       {ResultReply("")},
       "GetDFVersion: bind reply without an assigned id",
       false},
      {"hang-up in the bind", {}, "GetDFVersion: readHeader: EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::string& r : c.replies) f.stream->Deliver(r);
    auto [version, err] = f.conn.GetDFVersion();
    EXPECT_EQ(err.text(), c.want);
    // A failed call gives no partial value, also where some bytes of the output had arrived.
    EXPECT_EQ(version, "");
    EXPECT_EQ(f.conn.Usable(), c.usable);
    // No reply is left in the script, so a second call that tried the stream would name a new
    // error; it has to repeat the first one.
    if (!c.usable) {
      EXPECT_EQ(f.conn.GetDFVersion().err.text(), unusable + c.want);
    }
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// A decoder that takes any output.
struct AnyOutput final : OutputDecoder {
  // The Echo calls need a decoder to be made at all, but each script here ends in a refusal, so
  // what it accepts does not matter.
  Error Decode(std::string_view) override { return {}; }
};

// Every call but RunCommand gives the server's verdict under its name, and
// its plain form adds the text that the server wrote during the call, in one
// line: runs of line breaks as "; ", those at the ends dropped, cut at 1,024
// bytes on a character's boundary.
TEST(VerdictTest, EveryCallNamesItsVerdictWithTheServersText) {
  // With 1023 bytes in front, a two-byte character fills bytes 1024 and 1025. Cutting at 1024
  // would split it, so the cut moves back to 1023. A line break there becomes "; ", of which only
  // the semicolon fits. The dots come on top of the limit.
  const std::string x1023(1023, 'x');
  struct Text {
    const char* name;
    std::vector<std::string> fragments;
    std::string shown;  // "" for no ": TEXT"
  } texts[] = {
      {"none", {}, ""},
      {"one line", {"no such thing\n"}, "no such thing"},
      {"lines", {"\n first\r\n\n", "second\n\nthird\n\n"}, " first; second; third"},
      {"only breaks", {"\n\r\n"}, ""},
      {"long", {std::string(3000, 'y')}, std::string(1024, 'y') + "..."},
      {"a character at the cut", {x1023 + "\xc3\xa9z"}, x1023 + "..."},
      {"a break at the cut", {x1023, "\nz"}, x1023 + ";..."},
  };
  struct Call {
    // Also the name that the error starts with. A call through a Method is named after that
    // method, here Echo, not after CallMethod.
    const char* name;
    // With no bind reply first, the refusal answers the bind itself. CoreResume is such a case:
    // its error must carry the typed call's name, not BindMethod's.
    std::vector<std::string> before;  // replies before the verdict
    std::function<Error(const Conn&)> plain, with_sink;
  };
  // The lambdas below hold these by reference, so they must be declared first and outlive the
  // table. The sink gathers text over all rounds, and its content is not checked here.
  AnyOutput any;
  RecordingSink sink;
  const Method echo{"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"};
  const Call calls[] = {
      {"BindMethod",
       {},
       [](const Conn& c) { return c.BindMethod("M", "a.In", "a.Out").err; },
       [&](const Conn& c) { return c.BindMethod("M", "a.In", "a.Out", "", sink).err; }},
      {"CallMethod",
       {},
       [](const Conn& c) { return c.CallMethod(3, "").err; },
       [&](const Conn& c) { return c.CallMethod(3, "", sink).err; }},
      {"Echo",
       {BindReply(4)},
       [&](const Conn& c) { return c.CallMethod(echo, "", any); },
       [&](const Conn& c) { return c.CallMethod(echo, "", any, sink); }},
      {"GetVersion",
       {BindReply(4)},
       [](const Conn& c) { return c.GetVersion().err; },
       [&](const Conn& c) { return c.GetVersion(sink).err; }},
      {"CoreResume",
       {},
       [](const Conn& c) { return c.CoreResume().err; },
       [&](const Conn& c) { return c.CoreResume(sink).err; }},
      {"RunLua",
       {BindReply(4)},
       [](const Conn& c) { return c.RunLua("m", "f", {}).err; },
       [&](const Conn& c) { return c.RunLua("m", "f", {}, sink).err; }},
  };
  // Six calls, seven texts and two forms make 84 rounds. Each has a fresh connection, since a
  // binding remembered from an earlier round would leave the queued bind reply to be read as the
  // call's result.
  for (const Call& call : calls) {
    for (const Text& t : texts) {
      for (const bool plain : {true, false}) {
        SCOPED_TRACE(std::string(call.name) + ", " + t.name + (plain ? ", plain" : ", sink"));
        Fixture f;
        for (const std::string& r : call.before) f.stream->Deliver(r);
        for (const std::string& fragment : t.fragments) f.stream->Deliver(TextReply({fragment}));
        f.stream->Deliver(FailReply(CR_NOT_FOUND));
        const Error err = plain ? call.plain(f.conn) : call.with_sink(f.conn);
        std::string want = std::string(call.name) + ": target object not found";
        // The sink form leaves the text out of the error, since the sink has already received it.
        if (plain && !t.shown.empty()) want += ": " + t.shown;
        EXPECT_EQ(err.text(), want);
        EXPECT_EQ(ServerErrorCode(err), CR_NOT_FOUND);
        EXPECT_EQ(err.kind(), Error::Kind::kServer);
        EXPECT_NE(err, ServerError(CR_NOT_FOUND));
        EXPECT_TRUE(f.conn.Usable());
      }
    }
  }
  // RunCommand's verdict stays the fixed value, bare, whatever came before it.
  Fixture f;
  // RunCommand needs no bind reply in the script.
  f.stream->Deliver(TextReply({"why\n"})).Deliver(FailReply(CR_NOT_FOUND));
  EXPECT_EQ(f.conn.RunCommand("cmd", {}).err, ServerError(CR_NOT_FOUND));
}

}  // namespace
}  // namespace tolvane
