// Conn over a scripted stream: completed reads and writes, the handshake,
// Close and use after Close, and the debug lines byte for byte, all through
// the calls that programs make.
#include "tolvane/conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/framing.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_stream.h"

namespace tolvane {
namespace {

using testing_support::Bytes;
using testing_support::Header;
using testing_support::kResult;
using testing_support::LogCapture;
using testing_support::ScriptedStream;
using Script = std::function<void(ScriptedStream&)>;

// The value is built on the first call and then shared, so scripts and expected texts draw on the
// same error. It carries no call's name, which lets the tables put their own prefix before it.
const tolvane::Error& Reset() {
  static const tolvane::Error err =
      tolvane::Error::New("read tcp 127.0.0.1:5000: connection reset by peer");
  return err;
}

// The outcome a case expects: no error, one particular error value, or a text.
struct Want {
  Want() = default;                               // no error
  Want(tolvane::Error e) : same(std::move(e)) {}  // this very value
  // The constructors are implicit so that a table row can give `{}`, an error or a plain string. A
  // literal needs this overload of its own, because going through std::string first would take two
  // user-defined conversions.
  Want(const char* t) : text(t) {}                // a new error with this text
  Want(std::string t) : text(std::move(t)) {}
  // At most one of `same` and `text` is set. With both empty, the case expects success.
  tolvane::Error same;
  std::string text;
};

// `same` is looked at first and compared as an error value, so a new error with equal text is not
// assumed to do. A text expectation also demands that the stream's own end marker was not passed
// through bare.
void ExpectError(const tolvane::Error& got, const Want& want, const std::string& name) {
  if (want.same) {
    EXPECT_EQ(got, want.same) << name << ": got \"" << got.text() << "\"";
  } else if (!want.text.empty()) {
    EXPECT_EQ(got.text(), want.text) << name;
    EXPECT_NE(got, tolvane::EndOfStream()) << name;
  } else {
    EXPECT_FALSE(got) << name << ": " << got.text();
  }
}

// A sink that must never be reached.
struct TextSinkThatFails : TextSink {
  // ADD_FAILURE records the failure and goes on, so the sink still has to return; the empty error
  // lets the call under test run to its end.
  tolvane::Error Text(std::string_view, std::optional<tolvane::Color>) override {
    ADD_FAILURE() << "the sink was called";
    return {};
  }
};

// `stream` is declared before `conn` because the connection is built from it. The script runs once
// both exist and before the test makes its first call; the test keeps `stream` to look at what the
// connection did with it.
struct Fixture {
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  Conn conn{stream, false};
  explicit Fixture(const Script& script = {}, bool debug = false) : conn(stream, debug) {
    if (script) script(*stream);
  }
};

// A text reply's header and its 6-byte body, whose one fragment reads "ab".
const std::string kBody = testing_support::TextBody({"ab"});
// The size is 6: outer tag, length 4, inner tag, length 2, and the two letters. kBody must stay
// above this line, since constants in one file are initialized in the order they are written.
const std::string kTextHeader = Header(idReplyText, static_cast<int32_t>(kBody.size()));

// A reply body is read whole, however it arrives, before anything of it is
// handed on; its failures are named by RunCommand.
TEST(ConnReadTest, Outcomes) {
  const std::string& b = kBody;
  struct Case {
    std::string name;
    Script script;  // after the text reply's header
    // Checked even when the call fails: a reply that arrived whole has already been handed on when
    // a later read fails, as in the second case, which expects both "ab" and an error.
    std::string want_text;
    // How the body broke off decides the text. An end before any byte is plain EOF, an end after 3
    // of the 6 bytes gives both counts, and a reset is reported in its own words whether or not
    // bytes came before it.
    Want want;
  } cases[] = {
      {"completed across pieces",
       [&](ScriptedStream& s) {
         // The cuts fall after bytes 2 and 5, giving pieces of 2, 3 and 1 bytes. The first cut
         // separates the outer tag and length from the inner ones, and the second splits the text
         // itself.
         s.Deliver(b.substr(0, 2)).Deliver(b.substr(2, 3)).Deliver(b.substr(5)).Deliver(kResult);
       },
       "ab",
       {}},
      {"bytes beside end of stream complete it, the end waits for the next read",
       [&](ScriptedStream& s) { s.DeliverThenFail(b, tolvane::EndOfStream()); }, "ab",
       "RunCommand: readHeader: EOF"},
      {"end before the first byte", [](ScriptedStream& s) { s.End(); }, "", "RunCommand: EOF"},
      {"end after some bytes",
       [&](ScriptedStream& s) { s.Deliver(b.substr(0, 2)).Deliver(b.substr(2, 1)).End(); }, "",
       "RunCommand: read 3 bytes, expected 6"},
      {"reset after some bytes",
       [&](ScriptedStream& s) { s.Deliver(b.substr(0, 2)).Fail(Reset()); }, "",
       "RunCommand: " + std::string(Reset().text())},
      {"bytes beside a reset",
       [&](ScriptedStream& s) { s.DeliverThenFail(b.substr(0, 2), Reset()); }, "",
       "RunCommand: " + std::string(Reset().text())},
  };
  for (const Case& c : cases) {
    Fixture f([&](ScriptedStream& s) {
      // The header is a delivery of its own, so the script's first step is what the read of the
      // body meets.
      s.Deliver(kTextHeader);
      c.script(s);
    });
    auto [output, err] = f.conn.RunCommand("cmd", {});
    EXPECT_EQ(output.ToString(), c.want_text) << c.name;
    ExpectError(err, c.want, c.name);
  }
}

TEST(ConnReadTest, LeavesLaterBytesForTheNextRead) {
  Fixture f(
      [](ScriptedStream& s) { s.Deliver(kTextHeader + kBody + kTextHeader + kBody + kResult); });
  auto [output, err] = f.conn.RunCommand("cmd", {});
  EXPECT_EQ(output.ToString(), "abab");
  EXPECT_FALSE(err) << err.text();
  // Both replies and the result came in one delivery. A second read would mean that the reader had
  // dropped or ignored bytes it already held.
  EXPECT_EQ(f.stream->read_calls(), 1u);
}

TEST(ConnReadTest, LargeBodyArrivesWhole) {
  // Crosses the first allocation step and several growths.
  std::string text(300000, '\0');
  // i * 7 alone would repeat every 256 bytes and hide a block put in the wrong place. The slow
  // term breaks that: index 0 gives 0, while index 256 gives 1792 + 1, which is 1 in a byte.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 + i / 251);
  const std::string reply = testing_support::TextReply({text}) + kResult;
  Fixture f([&](ScriptedStream& s) {
    // The reply is a little over 300000 bytes, so it goes out in five pieces. The odd step keeps
    // the cuts away from round buffer sizes, and substr shortens the last piece by itself.
    for (size_t at = 0; at < reply.size(); at += 70001) s.Deliver(reply.substr(at, 70001));
  });
  auto [output, err] = f.conn.RunCommand("cmd", {});
  EXPECT_FALSE(err) << err.text();
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 300000-byte strings.
  EXPECT_TRUE(output.ToString() == text);
}

TEST(ConnReadTest, HugeCountFailsWithWhatArrived) {
  // A peer that announces 2 GiB and sends a little. (What the reader reserves
  // for it is checked in the reader's own tests.)
  const std::string announce = Header(idReplyText, 2147483647);
  {
    // There is no End() here: once its deliveries are used up, the scripted stream acts as ended,
    // which is why the call fails instead of waiting for the rest.
    Fixture f([&](ScriptedStream& s) { s.Deliver(announce + "xyz"); });
    EXPECT_EQ(f.conn.RunCommand("cmd", {}).err.text(),
              "RunCommand: read 3 bytes, expected 2147483647");
  }
  {
    const std::string mib(1 << 20, 'm');
    // Here the header comes alone and a full mebibyte follows, so the count in the error, 1048576,
    // is made up entirely of a later delivery.
    Fixture f([&](ScriptedStream& s) { s.Deliver(announce).Deliver(mib); });
    EXPECT_EQ(f.conn.RunCommand("cmd", {}).err.text(),
              "RunCommand: read 1048576 bytes, expected 2147483647");
  }
}

// Every write of the connection is carried out whole; the handshake's shows it.
TEST(ConnWriteTest, Outcomes) {
  const tolvane::Error broken = tolvane::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  const std::string req(handshakeRequest);
  struct Case {
    std::string name;
    Script script;
    // One entry for each write call, holding the bytes the stream took. A call that failed or took
    // nothing appears as an empty string. With a limit of 5, the 12-byte request gives entries of
    // 5, 5 and 2 bytes.
    std::vector<std::string> want_writes;
    // A write that takes nothing ends the call with an error that counts what went out before, 6
    // of 12. Trying again instead could loop without end.
    Want want;
  } cases[] = {
      {"one call", {}, {req}, {}},
      {"partial writes are continued",
       [](ScriptedStream& s) { s.WriteLimit(5); },
       {req.substr(0, 5), req.substr(5, 5), req.substr(10)},
       {}},
      {"error is handed on",
       [&](ScriptedStream& s) { s.ShortWrite(0, 3).FailWrite(1, broken); },
       {req.substr(0, 3), ""},
       "ShakeHands: " + std::string(broken.text())},
      {"a stream that takes nothing",
       [](ScriptedStream& s) { s.ShortWrite(0, 6).ShortWrite(1, 0); },
       {req.substr(0, 6), ""},
       "ShakeHands: wrote 6 bytes, expected 12"},
  };
  for (const Case& c : cases) {
    Fixture f([&](ScriptedStream& s) {
      // The first case has no script, and calling an empty std::function would throw.
      if (c.script) c.script(s);
      // The right answer is always waiting, so a failed handshake here can come only from the
      // write side.
      s.Deliver(std::string(handshakeResponse));
    });
    ExpectError(f.conn.ShakeHands(), c.want, c.name);
    EXPECT_EQ(f.stream->writes(), c.want_writes) << c.name;
  }
}

// RunCommand is called with no handshake before it, so the first bytes of the script are read as a
// reply header. In the first case they are id 0xffff (-1), two ignored bytes 12 34, and size 0: a
// result, and so success.
TEST(ConnReadHeaderTest, Outcomes) {
  struct Case {
    std::string name;
    Script script;
    std::string want_err;
  } cases[] = {
      {"in two pieces, reserved bytes ignored",
       [](ScriptedStream& s) {
         s.Deliver(Bytes({0xff, 0xff, 0x12})).Deliver(Bytes({0x34, 0, 0, 0, 0}));
       },
       ""},
      {"end of stream", [](ScriptedStream& s) { s.End(); }, "RunCommand: readHeader: EOF"},
      {"short", [](ScriptedStream& s) { s.Deliver("abc"); },
       "RunCommand: readHeader: read 3 bytes, expected 8"},
      {"reset", [](ScriptedStream& s) { s.Fail(Reset()); },
       "RunCommand: readHeader: " + std::string(Reset().text())},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    const tolvane::Error err = f.conn.RunCommand("cmd", {}).err;
    EXPECT_EQ(err.text(), c.want_err) << c.name;
    EXPECT_NE(err, tolvane::EndOfStream()) << c.name << ": wrapped, not the stream's own value";
  }
}

TEST(ShakeHandsTest, Outcomes) {
  const std::string ok(handshakeResponse);
  // The refused answer is quoted as all 12 bytes, with zeros in the places that no byte reached. A
  // lone "H" is therefore shown with eleven zeros after it.
  const std::string wrong = "ShakeHands: received wrong hand shake response: ";
  const tolvane::Error broken = tolvane::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  struct Case {
    std::string name;
    Script script;
    std::string want_err;
    // The number of reads shows where the handshake gave up: it checks after each one and stops at
    // the first byte that differs. "DFH" still matches, "ax" does not, so the third delivery is
    // never asked for.
    size_t want_reads;
    // Script bytes that the connection never took from the stream. In the "DFHax" case these are
    // the 4 of "more"; when the request cannot be written, no read is made and the whole 12-byte
    // answer stays.
    size_t want_unread;
  } cases[] = {
      {"right answer", [&](ScriptedStream& s) { s.Deliver(ok); }, "", 1, 0},
      {"answer in two pieces",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 8)).Deliver(ok.substr(8)); }, "", 2, 0},
      {"answer byte by byte",
       [&](ScriptedStream& s) {
         // The answer holds zero bytes, so each piece is built with an explicit length of 1; made
         // from a C string, those pieces would be empty.
         for (char ch : ok) s.Deliver(std::string(1, ch));
       },
       "", 12, 0},
      // Taken by the connection's reader, and kept for the next read (below).
      {"later bytes in the same delivery", [&](ScriptedStream& s) { s.Deliver(ok + "XYZ"); }, "", 1,
       0},
      {"closed without answer", [](ScriptedStream& s) { s.End(); },
       wrong + R"("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")", 1, 0},
      {"wrong version",
       [](ScriptedStream& s) { s.Deliver(std::string("DFHack!\n\x02\0\0\0", 12)); },
       wrong + R"("DFHack!\n\x02\x00\x00\x00")", 1, 0},
      {"wrong at the first byte stops reading",
       [](ScriptedStream& s) { s.Deliver("H").Deliver("TTP/1.1 400 Bad Request\r\n"); },
       wrong + R"("H\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")", 1, 25},
      {"wrong after a right start stops reading",
       [](ScriptedStream& s) { s.Deliver("DFH").Deliver("ax").Deliver("more"); },
       wrong + R"("DFHax\x00\x00\x00\x00\x00\x00\x00")", 2, 4},
      {"part of the answer, then the end", [](ScriptedStream& s) { s.Deliver("DFHack!").End(); },
       wrong + R"("DFHack!\x00\x00\x00\x00\x00")", 2, 0},
      // Compared as 12 bytes, zeros where nothing came: the last three of the
      // answer are zeros, so an answer that the stream ends after 9, 10 or 11
      // of them is the right one (the next read meets the end).
      {"answer cut after 9 bytes by the end, the rest zeros anyway",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 9)).End(); }, "", 2, 0},
      {"answer cut after 10 bytes by the end",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 10)).End(); }, "", 2, 0},
      {"answer cut after 11 bytes by the end",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 11)).End(); }, "", 2, 0},
      {"answer cut after 9 bytes by a reset is no answer",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 9)).Fail(Reset()); },
       wrong + R"("DFHack!\n\x01\x00\x00\x00")", 2, 0},
      {"reset while answering", [](ScriptedStream& s) { s.Deliver("DFHack!\n").Fail(Reset()); },
       wrong + R"("DFHack!\n\x00\x00\x00\x00")", 2, 0},
      {"request cannot be written", [&](ScriptedStream& s) { s.FailWrite(0, broken).Deliver(ok); },
       "ShakeHands: " + std::string(broken.text()), 0, 12},
      {"request written short",
       [&](ScriptedStream& s) { s.ShortWrite(0, 5).ShortWrite(1, 0).Deliver(ok); },
       "ShakeHands: wrote 5 bytes, expected 12", 0, 12},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    EXPECT_EQ(f.conn.ShakeHands().text(), c.want_err) << c.name;
    EXPECT_EQ(f.stream->read_calls(), c.want_reads) << c.name;
    EXPECT_EQ(f.stream->unread(), c.want_unread) << c.name;
    // Rows that expect no read are those whose request failed to go out, and their writes differ.
    if (c.want_reads > 0) {
      EXPECT_EQ(f.stream->writes(), std::vector<std::string>{std::string(handshakeRequest)})
          << c.name << ": the request goes out as one write";
    }
  }
}

