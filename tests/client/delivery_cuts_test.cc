// RunCommand over every way of cutting one reply stream into deliveries,
// against the same bytes in one delivery: the replies that the connection's
// reader holds whole are taken in place and the others read on, and either
// way the output, the error and, with debug lines on, the lines must be the
// same.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/framing.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"

namespace tolvane {
namespace {

using testing_support::Header;
using testing_support::ScriptedStream;
using testing_support::TextReply;

struct Outcome {
  std::string output;
  std::string error;
  std::vector<std::string> log;
};

Outcome RunOver(const std::vector<std::string>& pieces, bool debug) {
  auto script = std::make_shared<ScriptedStream>();
  for (const std::string& p : pieces) script->Deliver(p);
  std::unique_ptr<testing_support::LogCapture> log;
  if (debug) log = std::make_unique<testing_support::LogCapture>();
  auto [output, err] = Conn(script, debug).RunCommand("cmd", {});
  return {output.ToString(), std::string(err.text()),
          log ? log->Lines() : std::vector<std::string>()};
}

TEST(DeliveryCutsTest, SameOutcomeForEveryCut) {
  const std::string after = "after";  // never to be read
  const std::string streams[] = {
      TextReply({"a"}) + TextReply({"bc"}) + Header(idReplyText, 0) + TextReply({"def"}) +
          Header(idReplyResult, 0) + after,
      TextReply({"a"}) + Header(idReplyFail, 3) + after,
      TextReply({"a"}) + Header(idReplyResult, 2) + "zz" + TextReply({"b"}) +
          Header(idReplyFail, 0) + after,
      TextReply({"a"}) + Header(idReplyText, 4) + "\x0a\x02\x10\x01" + TextReply({"never"}) + after,
      TextReply({"a"}) + Header(idReplyText, -5) + after,
      TextReply({"a"}) + Header(5, 2) + "zz" + after,
      TextReply({"a"}) + Header(idReplyText, 2147483647) + "abc",
      TextReply({"a"}) + TextReply({"b"}),  // ends inside nothing: readHeader: EOF
  };
  for (const std::string& s : streams) {
    for (size_t cut1 = 0; cut1 <= s.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= s.size(); cut2 += 3) {
        const std::vector<std::string> pieces = {s.substr(0, cut1), s.substr(cut1, cut2 - cut1),
                                                 s.substr(cut2)};
        const Outcome want = RunOver({s}, false);
        const Outcome got = RunOver(pieces, false);
        SCOPED_TRACE("cuts at " + std::to_string(cut1) + " and " + std::to_string(cut2) +
                     " of a stream ending in " + want.error);
        ASSERT_EQ(got.output, want.output);
        ASSERT_EQ(got.error, want.error);
      }
    }
  }
}

TEST(DeliveryCutsTest, DebugLinesAreTheSame) {
  const std::string s = TextReply({"a"}) + TextReply({"b"}) + Header(idReplyResult, 0);
  const Outcome want = RunOver({s}, true);
  const Outcome got = RunOver({s.substr(0, 5), s.substr(5, 9), s.substr(14)}, true);
  EXPECT_EQ(got.log, want.log);
  EXPECT_EQ(got.log.size(), 6u);  // two lines for each of the three headers
  EXPECT_EQ(got.output, "ab");
}

}  // namespace
}  // namespace tolvane
