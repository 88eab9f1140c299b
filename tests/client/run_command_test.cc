// RunCommand over a scripted stream: the request's bytes, and the reply loop's
// every way out.
#include <gtest/gtest.h>

#include <cstdint>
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

using testing_support::Bytes;
using testing_support::Field;
using testing_support::Header;
using testing_support::kResult;
using testing_support::RecordingSink;
using testing_support::Reply;
using testing_support::ScriptedStream;
using testing_support::TextFragment;
using testing_support::TextReply;

// The colour that every fragment of the text replies below carries, and
// that must never show in the text.
constexpr int kLightRed = tolvane::COLOR_LIGHTRED;

// One scripted exchange and its expected end. Text and error are separate expectations because a
// call can give both: "fail: not found" wants the text "a" and an error as well.
struct Case {
  const char* name;
  // Each string goes into a Deliver call of its own, so the split between two pieces is what
  // exercises reassembly. In "body split across deliveries" the cut at 11 falls after the 8 header
  // bytes and 3 bytes of the body.
  std::vector<std::string> pieces;  // what the server sends, piece by piece
  std::string want_output;
  // Compared with the whole error text, prefix included; being empty also means that the returned
  // Error must convert to false.
  std::string want_error;  // "" for none
};

// Runs the table through both forms of RunCommand, the one that returns the output and the one
// that feeds a sink, and holds them to the same text, error and bytes consumed. A new case
// therefore needs one entry to cover both.
TEST(RunCommandTest, ReplyLoop) {
  // The raw bodies are protobuf wire bytes. In "\x0a\x02\x10\x01" field 1 holds two bytes, which
  // set field 2 to 1 and leave the text out, so decoding reports a required field. In
  // "\x0a\x05\x0a" a fragment of 5 bytes is announced and one follows, hence the unexpected EOF.
  // "\x18\x01" sets field 3, which is skipped without an error.
  const Case cases[] = {
      {"no text, success", {kResult}, "", ""},
      {"two text replies",
       {TextReply({"a"}, kLightRed), TextReply({"b"}, kLightRed), kResult},
       "ab",
       ""},
      {"fragments in order", {TextReply({"x", "", "yz"}, kLightRed), kResult}, "xyz", ""},
      {"notification of unknown fields only",
       {Header(idReplyText, 2) + "\x18\x01", kResult},
       "",
       ""},
      {"empty text reply goes on",
       {TextReply({"a"}, kLightRed), Header(idReplyText, 0), TextReply({"b"}, kLightRed), kResult},
       "ab",
       ""},
      {"body split across deliveries",
       {TextReply({"hello"}, kLightRed).substr(0, 11), TextReply({"hello"}, kLightRed).substr(11),
        kResult},
       "hello",
       ""},
      {"header split across deliveries", {kResult.substr(0, 3), kResult.substr(3)}, "", ""},
      // Bodies share one buffer: a shorter body must not show the longer one's tail, and
      // one too large to keep must not leave the next body without storage.
      {"shorter body after a longer one",
       {TextReply({"a longer text"}, kLightRed), TextReply({"b"}, kLightRed), kResult},
       "a longer textb",
       ""},
      {"body larger than the storage kept",
       {TextReply({std::string(5 << 20, 'x')}, kLightRed), TextReply({"tail"}, kLightRed), kResult},
       std::string(5 << 20, 'x') + "tail",
       ""},
      {"result reply with a body ends the call",
       {TextReply({"a"}, kLightRed), Header(idReplyResult, 3) + "abc"},
       "a",
       ""},
      {"fail: not found",
       {TextReply({"a"}, kLightRed), Header(idReplyFail, 3)},
       "a",
       "target object not found"},
      {"fail: failure", {Header(idReplyFail, 1)}, "", "failure"},
      {"fail: wrong usage", {Header(idReplyFail, 2)}, "", "wrong arguments or ui state"},
      {"fail: not implemented",
       {Header(idReplyFail, -1)},
       "",
       "command not implemented or plugin not loaded"},
      {"fail: would break",
       {Header(idReplyFail, -2)},
       "",
       "attempt to call interactive command without console"},
      {"fail: link failure",
       {Header(idReplyFail, -3)},
       "",
       "rpc call failed due to I/O or protocol error"},
      {"fail: code 0 is success", {TextReply({"ok"}, kLightRed), Header(idReplyFail, 0)}, "ok", ""},
      {"fail: unknown code 7",
       {Header(idReplyFail, 7)},
       "",
       "rpc call failed with unknown result code 7"},
      {"fail: unknown code -4",
       {Header(idReplyFail, -4)},
       "",
       "rpc call failed with unknown result code -4"},
      {"negative size",
       {TextReply({"a"}, kLightRed), Header(idReplyText, -5)},
       "a",
       "RunCommand: invalid reply size -5"},
      {"other id with a body", {Header(5, 2) + "zz"}, "", "failure"},
      {"other id without a body", {Header(5, 0)}, "", "failure"},
      {"id 1 from the server", {Header(idRunCommand, 0)}, "", "failure"},
      {"id -4 from the server", {Header(idRequestQuit, 0)}, "", "failure"},
      {"closed after a text reply",
       {TextReply({"a"}, kLightRed)},
       "a",
       "RunCommand: readHeader: EOF"},
      {"closed inside a header",
       {TextReply({"a"}, kLightRed), kResult.substr(0, 3)},
       "a",
       "RunCommand: readHeader: read 3 bytes, expected 8"},
      {"closed before the body",
       {TextReply({"a"}, kLightRed), Header(idReplyText, 10)},
       "a",
       "RunCommand: EOF"},
      {"closed inside the body",
       {TextReply({"a"}, kLightRed), Header(idReplyText, 10) + "abc"},
       "a",
       "RunCommand: read 3 bytes, expected 10"},
      {"2 GiB announced, 3 bytes sent",
       {Header(idReplyText, 2147483647) + "abc"},
       "",
       "RunCommand: read 3 bytes, expected 2147483647"},
      {"fragment without text",
       {TextReply({"a"}, kLightRed), Header(idReplyText, 4) + "\x0a\x02\x10\x01", kResult},
       "a",
       "RunCommand: proto: required field \"Fragments.{Unknown}\" not set"},
      {"body cut inside a fragment",
       {Header(idReplyText, 3) + "\x0a\x05\x0a", kResult},
       "",
       "RunCommand: unexpected EOF"},
      {"text sent as a varint",
       {Header(idReplyText, 4) + "\x0a\x02\x08\x01", kResult},
       "",
       "RunCommand: proto: bad wiretype for field dfproto.CoreTextFragment.Text: got wiretype 0, "
       "want 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared ownership lets the test go on asking the stream what was left unread after a
    // connection has used it.
    auto stream = std::make_shared<ScriptedStream>();
    for (const std::string& p : c.pieces) stream->Deliver(p);
    Conn conn(stream, false);
    // The error comes beside the output rather than in place of it, so text received before a
    // failure can still be checked.
    auto [output, err] = conn.RunCommand("cmd", {});
    EXPECT_EQ(output.ToString(), c.want_output);
    EXPECT_EQ(output.size(), c.want_output.size());
    EXPECT_EQ(err.text(), c.want_error);
    // The conversion to bool is checked apart from the text, since callers branch on it: an error
    // with an empty text, or a success carrying one, would fail here.
    EXPECT_EQ(static_cast<bool>(err), !c.want_error.empty());

    // The streaming form over the same replies: the same texts and error.
    auto again = std::make_shared<ScriptedStream>();
    // The first run used up its script, so the second form needs a fresh stream loaded with the
    // same pieces in the same order.
    for (const std::string& p : c.pieces) again->Deliver(p);
    RecordingSink sink;
    const tolvane::Error sink_err = Conn(again, false).RunCommand("cmd", {}, sink);
    EXPECT_EQ(sink.text(), c.want_output);
    EXPECT_EQ(sink_err.text(), c.want_error);
    EXPECT_EQ(static_cast<bool>(sink_err), !c.want_error.empty());
    // Equal remainders show that both forms stopped at the same point. This matters where a call
    // fails with pieces still queued, as when a malformed body is followed by kResult.
    EXPECT_EQ(again->unread(), stream->unread());
    // Every piece came in a read of its own, so the reader waited for each.
    EXPECT_GE(sink.flushes, 1u);
  }
}

// Covers the two places where a sink can end a call: while taking a fragment, and when told that
// the reader is about to wait. In both the caller must get back the sink's own error.
TEST(RunCommandTest, SinkStopsTheCall) {
  const std::vector<std::string> pieces = {TextReply({"a", "b", "c"}, kLightRed),
                                           TextReply({"d"}, kLightRed), kResult};
  {
    auto stream = std::make_shared<ScriptedStream>();
    for (const std::string& p : pieces) stream->Deliver(p);
    RecordingSink sink;
    // The index counts from zero, so the second fragment triggers the stop. The sink records "b"
    // before returning its error, which is why the text is "ab" and not "a".
    sink.stop_at = 1;
    const tolvane::Error err = Conn(stream, false).RunCommand("cmd", {}, sink);
    EXPECT_EQ(err, sink.stop) << err.text();  // the very error, no prefix
    EXPECT_EQ(sink.text(), "ab");             // nothing after the stop
    EXPECT_EQ(stream->read_calls(), 1u);      // nor read
    // The first reply was delivered whole, so "c" had already left the stream when the sink
    // stopped; it is dropped, and the two later pieces stay untouched.
    EXPECT_EQ(stream->unread(), pieces[1].size() + pieces[2].size());
  }
  {
    auto stream = std::make_shared<ScriptedStream>();
    for (const std::string& p : pieces) stream->Deliver(p);
    RecordingSink sink;
    // The flush precedes the first read, so stopping there ends the call before any reply byte is
    // taken, although the request has already been written.
    sink.stop_on_flush = true;
    EXPECT_EQ(Conn(stream, false).RunCommand("cmd", {}, sink), sink.stop);
    EXPECT_EQ(stream->read_calls(), 0u);
    EXPECT_EQ(stream->writes().size(), 2u);  // the request went out first
  }
}

// The last fragment is built by hand to repeat a field: colour 1, then the text, then colour 15.
// Protobuf keeps the last value of a repeated scalar field that is declared singular, so 15 must
// win even though it follows the text.
TEST(RunCommandTest, SinkGetsEachFragmentWithItsColour) {
  // Coloured, uncoloured (not COLOR_BLACK), a colour outside the table, and
  // a later colour field replacing an earlier one.
  const std::string body = TextFragment("red", 4) + TextFragment("plain") +
                           TextFragment("odd", 99) +
                           Field(0x0a, "\x10\x01" + Field(0x0a, "last") + "\x10\x0f");
  auto stream = std::make_shared<ScriptedStream>();
  stream->Deliver(Reply(idReplyText, body) + kResult);
  RecordingSink sink;
  EXPECT_FALSE(Conn(stream, false).RunCommand("cmd", {}, sink));
  EXPECT_EQ(sink.text(), "redplainoddlast");
  using C = tolvane::Color;
  // A missing colour must stay nullopt, distinct from any colour value, and 99 must arrive
  // unchanged rather than be clamped or dropped.
  const std::vector<std::optional<C>> want = {tolvane::COLOR_RED, std::nullopt, static_cast<C>(99),
                                              tolvane::COLOR_WHITE};
  EXPECT_EQ(sink.colors(), want);
}

TEST(RunCommandTest, FlushComesOnlyBeforeAWait) {
  // Three replies in one delivery, then the verdict in another: the sink is
  // told before the first read and before the verdict's, not in between.
  auto stream = std::make_shared<ScriptedStream>();
  stream
      ->Deliver(TextReply({"a"}, kLightRed) + TextReply({"b"}, kLightRed) +
                TextReply({"c"}, kLightRed))
      .Deliver(kResult);
  RecordingSink sink;
  EXPECT_FALSE(Conn(stream, false).RunCommand("cmd", {}, sink));
  EXPECT_EQ(sink.text(), "abc");
  // The first read brings in all three replies, so "b" and "c" are handled from bytes already held
  // and cause no flush. One more would mean a needless wait signal, one fewer a wait the sink was
  // not told of.
  EXPECT_EQ(sink.flushes, 2u);
}

TEST(RunCommandTest, NothingIsReadPastTheVerdict) {
  const std::string after = "unread bytes";
  // These are the ways a reply ends the call: a failure code, the success code 0 sent as a
  // failure, a plain result, a result with a body, and an unexpected id.
  for (const std::string& verdict : {Header(idReplyFail, 3), Header(idReplyFail, 0), kResult,
                                     Header(idReplyResult, 2) + "zz", Header(5, 0)}) {
    auto stream = std::make_shared<ScriptedStream>();
    // The trailing bytes need a delivery of their own. One read can take in several replies that
    // arrive together, so bytes joined to the verdict could be consumed without a further read.
    stream->Deliver(verdict).Deliver(after);
    auto result = Conn(stream, false).RunCommand("cmd", {});
    EXPECT_EQ(stream->unread(), after.size()) << result.err.text();
  }
}

// The second reply announces 10 bytes and fails after 2. The stream's own error must be reported,
// not the "read 2 bytes, expected 10" form that a plain end of stream gives, and the text of the
// first reply must survive.
TEST(RunCommandTest, StreamErrorsAreWrappedAndTextKept) {
  auto stream = std::make_shared<ScriptedStream>();
  stream->Deliver(TextReply({"kept"}, kLightRed))
      .DeliverThenFail(Header(idReplyText, 10) + "ab",
                       tolvane::Error::New("read tcp 127.0.0.1:5000: connection reset by peer"));
  auto [output, err] = Conn(stream, false).RunCommand("cmd", {});
  EXPECT_EQ(output.ToString(), "kept");
  EXPECT_EQ(err.text(), "RunCommand: read tcp 127.0.0.1:5000: connection reset by peer");
}

TEST(RunCommandTest, ErrorBesideTheLastBytesOfAReadStillArrives) {
  // A stream may report an error with the bytes that complete a read: the
  // read succeeds, and the error is what the next read meets.
  const tolvane::Error reset =
      tolvane::Error::New("read tcp 127.0.0.1:5000: connection reset by peer");
  auto stream = std::make_shared<ScriptedStream>();
  stream->DeliverThenFail(TextReply({"a"}, kLightRed), reset);
  // The reply is complete, so "a" is delivered and the error surfaces while the next header is
  // being read, hence the readHeader part of the message.
  auto [output, err] = Conn(stream, false).RunCommand("cmd", {});
  EXPECT_EQ(output.ToString(), "a");
  EXPECT_EQ(std::string(err.text()), "RunCommand: readHeader: " + std::string(reset.text()));

  // The same rule across two calls: the error comes with the last handshake bytes, so ShakeHands
  // succeeds and the following RunCommand must still meet it.
  auto after_handshake = std::make_shared<ScriptedStream>();
  after_handshake->DeliverThenFail(std::string(handshakeResponse), reset);
  // Both calls must use this one connection, since the point is what the second finds after the
  // first.
  Conn conn(after_handshake, false);
  EXPECT_FALSE(conn.ShakeHands());
  EXPECT_EQ(conn.RunCommand("cmd", {}).err.text(),
            "RunCommand: readHeader: " + std::string(reset.text()));
}

// Pins the wire format byte for byte. The header carries the id and, from its fifth byte, the body
// size in little-endian order; the body is the command as field 1 and the arguments as field 2.
// For "lua" the size is 5 + 10 + 2 + 4 = 21, the empty argument still taking its two bytes. For
// 300 characters the length is the varint ac 02 (44 + 2 * 128), giving 1 + 2 + 300 = 303.
TEST(RunCommandTest, RequestIsTwoWritesOfExactBytes) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string header;
    // Bodies with a zero byte are built with an explicit length, because a string made from the
    // bare literal would end at that byte.
    std::string body;
  } cases[] = {
      {"test", {}, Bytes({1, 0, 0, 0, 6, 0, 0, 0}), "\x0a\x04test"},
      {"", {}, Bytes({1, 0, 0, 0, 2, 0, 0, 0}), std::string("\x0a\x00", 2)},
      {"lua",
       {"print(1)", "", "-x"},
       Bytes({1, 0, 0, 0, 21, 0, 0, 0}),
       std::string("\x0a\x03lua\x12\x08print(1)\x12\x00\x12\x02-x", 21)},
      // A length that takes more than one byte.
      {std::string(300, 'c'),
       {},
       Header(idRunCommand, 303),
       "\x0a\xac\x02" + std::string(300, 'c')},
  };
  for (const auto& c : cases) {
    auto stream = std::make_shared<ScriptedStream>();
    stream->Deliver(kResult);
    auto result = Conn(stream, false).RunCommand(c.cmd, c.args);
    EXPECT_FALSE(result.err) << result.err.text();
    // This has to be an ASSERT: with fewer than two writes the indexing below would run past the
    // end.
    ASSERT_EQ(stream->writes().size(), 2u);
    EXPECT_EQ(stream->writes()[0], c.header);
    EXPECT_EQ(stream->writes()[1], c.body);
  }
}