TEST(ShakeHandsTest, BytesAfterTheAnswerReachTheNextRead) {
  Fixture f([](ScriptedStream& s) {
    s.Deliver(std::string(handshakeResponse) + Bytes({0xff, 0xff, 0, 0, 0, 0, 0, 0}));
  });
  // This must hold before going on: a failed handshake leaves the connection unusable, and
  // RunCommand would then fail for that reason instead.
  ASSERT_FALSE(f.conn.ShakeHands());
  const tolvane::Error err = f.conn.RunCommand("cmd", {}).err;
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(f.stream->read_calls(), 1u) << "the result header came with the answer";
}

TEST(CloseTest, Outcomes) {
  // This error and the next are expected back as the very same values, without a "Close: " prefix.
  // Only the out of memory cases name the call.
  const tolvane::Error write_err = tolvane::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  const tolvane::Error close_err =
      tolvane::Error::New("close tcp 127.0.0.1:5000: input/output error");
  struct Case {
    std::string name;
    Script script;
    Want want;
  } cases[] = {
      {"quit sent and stream closed", {}, {}},
      {"write fails", [&](ScriptedStream& s) { s.FailWrite(0, write_err); }, write_err},
      {"write short", [](ScriptedStream& s) { s.ShortWrite(0, 3).ShortWrite(1, 0); },
       "wrote 3 bytes, expected 8"},
      {"close fails", [&](ScriptedStream& s) { s.CloseFails(close_err); }, close_err},
      {"both fail: the write's error wins",
       [&](ScriptedStream& s) { s.FailWrite(0, write_err).CloseFails(close_err); }, write_err},
      {"write out of memory", [](ScriptedStream& s) { s.WriteThrows(0); }, "Close: out of memory"},
      {"close out of memory", [](ScriptedStream& s) { s.CloseThrows(); }, "Close: out of memory"},
      {"both out of memory", [](ScriptedStream& s) { s.WriteThrows(0).CloseThrows(); },
       "Close: out of memory"},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    ExpectError(f.conn.Close(), c.want, c.name);
    // The stream is closed exactly once even when the quit header could not be written or the
    // write threw, so a failed goodbye does not keep the stream open.
    EXPECT_EQ(f.stream->close_calls(), 1) << c.name;
    EXPECT_EQ(f.stream->read_calls(), 0u) << c.name << ": Close waits for nothing";
  }
  Fixture f;
  ASSERT_FALSE(f.conn.Close());
  EXPECT_EQ(f.stream->written(), Bytes({0xfc, 0xff, 0, 0, 0, 0, 0, 0}));
}

