// Conn over a scripted stream: completed reads and writes, the handshake,
// Close and use after Close, and the debug lines byte for byte.
#include "tolvane/conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/conn_test_access.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_stream.h"

namespace tolvane {
namespace {

using testing_support::Bytes;
using testing_support::LogCapture;
using testing_support::ScriptedStream;
using Access = ConnTestAccess;
using Script = std::function<void(ScriptedStream&)>;

const tolvane::base::Error& Reset() {
  static const tolvane::base::Error err =
      tolvane::base::Error::New("read tcp 127.0.0.1:5000: connection reset by peer");
  return err;
}

// The outcome a case expects: no error, one particular error value, or a text.
struct Want {
  Want() = default;                                     // no error
  Want(tolvane::base::Error e) : same(std::move(e)) {}  // this very value
  Want(const char* t) : text(t) {}                      // a new error with this text
  Want(std::string t) : text(std::move(t)) {}
  tolvane::base::Error same;
  std::string text;
};

void ExpectError(const tolvane::base::Error& got, const Want& want, const std::string& name) {
  if (want.same) {
    EXPECT_EQ(got, want.same) << name << ": got \"" << got.text() << "\"";
  } else if (!want.text.empty()) {
    EXPECT_EQ(got.text(), want.text) << name;
    EXPECT_NE(got, tolvane::base::EndOfStream()) << name;
  } else {
    EXPECT_FALSE(got) << name << ": " << got.text();
  }
}

struct Fixture {
  std::shared_ptr<ScriptedStream> stream = std::make_shared<ScriptedStream>();
  Conn conn{stream, false};
  explicit Fixture(const Script& script = {}, bool debug = false) : conn(stream, debug) {
    if (script) script(*stream);
  }
};

TEST(ConnReadTest, Outcomes) {
  struct Case {
    std::string name;
    Script script;
    int64_t n;
    std::string want_bytes;
    Want want;
    size_t want_reads;
  } cases[] = {
      {"completed across pieces",
       [](ScriptedStream& s) { s.Deliver("ab").Deliver("cde").Deliver("f"); },
       6,
       "abcdef",
       {},
       3},
      {"bytes beside end of stream complete it",
       [](ScriptedStream& s) { s.DeliverThenFail("abcd", tolvane::base::EndOfStream()); },
       4,
       "abcd",
       {},
       1},
      {"end before the first byte", [](ScriptedStream& s) { s.End(); }, 4, "",
       tolvane::base::EndOfStream(), 1},
      {"end after some bytes", [](ScriptedStream& s) { s.Deliver("ab").Deliver("c").End(); }, 8,
       "abc", "read 3 bytes, expected 8", 3},
      {"reset after some bytes", [](ScriptedStream& s) { s.Deliver("ab").Fail(Reset()); }, 8, "ab",
       Reset(), 2},
      {"bytes beside a reset", [](ScriptedStream& s) { s.DeliverThenFail("ab", Reset()); }, 8, "ab",
       Reset(), 1},
      {"zero bytes leave the stream alone", [](ScriptedStream& s) { s.End(); }, 0, "", {}, 0},
      {"negative count leaves the stream alone", [](ScriptedStream& s) { s.Deliver("ab"); }, -1, "",
       "read: invalid count -1", 0},
      {"most negative count", {}, -2147483648LL, "", "read: invalid count -2147483648", 0},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    auto [bytes, err] = Access::Read(f.conn, c.n);
    EXPECT_EQ(bytes, c.want_bytes) << c.name;
    ExpectError(err, c.want, c.name);
    EXPECT_EQ(f.stream->read_calls(), c.want_reads) << c.name;
  }
}

TEST(ConnReadTest, LeavesLaterBytesForTheNextRead) {
  Fixture f([](ScriptedStream& s) { s.Deliver("abcdefgh"); });
  EXPECT_EQ(Access::Read(f.conn, 3).value, "abc");
  auto [rest, err] = Access::Read(f.conn, 5);
  EXPECT_EQ(rest, "defgh");
  EXPECT_FALSE(err);
}

TEST(ConnReadTest, LargeBodyArrivesWhole) {
  // Crosses the first allocation step and several growths.
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  Fixture f([&](ScriptedStream& s) {
    for (size_t at = 0; at < body.size(); at += 70001) s.Deliver(body.substr(at, 70001));
  });
  auto [bytes, err] = Access::Read(f.conn, static_cast<int64_t>(body.size()));
  EXPECT_FALSE(err);
  EXPECT_TRUE(bytes == body);
}

TEST(ConnReadTest, HugeCountCostsOnlyWhatArrives) {
  // A peer that announces 2 GiB and sends a little must not make us allocate 2 GiB.
  const int64_t huge = 2147483647;
  {
    Fixture f([](ScriptedStream& s) { s.Deliver("xyz"); });
    auto [bytes, err] = Access::Read(f.conn, huge);
    EXPECT_EQ(bytes, "xyz");
    EXPECT_EQ(err.text(), "read 3 bytes, expected 2147483647");
    EXPECT_LE(bytes.capacity(), 64u * 1024);
  }
  {
    const std::string mib(1 << 20, 'm');
    Fixture f([&](ScriptedStream& s) { s.Deliver(mib); });
    auto [bytes, err] = Access::Read(f.conn, huge);
    EXPECT_EQ(bytes.size(), mib.size());
    EXPECT_EQ(err.text(), "read 1048576 bytes, expected 2147483647");
    EXPECT_LE(bytes.capacity(), 2u * mib.size()) << "growth is bounded by what arrived";
  }
}

TEST(ConnWriteTest, Outcomes) {
  const tolvane::base::Error broken =
      tolvane::base::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  struct Case {
    std::string name;
    Script script;
    std::vector<std::string> want_writes;
    Want want;
  } cases[] = {
      {"one call", {}, {"0123456789"}, {}},
      {"partial writes are continued",
       [](ScriptedStream& s) { s.WriteLimit(4); },
       {"0123", "4567", "89"},
       {}},
      {"error is handed on",
       [&](ScriptedStream& s) { s.ShortWrite(0, 3).FailWrite(1, broken); },
       {"012", ""},
       broken},
      {"a stream that takes nothing",
       [](ScriptedStream& s) { s.ShortWrite(0, 6).ShortWrite(1, 0); },
       {"012345", ""},
       "wrote 6 bytes, expected 10"},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    ExpectError(Access::Write(f.conn, "0123456789"), c.want, c.name);
    EXPECT_EQ(f.stream->writes(), c.want_writes) << c.name;
  }
}

TEST(ConnReadHeaderTest, Outcomes) {
  struct Case {
    std::string name;
    Script script;
    std::optional<header> want_header;
    std::string want_err;
  } cases[] = {
      {"in two pieces, reserved bytes ignored",
       [](ScriptedStream& s) {
         s.Deliver(Bytes({0xfd, 0xff, 0x12})).Deliver(Bytes({0x34, 0x39, 0, 0, 0}));
       },
       header{idReplyText, 57}, ""},
      {"end of stream", [](ScriptedStream& s) { s.End(); }, std::nullopt, "readHeader: EOF"},
      {"short", [](ScriptedStream& s) { s.Deliver("abc"); }, std::nullopt,
       "readHeader: read 3 bytes, expected 8"},
      {"reset", [](ScriptedStream& s) { s.Fail(Reset()); }, std::nullopt,
       "readHeader: " + Reset().text()},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    auto [h, err] = Access::ReadHeader(f.conn);
    EXPECT_EQ(h, c.want_header) << c.name;
    EXPECT_EQ(err.text(), c.want_err) << c.name;
    EXPECT_NE(err, tolvane::base::EndOfStream())
        << c.name << ": wrapped, not the stream's own value";
  }
}

TEST(ShakeHandsTest, Outcomes) {
  const std::string ok(handshakeResponse);
  const std::string wrong = "ShakeHands: received wrong hand shake response: ";
  const tolvane::base::Error broken =
      tolvane::base::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  struct Case {
    std::string name;
    Script script;
    std::string want_err;
    size_t want_reads;
    size_t want_unread;
  } cases[] = {
      {"right answer", [&](ScriptedStream& s) { s.Deliver(ok); }, "", 1, 0},
      {"answer in two pieces",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 8)).Deliver(ok.substr(8)); }, "", 2, 0},
      {"answer byte by byte",
       [&](ScriptedStream& s) {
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
      {"answer cut after 9 bytes, the rest zeros anyway",
       [&](ScriptedStream& s) { s.Deliver(ok.substr(0, 9)).End(); },
       wrong + R"("DFHack!\n\x01\x00\x00\x00")", 2, 0},
      {"reset while answering", [](ScriptedStream& s) { s.Deliver("DFHack!\n").Fail(Reset()); },
       wrong + R"("DFHack!\n\x00\x00\x00\x00")", 2, 0},
      {"request cannot be written", [&](ScriptedStream& s) { s.FailWrite(0, broken).Deliver(ok); },
       "ShakeHands: " + broken.text(), 0, 12},
      {"request written short",
       [&](ScriptedStream& s) { s.ShortWrite(0, 5).ShortWrite(1, 0).Deliver(ok); },
       "ShakeHands: wrote 5 bytes, expected 12", 0, 12},
  };
  for (const Case& c : cases) {
    Fixture f(c.script);
    EXPECT_EQ(f.conn.ShakeHands().text(), c.want_err) << c.name;
    EXPECT_EQ(f.stream->read_calls(), c.want_reads) << c.name;
    EXPECT_EQ(f.stream->unread(), c.want_unread) << c.name;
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
  ASSERT_FALSE(f.conn.ShakeHands());
  auto [h, err] = Access::ReadHeader(f.conn);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(h, (header{idReplyResult, 0}));
}

TEST(CloseTest, Outcomes) {
  const tolvane::base::Error write_err =
      tolvane::base::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  const tolvane::base::Error close_err =
      tolvane::base::Error::New("close tcp 127.0.0.1:5000: input/output error");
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
  Fixture f([](ScriptedStream& s) { s.Deliver(std::string(handshakeResponse) + "more bytes"); },
            true);
  const Conn copy = f.conn;
  LogCapture log;
  ASSERT_FALSE(f.conn.Close());
  const std::vector<std::string> only_close = {"Close: sending quit request"};
  ASSERT_EQ(log.Lines(), only_close);

  const std::string closed = "connection is closed";
  for (const Conn* c : {static_cast<const Conn*>(&f.conn), &copy}) {
    EXPECT_EQ(c->Close().text(), closed);
    EXPECT_EQ(c->ShakeHands().text(), closed);
    EXPECT_EQ(Access::Write(*c, "x").text(), closed);
    EXPECT_EQ(Access::Read(*c, 0).err.text(), closed);
    EXPECT_EQ(Access::Read(*c, 4).err.text(), closed);
    EXPECT_EQ(Access::ReadHeader(*c).err.text(), closed);
  }
  EXPECT_EQ(f.stream->calls_after_close(), 0u);
  EXPECT_EQ(f.stream->close_calls(), 1);
  EXPECT_EQ(log.Lines(), only_close) << "no debug line after Close";
}

TEST(DebugLinesTest, ByteForByte) {
  Fixture f(
      [](ScriptedStream& s) {
        s.Deliver(std::string(handshakeResponse))
            .Deliver(Bytes({0xfd, 0xff, 0x12, 0x34, 0x39, 0, 0, 0}))
            .Deliver(Bytes({0xaa, 0xbb}))
            .End();
      },
      true);
  LogCapture log;
  EXPECT_FALSE(f.conn.ShakeHands());
  EXPECT_FALSE(Access::ReadHeader(f.conn).err);
  EXPECT_EQ(Access::ReadHeader(f.conn).err.text(), "readHeader: read 2 bytes, expected 8");
  EXPECT_EQ(Access::ReadHeader(f.conn).err.text(), "readHeader: EOF");
  EXPECT_FALSE(Access::Read(f.conn, 0).err);  // read itself logs nothing
  EXPECT_FALSE(f.conn.Close());
  const std::vector<std::string> want = {
      R"(ShakeHands: sending handshake request: "DFHack?\n\x01\x00\x00\x00")",
      R"(ShakeHands: received handshake response: "DFHack!\n\x01\x00\x00\x00")",
      "readHeader: received header [fd ff 12 34 39 00 00 00]",
      "readHeader: unmarshaled header: &{id:-3 size:57}",
      "readHeader: received header [aa bb 00 00 00 00 00 00]",
      "readHeader: received header [00 00 00 00 00 00 00 00]",
      "Close: sending quit request",
  };
  EXPECT_EQ(log.Lines(), want);
}

TEST(DebugLinesTest, FailuresStillLog) {
  const tolvane::base::Error broken =
      tolvane::base::Error::New("write tcp 127.0.0.1:5000: broken pipe");
  {
    Fixture f([](ScriptedStream& s) { s.End(); }, true);
    LogCapture log;
    EXPECT_TRUE(f.conn.ShakeHands());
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
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Close: sending quit request"});
  }
  {
    Fixture f([](ScriptedStream& s) { s.Deliver(std::string(handshakeResponse)); }, false);
    LogCapture log;
    EXPECT_FALSE(f.conn.ShakeHands());
    EXPECT_FALSE(f.conn.Close());
    EXPECT_EQ(log.Raw(), "") << "debug off";
  }
}

}  // namespace
}  // namespace tolvane