TEST(RunCommandTest, FailedRequestWriteReadsNothing) {
  // Call 0 is the write of the header and call 1 that of the body, so the request fails once
  // before anything is sent and once halfway.
  for (size_t call : {0u, 1u}) {
    auto stream = std::make_shared<ScriptedStream>();
    // A success verdict is queued all the same, so a call that wrongly went on to read would find
    // one and return no error.
    stream->FailWrite(call, tolvane::Error::New("write tcp 127.0.0.1:5000: broken pipe"))
        .Deliver(kResult);
    auto [output, err] = Conn(stream, false).RunCommand("cmd", {"a"});
    EXPECT_EQ(err.text(), "RunCommand: write tcp 127.0.0.1:5000: broken pipe");
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(stream->read_calls(), 0u);
  }
}

TEST(RunCommandTest, ServerErrorsAreTheSameValueEveryTime) {
  // Uses a new stream and connection for each call, so equal results cannot come from state kept
  // in a connection.
  auto run = [](int32_t code) {
    auto stream = std::make_shared<ScriptedStream>();
    stream->Deliver(Header(idReplyFail, code));
    return Conn(stream, false).RunCommand("cmd", {}).err;
  };
  EXPECT_EQ(run(3), run(3));
  EXPECT_EQ(run(3), ServerError(3));
  EXPECT_NE(run(3), run(2));
  // The texts match while the errors differ, which shows that Error equality is not a comparison
  // of texts. Callers can compare against ServerError for a listed code, but not for an unknown
  // one.
  EXPECT_EQ(run(7).text(), run(7).text());
  EXPECT_NE(run(7), run(7));  // an unknown code is a new error each time
  EXPECT_FALSE(ServerError(0));
  EXPECT_FALSE(ServerError(99));
  int listed = 0;
  // Scanning well beyond the known codes makes the count catch an entry added or lost anywhere
  // from -100 to 100.
  for (int32_t code = -100; code <= 100; ++code) listed += ServerError(code) ? 1 : 0;
  EXPECT_EQ(listed, 6) << "the seven codes -3 to 3, CR_OK giving none";
}

TEST(RunCommandTest, AfterCloseNothingReachesTheStream) {
  auto stream = std::make_shared<ScriptedStream>();
  // With a verdict waiting, a call that ignored the close could succeed, so the error below must
  // come from the connection's own state.
  stream->Deliver(kResult);
  Conn conn(stream, false);
  ASSERT_FALSE(conn.Close());
  auto [output, err] = conn.RunCommand("cmd", {});
  // The text has no "RunCommand: " prefix, unlike the stream errors above.
  EXPECT_EQ(err.text(), "connection is closed");
  EXPECT_EQ(stream->calls_after_close(), 0u);
}

}  // namespace
}  // namespace tolvane