// Close runs from destructors: it must not throw.
static_assert(noexcept(std::declval<const Conn&>().Close()));

TEST(CloseTest, ClosedConnectionStaysClosedThroughEveryCopy) {
  // Unread bytes and debug output are both provided on purpose: a call that still read or logged
  // after Close would have something to show.
  Fixture f([](ScriptedStream& s) { s.Deliver(std::string(handshakeResponse) + "more bytes"); },
            true);
  // Made before Close, so that the loop below can check that closing through one object is seen
  // through the other.
  const Conn copy = f.conn;
  LogCapture log;
  ASSERT_FALSE(f.conn.Close());
  const std::vector<std::string> only_close = {"Close: sending quit request"};
  ASSERT_EQ(log.Lines(), only_close);

  const std::string closed = "connection is closed";
  // The cast gives both list elements the type const Conn*; without it the loop's list would mix
  // two pointer types and not compile.
  for (const Conn* c : {static_cast<const Conn*>(&f.conn), &copy}) {
    EXPECT_EQ(c->Close().text(), closed);
    EXPECT_EQ(c->ShakeHands().text(), closed);
    EXPECT_EQ(c->RunCommand("cmd", {}).err.text(), closed);
    TextSinkThatFails sink;
    EXPECT_EQ(c->RunCommand("cmd", {}, sink).text(), closed);
  }
  EXPECT_EQ(f.stream->calls_after_close(), 0u);
  EXPECT_EQ(f.stream->close_calls(), 1);
  EXPECT_EQ(log.Lines(), only_close) << "no debug line after Close";
}

