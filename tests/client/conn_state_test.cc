// What a connection that stays open promises across calls: calls made from
// inside a sink, the rule that a connection out of step stays so, Cancel, and
// the error classes a program acts on. Over scripted streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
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

using testing_support::Header;
using testing_support::kResult;
using testing_support::RecordingSink;
using testing_support::ScriptedStream;
using testing_support::TextReply;
using MaybeColor = std::optional<Color>;

// A scripted stream that counts Interrupt.
struct CountingStream : ScriptedStream {
  int interrupts = 0;
  void Interrupt() noexcept override { ++interrupts; }
};

// The connection under test lives in `holder`, so that a sink may drop it.
struct Fixture {
  std::shared_ptr<CountingStream> stream = std::make_shared<CountingStream>();
  std::optional<Conn> holder{Conn(stream, false)};
  Conn& conn() { return *holder; }
};

// What a sink does on the first fragment (kCloseInFlush: at the first Flush
// after a fragment). A nested call is made once, and the sink then goes on
// taking text as if nothing had happened.
enum class Act {
  kStop,
  kClose,
  kCloseAndStop,
  kCloseInFlush,
  kCloseAndDrop,
  kNestedRun,
  kNestedShake,
  kCancel,
  kThrow,          // a std::runtime_error
  kThrowBadAlloc,  // std::bad_alloc
  kThrowOther,     // something that is not a std::exception
  kCloseAndThrow,  // Close, then a std::runtime_error
  kThrowInFlush,   // a std::runtime_error from the first Flush after a fragment
};

struct ActingSink : TextSink {
  Fixture* f = nullptr;
  Act act = Act::kStop;
  int texts = 0;
  bool acted = false;       // it acted, and is to hear nothing more
  int calls_after_act = 0;  // calls it heard all the same
  Error stop = Error::New("sink stopped");
  Error nested;

  std::string seen_after_close;  // the text is valid for the whole call, Close or not

  Error Text(std::string_view text, MaybeColor) override {
    ++texts;
    if (acted) {
      ++calls_after_act;
      return {};
    }
    if (texts > 1 || act == Act::kCloseInFlush || act == Act::kThrowInFlush) return {};
    switch (act) {
      case Act::kNestedRun:
        nested = f->conn().RunCommand("inner", {}).err;
        return {};
      case Act::kNestedShake:
        nested = f->conn().ShakeHands();
        return {};
      default:
        break;
    }
    acted = true;
    switch (act) {
      case Act::kStop:
        return stop;
      case Act::kClose:
        (void)f->conn().Close();
        seen_after_close = std::string(text);
        return {};
      case Act::kCloseAndStop:
        (void)f->conn().Close();
        seen_after_close = std::string(text);
        return stop;
      case Act::kCloseAndDrop:
        (void)f->conn().Close();
        f->holder.reset();  // the last copy: the call under way must not need it
        seen_after_close = std::string(text);
        return {};
      case Act::kThrow:
        throw std::runtime_error("boom");
      case Act::kThrowBadAlloc:
        throw std::bad_alloc();
      case Act::kThrowOther:
        throw 42;
      case Act::kCloseAndThrow:
        (void)f->conn().Close();
        seen_after_close = std::string(text);
        throw std::runtime_error("closed, then boom");
      default:  // kCancel
        f->conn().Cancel();
        return {};
    }
  }
  Error Flush() override {
    if (acted) {
      ++calls_after_act;
    } else if (act == Act::kCloseInFlush && texts > 0) {
      acted = true;
      (void)f->conn().Close();
    } else if (act == Act::kThrowInFlush && texts > 0) {
      acted = true;
      throw std::runtime_error("flush boom");
    }
    return {};
  }
};

