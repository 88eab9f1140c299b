// The fixed errors at their first use, with no memory at all: nothing makes
// them while the program loads, so the first call may come when every
// allocation fails. None of them may throw then, and what needs no memory
// (EndOfStream, the plain "out of memory") is the one value it always is.
// A program of its own, with this one test, so that nothing has made any of
// them before it runs.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/client/failing_new.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace tolvane {
namespace {

using testing_support::FailingNew;
using testing_support::ScriptedStream;

struct Dropped final : TextSink {
  Error Text(std::string_view, std::optional<dfproto::CoreTextFragment_Color>) override {
    return {};
  }
};

// What one error was, read once memory is back.
struct Seen {
  Error err;
  Error::Kind kind = Error::Kind::kOther;
  bool same_text_object = false;  // text() of two copies is one string
};

Seen Look(const Error& err) {
  const Error copy = err;
  return {copy, copy.kind(), &copy.text() == &err.text()};
}

TEST(FirstUseTest, FixedErrorsWithoutAnyMemory) {
  auto stream = std::make_shared<ScriptedStream>();
  const Conn conn(stream, false);
  const std::vector<std::string> args = {"x"};
  Dropped sink;

  Seen eof, eof_again, closed, run, close, dial;
  {
    const FailingNew none(0);  // every request fails, from here to the block's end
    eof = Look(EndOfStream());
    eof_again = Look(EndOfStream());
    closed = Look(ClosedError());
    run = Look(conn.RunCommand("echo", args, sink));
    close = Look(conn.Close());
    dial = Look(Dial("127.0.0.1:1", false).err);
  }

  EXPECT_EQ(eof.err.text(), "EOF");
  EXPECT_EQ(eof.err, eof_again.err);
  EXPECT_EQ(eof.err, EndOfStream());
  EXPECT_TRUE(eof.same_text_object);

  // A call that could not make its own errors, nor "NAME: out of memory",
  // returns the plain one, which is one value wherever it comes from.
  for (const Seen* s : {&run, &close, &dial}) {
    EXPECT_EQ(s->err.text(), "out of memory");
    EXPECT_EQ(s->kind, Error::Kind::kOutOfMemory);
    EXPECT_TRUE(IsOutOfMemory(s->err));
  }
  EXPECT_EQ(run.err, close.err);
  EXPECT_EQ(run.err, dial.err);

  // ClosedError() could not be made: until it is, it is an "out of memory"
  // of its own, which no call has returned.
  EXPECT_EQ(closed.err.text(), "out of memory");
  EXPECT_TRUE(IsOutOfMemory(closed.err));
  EXPECT_NE(closed.err, run.err);

  // With memory back, the real one is made, once; the connection, closed
  // above, answers with it.
  const Error& made = ClosedError();
  EXPECT_EQ(made.text(), "connection is closed");
  EXPECT_EQ(made, ClosedError());
  EXPECT_NE(made, closed.err);
  EXPECT_EQ(conn.Close(), made);
  EXPECT_EQ(conn.RunCommand("echo", args, sink), made);
}

}  // namespace
}  // namespace tolvane