TEST(DebugLinesTest, ByteForByte) {
  Fixture f(
      [](ScriptedStream& s) {
        // The reply header reads as id 0xfffd (-3), two ignored bytes and size 0x39, which is 57:
        // 53 letters and 4 bytes of tags and lengths. The last delivery is a header cut off after
        // 2 bytes.
        s.Deliver(std::string(handshakeResponse))
            .Deliver(Bytes({0xfd, 0xff, 0x12, 0x34, 0x39, 0, 0, 0}))
            .Deliver(testing_support::TextBody({std::string(53, 't')}))  // 57 bytes
            .Deliver(Bytes({0xaa, 0xbb}))
            .End();
      },
      true);
  LogCapture log;
  EXPECT_FALSE(f.conn.ShakeHands());
  EXPECT_EQ(f.conn.RunCommand("cmd", {}).err.text(),
            "RunCommand: readHeader: read 2 bytes, expected 8");  // reading a body logs nothing
  EXPECT_FALSE(f.conn.Close());
  // The ignored bytes 12 34 appear in the raw header line but not in the decoded one. The cut-off
  // header is padded with zeros and gets no decoded line, since only a whole header is decoded.
  const std::vector<std::string> want = {
      R"(ShakeHands: sending handshake request: "DFHack?\n\x01\x00\x00\x00")",
      R"(ShakeHands: received handshake response: "DFHack!\n\x01\x00\x00\x00")",
      "readHeader: received header [fd ff 12 34 39 00 00 00]",
      "readHeader: unmarshaled header: &{id:-3 size:57}",
      "readHeader: received header [aa bb 00 00 00 00 00 00]",
      "Close: sending quit request",
  };
  EXPECT_EQ(log.Lines(), want);
}