TEST(SinkCallsTest, WhatTheCallUnderWayDoes) {
  const std::string big(1536 << 10, 'x');  // past 1 MiB: the reader maps its buffer
  struct Layout {
    const char* name;
    std::vector<std::string> pieces;  // first reply's fragments are handed out first
    std::string all_text;
  } layouts[] = {
      // The second reply comes with the first, so it is held in the reader.
      {"held replies", {TextReply({"a", "b"}) + TextReply({"c"}), kResult}, "abc"},
      {"body past 1 MiB", {TextReply({big, big}), TextReply({"c"}), kResult}, big + big + "c"},
  };
  const std::string closed = std::string(ClosedError().text());
  const std::string nested_run = "RunCommand: called from inside a sink of this connection";
  const std::string nested_shake = "ShakeHands: called from inside a sink of this connection";
  struct Case {
    const char* name;
    Act act;
    std::string want_err;  // "sink stopped" is the sink's own value
    bool want_usable;
    bool want_closed;
  } cases[] = {
      {"stop", Act::kStop, "sink stopped", false, false},
      {"close in Text", Act::kClose, closed, false, true},
      {"close in Text and stop", Act::kCloseAndStop, "sink stopped", false, true},
      {"close in Flush", Act::kCloseInFlush, closed, false, true},
      {"close and drop the last copy", Act::kCloseAndDrop, closed, false, true},
      {"nested RunCommand", Act::kNestedRun, "", true, false},
      {"nested ShakeHands", Act::kNestedShake, "", true, false},
      {"cancel", Act::kCancel, "RunCommand: cancelled", false, false},
      {"throw", Act::kThrow, "RunCommand: sink threw: boom", false, false},
      {"throw bad_alloc", Act::kThrowBadAlloc, "RunCommand: out of memory", false, false},
      {"throw a non-exception", Act::kThrowOther, "RunCommand: sink threw: unknown", false, false},
      {"close and throw", Act::kCloseAndThrow, "RunCommand: sink threw: closed, then boom", false,
       true},
      {"throw in Flush", Act::kThrowInFlush, "RunCommand: sink threw: flush boom", false, false},
  };
  for (const Layout& l : layouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ", " + c.name);
      Fixture f;
      for (const std::string& p : l.pieces) f.stream->Deliver(p);
      ActingSink sink;
      sink.f = &f;
      sink.act = c.act;
      const Conn conn = f.conn();  // to look at it after the sink may have dropped f's copy
      const Error err = f.conn().RunCommand("cmd", {}, sink);
      if (c.act == Act::kStop || c.act == Act::kCloseAndStop) {
        EXPECT_EQ(err, sink.stop);
      } else if (c.want_closed && c.act != Act::kCloseAndThrow) {
        EXPECT_EQ(err, ClosedError());
      } else {
        EXPECT_EQ(err.text(), c.want_err);
      }
      EXPECT_EQ(sink.calls_after_act, 0) << "the sink hears nothing after it acted";
      if (c.act >= Act::kThrow && c.act != Act::kThrowBadAlloc) {
        EXPECT_FALSE(IsOutOfMemory(err) || ServerErrorCode(err));
      }
      if (c.act == Act::kThrowBadAlloc) {
        EXPECT_TRUE(IsOutOfMemory(err));
      }
      if (c.want_closed && c.act != Act::kCloseInFlush) {
        EXPECT_EQ(sink.seen_after_close, l.pieces.size() == 2 ? "a" : big);
      }
      EXPECT_EQ(conn.Usable(), c.want_usable);
      EXPECT_EQ(f.stream->closed(), c.want_closed);
      EXPECT_EQ(f.stream->calls_after_close(), 0u);
      if (c.act == Act::kNestedRun) {
        EXPECT_EQ(sink.nested.text(), nested_run);
      }
      if (c.act == Act::kNestedShake) {
        EXPECT_EQ(sink.nested.text(), nested_shake);
      }
      if (c.want_usable) {
        EXPECT_EQ(f.stream->writes().size(), 2u) << "the nested call wrote nothing";
        EXPECT_EQ(sink.texts, 3) << "the outer call went on";
      }
      if (c.want_closed) {
        EXPECT_EQ(f.stream->close_calls(), 1);
        EXPECT_EQ(f.stream.use_count(), 1) << "the stream is released once the call ends";
        EXPECT_EQ(conn.RunCommand("again", {}).err, ClosedError());
      } else if (!c.want_usable) {
        ASSERT_FALSE(conn.Close());
        EXPECT_EQ(f.stream->written().substr(f.stream->written().size() - 8),
                  Header(idRequestQuit, 0))
            << "the quit header still goes out";
      }
    }
  }
}

