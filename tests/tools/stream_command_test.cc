// The stand-in server's "stream" command, which the end-to-end benchmark
// times the client against: its prebuilt reply stream must be what "big"
// sends, frame for frame, so that the client gathers exactly BigText.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/scripted_stream.h"
#include "tests/tools/replies_sent.h"
#include "tolvane/conn.h"
#include "tools/standin/commands.h"
#include "tools/standin/replies.h"
#include "tools/standin/stream.h"

namespace standin {
namespace {

// What a command sends through a ReplyWriter, read back from a socket pair.
std::string Sent(tolvane::Error (*run)(const Args&, ReplyWriter&), const Args& args) {
  return RepliesSent([&](ReplyWriter& out) { return run(args, out); });
}

tolvane::Error RunBig(const Args& args, ReplyWriter& out) {
  for (const Command& c : Commands()) {
    if (c.name == "big") return c.run(args, out);
  }
  return tolvane::Error::New("no big");
}

TEST(StreamCommandTest, SendsWhatBigSendsAndTheClientGathersIt) {
  struct Case {
    uint64_t bytes, chunk;
  } cases[] = {{0, 64}, {1, 1}, {100, 64}, {1000, 7}, {200000, 65536}, {100, kMaxChunk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " in " + std::to_string(c.chunk));
    const Args args = {std::to_string(c.bytes), std::to_string(c.chunk)};
    const std::string stream = Sent(RunStream, args);
    EXPECT_TRUE(stream == Sent(RunBig, args));
    EXPECT_TRUE(stream == BuildStream(c.bytes, c.chunk));

    auto s = std::make_shared<testing_support::ScriptedStream>();
    s->Deliver(stream);
    auto [output, err] = tolvane::Conn(s, false).RunCommand("stream", args);
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(output.ToString() == BigText(0, static_cast<size_t>(c.bytes)));
  }
}

TEST(StreamCommandTest, RefusesBadArguments) {
  for (const Args& args : {Args{}, Args{"x"}, Args{"10", "0"}, Args{"10", "1", "2"},
                           Args{"2000000000"}, Args{"10", std::to_string(kMaxChunk + 1)}}) {
    const std::string sent = Sent(RunStream, args);
    // A usage text, then the failure reply CR_WRONG_USAGE.
    ASSERT_GE(sent.size(), 8u);
    EXPECT_EQ(sent.substr(sent.size() - 8), testing_support::Bytes({0xfe, 0xff, 0, 0, 2, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace standin
