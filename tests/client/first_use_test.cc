// The fixed errors at their first use, with no memory at all: each is a
// constant, so the first call may come when every allocation fails. None of
// them may throw then, and each is the one value it always is: a call that
// ran out of memory returns its own "NAME: out of memory".
// A program of its own, with this one test, so that nothing has used any of
// them before it runs.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  Error Text(std::string_view, std::optional<Color>) override { return {}; }
};

// What one error was, read once memory is back.
struct Seen {
  Error err;
  Error::Kind kind = Error::Kind::kOther;
  bool same_text_object = false;  // text() of two copies is one string
};

Seen Look(const Error& err) {
  const Error copy = err;
  return {copy, copy.kind(), copy.text().data() == err.text().data()};
}

TEST(FirstUseTest, FixedErrorsWithoutAnyMemory) {
  auto stream = std::make_shared<ScriptedStream>();
  const Conn conn(stream, false);
  const std::vector<std::string> args = {"x"};
  Dropped sink;

  Seen eof, eof_again, closed, run, run_again, run_third, close, dial;
  {
    const FailingNew none(0);  // every request fails, from here to the block's end
    eof = Look(EndOfStream());
    eof_again = Look(EndOfStream());
    closed = Look(ClosedError());
    run = Look(conn.RunCommand("echo", args, sink));
    run_again = Look(conn.RunCommand("echo", args, sink));
    run_third = Look(conn.RunCommand("echo", args, sink));
    dial = Look(Dial("127.0.0.1:1", false).err);
    close = Look(conn.Close());
  }

  EXPECT_EQ(eof.err.text(), "EOF");
  EXPECT_EQ(eof.err, eof_again.err);
  EXPECT_EQ(eof.err, EndOfStream());
  EXPECT_TRUE(eof.same_text_object);

  // Each call's own "NAME: out of memory", one value wherever it comes from.
  const std::pair<const Seen*, std::string_view> calls[] = {{&run, "RunCommand: out of memory"},
                                                            {&dial, "Dial: out of memory"}};
  for (const auto& [s, want] : calls) {
    EXPECT_EQ(s->err.text(), want);
    EXPECT_EQ(s->kind, Error::Kind::kOutOfMemory);
    EXPECT_TRUE(IsOutOfMemory(s->err));
    EXPECT_TRUE(s->same_text_object);
  }
  EXPECT_NE(run.err, dial.err);
  // The request's header reached the stream, whose record of it found no
  // memory: the peer is in doubt, and the connection out of step, with the
  // one error that needs no memory, every time.
  EXPECT_EQ(run_again.err.text(), "connection unusable after a failure that ran out of memory");
  EXPECT_FALSE(IsOutOfMemory(run_again.err));
  EXPECT_EQ(run_again.err, run_third.err);

  // ClosedError() is the one value also without memory; the connection,
  // closed above, answers with it.
  EXPECT_EQ(closed.err.text(), "connection is closed");
  EXPECT_EQ(closed.err, ClosedError());
  EXPECT_EQ(conn.Close(), ClosedError());
  EXPECT_EQ(conn.RunCommand("echo", args, sink), ClosedError());
}

}  // namespace
}  // namespace tolvane