// The first call's outcome, and what the next ShakeHands and RunCommand meet.
TEST(OutOfStepTest, FailuresOtherThanTheVerdictStay) {
  const std::string unusable = "connection unusable after: ";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want_first;
    bool want_usable;
  } cases[] = {
      {"success", {kResult}, "", true},
      {"success by code 0", {Header(idReplyFail, 0)}, "", true},
      {"listed verdict", {Header(idReplyFail, 3)}, "target object not found", true},
      {"unlisted verdict",
       {Header(idReplyFail, 9)},
       "rpc call failed with unknown result code 9",
       true},
      {"unexpected kind of reply", {Header(5, 0)}, "failure", false},
      {"peer closed", {""}, "RunCommand: readHeader: EOF", false},
      {"reply that fails to decode",
       {Header(idReplyText, 2) + "\x0a\x05"},
       "RunCommand: unexpected EOF",
       false},
      {"invalid size", {Header(idReplyText, -1)}, "RunCommand: invalid reply size -1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::string& p : c.pieces) {
      if (p.empty()) f.stream->End();  // "": the peer closes
      f.stream->Deliver(p);
    }
    f.stream->Deliver(kResult);  // what a second call would read, if it read
    const Error first = f.conn().RunCommand("cmd", {}).err;
    EXPECT_EQ(first.text(), c.want_first);
    EXPECT_EQ(f.conn().Usable(), c.want_usable);
    const size_t writes = f.stream->writes().size();
    const Error run = f.conn().RunCommand("next", {}).err;
    const Error shake = f.conn().ShakeHands();
    if (c.want_usable) {
      EXPECT_FALSE(run) << run.text();
      continue;
    }
    EXPECT_EQ(run.text(), unusable + c.want_first);
    EXPECT_EQ(shake, run) << "one error, made once";
    EXPECT_EQ(f.conn().RunCommand("more", {}).err, run);
    EXPECT_EQ(f.stream->writes().size(), writes) << "nothing written";
    EXPECT_FALSE(IsTimeout(run) || IsCancelled(run) || ServerErrorCode(run));
    ASSERT_FALSE(f.conn().Close());
    EXPECT_EQ(f.stream->written().substr(f.stream->written().size() - 8), Header(idRequestQuit, 0))
        << "Close still says goodbye";
  }
}

TEST(OutOfStepTest, AFailedHandshakeStays) {
  Fixture f;
  f.stream->Deliver("HTTP/1.1 400 Bad Request\r\n");
  const Error first = f.conn().ShakeHands();
  ASSERT_TRUE(first);
  EXPECT_FALSE(f.conn().Usable());
  EXPECT_EQ(f.conn().RunCommand("cmd", {}).err.text(),
            "connection unusable after: " + std::string(first.text()));
}

TEST(CancelTest, HeldRepliesAndLaterCalls) {
  {
    // Cancelled before any call: the next one is.
    Fixture f;
    f.stream->Deliver(std::string(handshakeResponse) + kResult);
    f.conn().Cancel();
    EXPECT_EQ(f.stream->interrupts, 1);
    EXPECT_FALSE(f.conn().Usable());
    const Error err = f.conn().ShakeHands();
    EXPECT_EQ(err.text(), "ShakeHands: cancelled");
    EXPECT_TRUE(IsCancelled(err));
    EXPECT_TRUE(f.stream->writes().empty());
    EXPECT_EQ(f.conn().RunCommand("cmd", {}).err.text(),
              "connection unusable after: ShakeHands: cancelled");
  }
  {
    // Cancel and Close: after Close, Cancel never reaches the stream.
    Fixture f;
    ASSERT_FALSE(f.conn().Close());
    errno = EDOM;
    f.conn().Cancel();
    EXPECT_EQ(errno, EDOM) << "Cancel keeps errno";
    EXPECT_EQ(f.stream->interrupts, 0);
    EXPECT_EQ(f.conn().RunCommand("cmd", {}).err, ClosedError());
  }
}

// A stream whose chosen read calls Cancel on the connection before it
// returns what it read, as a signal handler might.
struct CancellingStream : ScriptedStream {
  Conn* conn = nullptr;
  size_t cancel_at_read = 0;  // 1: the first read
  tolvane::IoResult Read(char* buf, size_t len) override {
    tolvane::IoResult r = ScriptedStream::Read(buf, len);
    if (read_calls() == cancel_at_read) conn->Cancel();
    return r;
  }
};