TEST(DebugLinesTest, FailuresStillLog) {
  const tolvane::Error broken = tolvane::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  {
    Fixture f([](ScriptedStream& s) { s.End(); }, true);
    LogCapture log;
    EXPECT_TRUE(f.conn.ShakeHands());
    // The response line is written even though nothing came, with the 12 zeros that the comparison
    // used.
    const std::vector<std::string> want = {
        R"(ShakeHands: sending handshake request: "DFHack?\n\x01\x00\x00\x00")",
        R"(ShakeHands: received handshake response: "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00")",
    };
    EXPECT_EQ(log.Lines(), want);
  }
  {
    // The request line comes before the request; a failed write reads no answer.
    Fixture f([&](ScriptedStream& s) { s.FailWrite(0, broken); }, true);
    LogCapture log;
    EXPECT_TRUE(f.conn.ShakeHands());
    const std::vector<std::string> want = {
        R"(ShakeHands: sending handshake request: "DFHack?\n\x01\x00\x00\x00")"};
    EXPECT_EQ(log.Lines(), want);
  }
  {
    Fixture f([&](ScriptedStream& s) { s.FailWrite(0, broken); }, true);
    LogCapture log;
    EXPECT_EQ(f.conn.Close(), broken);
    // The line is logged ahead of the write, so it is there although the write failed.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Close: sending quit request"});
  }
  {
    // A header that never came shows as zeros.
    Fixture f([](ScriptedStream& s) { s.End(); }, true);
    LogCapture log;
    EXPECT_EQ(f.conn.RunCommand("cmd", {}).err.text(), "RunCommand: readHeader: EOF");
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"readHeader: received header [00 00 00 00 00 00 00 00]"});
  }
  {
    Fixture f([](ScriptedStream& s) { s.Deliver(std::string(handshakeResponse)); }, false);
    LogCapture log;
    EXPECT_FALSE(f.conn.ShakeHands());
    EXPECT_FALSE(f.conn.Close());
    EXPECT_EQ(log.Raw(), "") << "debug off";
  }
}

// Dial's second argument is the options or the debug switch, nothing else:
// a port given apart does not become the switch.
template <typename T>
concept DialTakes = requires(T second) {
  // A requires expression only asks whether the call would compile. It is never run, so nothing is
  // dialled.
  Dial("127.0.0.1:5000", second);
};
static_assert(DialTakes<bool> && DialTakes<DialOptions> && DialTakes<const DialOptions&>);
// Numbers and pointers convert to bool implicitly, so with a plain bool parameter a call such as
// Dial(host, 5000) would compile and just turn debug on. These types have to be refused at compile
// time.
static_assert(!DialTakes<int> && !DialTakes<unsigned short> && !DialTakes<const char*> &&
              !DialTakes<double> && !DialTakes<CancelSource>);

}  // namespace
}  // namespace tolvane
