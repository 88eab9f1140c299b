// The write loop through an output of the test's own: chunks go out in
// order, many per write and the tail in the last, partial and interrupted
// writes are continued, and a refusal or a write that takes nothing ends it
// with the error that OutputBuffer::WriteTo promises.
#include "base/write_all.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "tests/support/scripted_output.h"
#include "tolvane/error.h"

namespace tolvane::base {
namespace {

using testing_support::ScriptedOutput;
using testing_support::WriteStep;

std::vector<std::string> Chunks(size_t count, size_t size) {
  std::vector<std::string> chunks;
  for (size_t i = 0; i < count; ++i) chunks.emplace_back(size, static_cast<char>('a' + i % 26));
  return chunks;
}

TEST(WriteChunksTest, Outcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string tail;
    std::deque<WriteStep> script;
    std::vector<size_t> offered;  // bytes offered by each write
    std::string error;
    int errnum;    // *errno_out afterwards; -1: left as it was
    size_t taken;  // bytes that went out
  } cases[] = {
      {"nothing to write touches nothing", {}, "", {}, {}, "", -1, 0},
      {"more chunks than one write takes, the tail with the last of them",
       Chunks(70, 3),
       "tail!",
       {},
       {64 * 3, 6 * 3 + 5},
       "",
       -1,
       70 * 3 + 5},
      {"partial and interrupted writes are continued",
       {"abc", "defg"},
       "hi",
       {{1}, {0, EINTR}, {2}, {0, EINTR}, {1}, {3}},
       {9, 8, 8, 6, 6, 5, 2},
       "",
       -1,
       9},
      {"a refusal names the target and the system's reason",
       {"abc", "defg"},
       "",
       {{2}, {0, ENOSPC}},
       {7, 5},
       "write out: no space left on device",
       ENOSPC,
       2},
      {"a write that takes nothing is not asked again",
       {"abc", "defg"},
       "hi",
       {{4}, {0}},
       {9, 5},
       "write out: wrote 4 bytes, expected 9",
       -1,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOutput w;
    w.script = c.script;
    int errnum = -1;
    const Error err = WriteChunks(w, "out", c.chunks, c.tail, &errnum);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(errnum, c.errnum);
    // A refusal carries its errno, as *errno_out does; a write that took
    // nothing has none.
    const bool refused = c.errnum > 0;
    EXPECT_EQ(static_cast<int>(err.kind()),
              static_cast<int>(refused ? Error::Kind::kSystem : Error::Kind::kOther));
    EXPECT_EQ(err.code(), refused ? c.errnum : 0);
    EXPECT_EQ(w.offered, c.offered);
    std::string all;
    for (const std::string& chunk : c.chunks) all += chunk;
    all += c.tail;
    EXPECT_EQ(w.taken, all.substr(0, c.taken));
    if (!w.pieces.empty() && !c.tail.empty() && c.error.empty()) {
      // The tail is written from where it lies.
      EXPECT_EQ(w.pieces.back().back(), c.tail.data());
    }
  }
}

TEST(ShortWriteTest, NamesWhatWentOutOfWhatWasExpected) {
  EXPECT_EQ(ShortWrite(0, 8).text(), "wrote 0 bytes, expected 8");
  EXPECT_EQ(ShortWrite(4096, 1 << 20).text(), "wrote 4096 bytes, expected 1048576");
}

}  // namespace
}  // namespace tolvane::base