TEST(CancelTest, ACancelDuringAReadWinsOverWhatItRead) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t cancel_at_read;
    std::string want_text;
  } cases[] = {
      // The whole answer came, and the verdict too: cancelled all the same.
      {"the read of the verdict", {TextReply({"a"}), kResult}, 2, "a"},
      // Every reply held at once: none of them is handed out.
      {"the read of every reply", {TextReply({"a"}) + TextReply({"b"}) + kResult}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<CancellingStream>();
    Conn conn(stream, false);
    stream->conn = &conn;
    stream->cancel_at_read = c.cancel_at_read;
    for (const std::string& p : c.pieces) stream->Deliver(p);
    RecordingSink sink;
    const Error err = conn.RunCommand("cmd", {}, sink);
    EXPECT_EQ(err.text(), "RunCommand: cancelled");
    EXPECT_EQ(sink.text(), c.want_text);
    EXPECT_FALSE(conn.Usable());
  }
  // The handshake's answer came whole in the read that the cancel interrupted.
  auto stream = std::make_shared<CancellingStream>();
  Conn conn(stream, false);
  stream->conn = &conn;
  stream->cancel_at_read = 1;
  stream->Deliver(std::string(handshakeResponse));
  EXPECT_EQ(conn.ShakeHands().text(), "ShakeHands: cancelled");
}

// A program's stream that throws: a failure of the call, never the end of
// the process.
struct ThrowingStream : ScriptedStream {
  bool throw_in_read = true;
  tolvane::IoResult Read(char* buf, size_t len) override {
    if (throw_in_read) throw std::runtime_error("transport gone");
    return ScriptedStream::Read(buf, len);
  }
  Error Close() override {
    (void)ScriptedStream::Close();
    throw 7;
  }
};

TEST(StreamThrowsTest, TheCallFailsAndCloseStillCloses) {
  auto stream = std::make_shared<ThrowingStream>();
  Conn conn(stream, false);
  const Error err = conn.RunCommand("cmd", {}).err;
  EXPECT_EQ(err.text(), "RunCommand: stream threw: transport gone");
  EXPECT_FALSE(conn.Usable());
  EXPECT_EQ(conn.Close().text(), "Close: stream threw: unknown");
  EXPECT_TRUE(stream->closed());
  EXPECT_EQ(conn.Close(), ClosedError());
}

TEST(ConnValueTest, AConnMovedFromIsOneMoreCopy) {
  auto stream = std::make_shared<ScriptedStream>();
  stream->Deliver(kResult);
  Conn a(stream, false);
  Conn b = std::move(a);
  EXPECT_TRUE(a.Usable()) << "not a connection that is not there";
  EXPECT_FALSE(b.RunCommand("cmd", {}).err);
  Conn c(std::make_shared<ScriptedStream>(), false);
  c = std::move(b);
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(b.Close(), ClosedError()) << "every copy shares the one connection";
  EXPECT_EQ(c.RunCommand("cmd", {}).err, ClosedError());
}

TEST(ErrorClassesTest, WhatAProgramCanAsk) {
  using Code = ResultCode;
  for (int32_t code = CR_LINK_FAILURE; code <= CR_NOT_FOUND; ++code) {
    const Error err = ServerError(code);
    if (!err) continue;
    EXPECT_EQ(ServerErrorCode(err), std::optional<Code>(static_cast<Code>(code))) << err.text();
    EXPECT_FALSE(IsTimeout(err) || IsCancelled(err) || IsOutOfMemory(err));
  }
  Fixture f;
  f.stream->Deliver(Header(idReplyFail, 42));
  const Error unknown = f.conn().RunCommand("cmd", {}).err;
  EXPECT_EQ(ServerErrorCode(unknown), std::optional<Code>(static_cast<Code>(42)));
  EXPECT_EQ(ServerErrorCode(Error()), std::nullopt);
  EXPECT_EQ(ServerErrorCode(Error::New("failure")), std::nullopt) << "by kind, not text";
  EXPECT_EQ(ServerErrorCode(Error::Wrap("RunCommand", ServerError(CR_FAILURE))), std::nullopt);

  const Error timeout = Error::New("read tcp x: i/o timeout", Error::Kind::kTimeout);
  const Error wrapped = Error::Wrap("RunCommand", Error::Wrap("readHeader", timeout));
  EXPECT_TRUE(IsTimeout(timeout));
  EXPECT_TRUE(IsTimeout(wrapped));
  EXPECT_EQ(wrapped.text(), "RunCommand: readHeader: read tcp x: i/o timeout");
  EXPECT_FALSE(IsTimeout(Error::New(std::string(wrapped.text())))) << "by kind, not text";
  EXPECT_TRUE(IsOutOfMemory(Error::Wrap(
      "RunCommand", Error::New("out of memory for 9 bytes", Error::Kind::kOutOfMemory))));
  EXPECT_EQ(ClosedError(), ClosedError());
  EXPECT_EQ(ClosedError().text(), "connection is closed");
}

}  // namespace
}  // namespace tolvane
