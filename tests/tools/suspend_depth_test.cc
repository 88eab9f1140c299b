// The suspend depth at its ends, in-process: a connection's state can start
// at any depth here, which no client could reach over the wire in a test's
// time. CoreSuspend stops at INT32_MAX with a refusal, leaving the depth as
// it was; CoreResume stops at 0. The replies are compared as bytes, written
// out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "tests/support/frames.h"
#include "tests/tools/replies_sent.h"
#include "tools/standin/methods.h"
#include "tools/standin/replies.h"

namespace standin {
namespace {

using testing_support::Field;
using testing_support::Header;
using testing_support::Varint;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Calls the method `name` of the core with an empty input on `conn`, and
// gives what it sent, read back from a socket pair.
std::string CallCore(std::string_view name, ConnectionState& conn) {
  const Method* method = nullptr;
  for (const Method& m : Methods()) {
    if (m.plugin.empty() && m.name == name) method = &m;
  }
  EXPECT_NE(method, nullptr) << name;
  if (method == nullptr) return "";
  return RepliesSent([&](ReplyWriter& out) { return method->call("", conn, out); });
}

// The result reply carrying IntMessage{value}.
std::string IntResult(int32_t value) {
  const std::string body = "\x08" + Varint(static_cast<uint64_t>(static_cast<int64_t>(value)));
  return Header(-1, static_cast<int32_t>(body.size())) + body;
}

// A text reply of one uncoloured fragment, then the failure reply CR_FAILURE.
std::string Refusal(std::string_view text) {
  const std::string body = Field(0x0a, Field(0x0a, text));
  return Header(-3, static_cast<int32_t>(body.size())) + body + Header(-2, 1);
}

TEST(SuspendDepthTest, StopsAtInt32MaxAndAtZero) {
  struct Step {
    const char* method;
    std::string want;
    int32_t depth_after;
  } steps[] = {
      {"CoreSuspend", IntResult(kMax), kMax},
      {"CoreSuspend", Refusal("the game is suspended too deeply\n"), kMax},
      {"CoreSuspend", Refusal("the game is suspended too deeply\n"), kMax},
      {"CoreResume", IntResult(kMax - 1), kMax - 1},
      {"CoreSuspend", IntResult(kMax), kMax},
  };
  ConnectionState conn = NewConnection();
  conn.suspend_depth = kMax - 1;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n) + ", " + s.method);
    EXPECT_EQ(CallCore(s.method, conn), s.want);
    EXPECT_EQ(conn.suspend_depth, s.depth_after);
  }

  // The other end, from a depth of 1.
  conn.suspend_depth = 1;
  EXPECT_EQ(CallCore("CoreResume", conn), IntResult(0));
  EXPECT_EQ(CallCore("CoreResume", conn), Refusal("the game is not suspended\n"));
  EXPECT_EQ(conn.suspend_depth, 0);
}

}  // namespace
}  // namespace standin
