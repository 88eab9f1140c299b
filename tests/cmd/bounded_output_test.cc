// BoundedOutput with a small bound and an output of the test's own: what is
// held, when and how text goes out past the bound, batched or fragment by
// fragment, and what a failing, stalling or slow write leaves behind.
#include "cmd/tolvane/bounded_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/write_all.h"
#include "client/framing.h"
#include "dfproto/core_protocol.h"
#include "tests/client/failing_new.h"
#include "tests/support/frames.h"
#include "tests/support/scripted_output.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

using testing_support::Header;
using testing_support::ScriptedOutput;
using testing_support::WriteStep;

constexpr size_t kBound = 16;
constexpr size_t kBatch = BoundedOutput::kBatch;

// `n` bytes that differ from any other call's, so that order shows.
std::string Piece(size_t n) {
  static unsigned seed = 0;
  ++seed;
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + seed * 7) % 26);
  return s;
}

// One step of a test: a text of `n` bytes, a Flush, or Finish.
struct Op {
  enum Kind { kText, kFlush, kFinish } kind;
  size_t n = 0;
};
Op T(size_t n) { return {Op::kText, n}; }
const Op F{Op::kFlush};
const Op E{Op::kFinish};

constexpr size_t kDirect = BoundedOutput::kDirect;

// Texts below the size that goes out at once, `total` bytes in all.
std::vector<Op> SmallTexts(size_t total) {
  std::vector<Op> ops;
  for (; total >= kDirect - 1; total -= kDirect - 1) ops.push_back(T(kDirect - 1));
  if (total > 0) ops.push_back(T(total));
  return ops;
}

template <typename V>
std::vector<V> Join(std::vector<V> a, const std::vector<V>& b, const std::vector<V>& c) {
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  return a;
}

TEST(BoundedOutputTest, WhenTextGoesOut) {
  struct Case {
    const char* name;
    std::vector<Op> ops;
    std::vector<size_t> writes;  // bytes offered by each write, in order
    BoundedOutput::Pace pace = BoundedOutput::kBatched;
  } cases[] = {
      {"nothing at all", {F, E}, {}},
      {"empty texts", {T(0), F, T(0), E}, {}},
      {"held up to the bound, Flush or not, and written once at Finish",
       {T(10), F, T(0), T(6), F, E},
       {16}},
      {"the crossing writes what is held with the fragment", {T(10), T(7), E}, {17}},
      {"a first fragment past the bound", {T(17), E}, {17}},
      {"past the bound small texts wait for Flush",
       {T(10), T(7), T(3), T(4), F, T(5), E},
       {17, 7, 5}},
      {"Flush with nothing pending writes nothing", {T(17), F, F, E, E}, {17}},
      {"a full batch goes out with the text that fills it",
       Join({T(17)}, SmallTexts(kBatch - 1), {T(1), T(2), E}),
       {17, kBatch, 2}},
      {"one byte short of a batch waits",
       Join({T(17)}, SmallTexts(kBatch - 1), {F}),
       {17, kBatch - 1}},
      {"a large text goes out at once, beside what is pending",
       {T(17), T(5), T(kDirect), T(3), T(kDirect - 1), T(2 * kBatch), E},
       {17, kDirect + 5, kDirect + 2 + 2 * kBatch}},
      // Fragment by fragment, the text is held all the same up to the bound,
      // and past it nothing waits for a batch or a Flush.
      {"each fragment: held up to the bound and written once at Finish",
       {T(10), F, T(6), F, E},
       {16},
       BoundedOutput::kEachFragment},
      {"each fragment: past the bound every text goes out as it comes",
       {T(10), T(7), T(3), T(4), F, T(0), T(5), F, F, E},
       {17, 3, 4, 5},
       BoundedOutput::kEachFragment},
      {"each fragment: small and large alike, the batch's size or more",
       Join({T(17), T(1)}, SmallTexts(kBatch), {T(kDirect), T(2 * kBatch), E}),
       Join({17, 1}, std::vector<size_t>(kBatch / (kDirect - 1), kDirect - 1),
            {kBatch % (kDirect - 1), kDirect, 2 * kBatch}),
       BoundedOutput::kEachFragment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOutput w;
    BoundedOutput out(kBound, w, "out", c.pace);
    std::string want;
    const auto color = std::optional(tolvane::Color(4));
    for (const Op& op : c.ops) {
      tolvane::Error err;
      if (op.kind == Op::kText) {
        const std::string text = Piece(op.n);
        want += text;
        // Colors make no difference.
        err = out.Text(text, op.n % 2 == 0 ? std::nullopt : color);
      } else {
        err = op.kind == Op::kFlush ? out.Flush() : out.Finish();
      }
      ASSERT_FALSE(err) << err.text();
    }
    EXPECT_EQ(w.offered, c.writes);
    EXPECT_EQ(out.streaming(), !c.writes.empty() && want.size() > kBound);
    EXPECT_TRUE(w.taken == want) << w.taken.size() << " of " << want.size() << " bytes";
  }
}

TEST(BoundedOutputTest, FragmentsThatGoOutAreWrittenFromWhereTheyLie) {
  ScriptedOutput w;
  BoundedOutput out(kBound, w, "out");
  const std::string held = Piece(10), crossing = Piece(7), small = Piece(5), large = Piece(kBatch);
  ASSERT_FALSE(out.Text(held, std::nullopt));
  ASSERT_FALSE(out.Text(crossing, std::nullopt));
  ASSERT_FALSE(out.Text(small, std::nullopt));
  ASSERT_FALSE(out.Text(large, std::nullopt));
  ASSERT_EQ(w.pieces.size(), 2u);
  // The crossing: the held copy, then the fragment itself.
  ASSERT_EQ(w.pieces[0].size(), 2u);
  EXPECT_EQ(w.pieces[0][1], crossing.data());
  // The small text was copied into the batch; the large one was not.
  ASSERT_EQ(w.pieces[1].size(), 2u);
  EXPECT_NE(w.pieces[1][0], small.data());
  EXPECT_EQ(w.pieces[1][1], large.data());
  EXPECT_TRUE(w.taken == held + crossing + small + large);
}

TEST(BoundedOutputTest, ShortAndInterruptedWritesStillDeliverEverything) {
  ScriptedOutput w;
  w.script = {{1}, {0, EINTR}, {3}, {0, EINTR}, {2}, {1}, {5}, {1}};
  BoundedOutput out(kBound, w, "out");
  const std::string a = Piece(12), b = Piece(9), c = Piece(4);
  ASSERT_FALSE(out.Text(a, std::nullopt));
  ASSERT_FALSE(out.Text(b, std::nullopt));
  ASSERT_FALSE(out.Text(c, std::nullopt));
  ASSERT_FALSE(out.Finish());
  EXPECT_TRUE(w.taken == a + b + c) << w.taken;
}

TEST(BoundedOutputTest, AFailedWriteIsKeptAndNothingMoreIsWritten) {
  struct Case {
    const char* name;
    std::vector<Op> ops;  // the last one meets the failing write
    std::deque<WriteStep> script;
    std::string error;
    int errnum;
    size_t taken;  // bytes that went out before the failure
  } cases[] = {
      {"below the bound, at Finish",
       {T(5), E},
       {{0, ENOSPC}},
       "write out: no space left on device",
       ENOSPC,
       0},
      {"at the crossing, a closed pipe",
       {T(10), T(7)},
       {{0, EPIPE}},
       "write out: broken pipe",
       EPIPE,
       0},
      {"past the bound, at Flush",
       {T(17), T(3), F},
       {{}, {0, EIO}},
       "write out: input/output error",
       EIO,
       17},
      {"past the bound, at a full batch",
       {T(17), T(kBatch)},
       {{}, {4}, {0, ENOSPC}},
       "write out: no space left on device",
       ENOSPC,
       21},
      {"past the bound, at Finish",
       {T(17), T(3), E},
       {{}, {0, EBADF}},
       "write out: bad file descriptor",
       EBADF,
       17},
      // A write that takes nothing and reports nothing must not be asked again.
      {"a write that takes nothing, below the bound",
       {T(5), T(6), E},
       {{4}, {0}},
       "write out: wrote 4 bytes, expected 11",
       0,
       4},
      {"a write that takes nothing, past the bound",
       {T(17), T(3), T(4), F},
       {{}, {2}, {0}},
       "write out: wrote 2 bytes, expected 7",
       0,
       19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOutput w;
    w.script = c.script;
    BoundedOutput out(kBound, w, "out");
    tolvane::Error err;
    for (const Op& op : c.ops) {
      ASSERT_FALSE(err) << "failed early: " << err.text();
      err = op.kind == Op::kText    ? out.Text(Piece(op.n), std::nullopt)
            : op.kind == Op::kFlush ? out.Flush()
                                    : out.Finish();
    }
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(out.write_errno(), c.errnum);
    EXPECT_EQ(w.taken.size(), c.taken);
    // Every later call returns that very error and writes nothing.
    const size_t calls = w.offered.size();
    EXPECT_EQ(out.Text(Piece(kBatch), std::nullopt), err);
    EXPECT_EQ(out.Flush(), err);
    EXPECT_EQ(out.Finish(), err);
    EXPECT_EQ(w.offered.size(), calls);
  }
}

TEST(BoundedOutputTest, NoMemoryToHoldStopsTheTextButWritesWhatIsHeld) {
  ScriptedOutput w;
  BoundedOutput out(1 << 20, w, "out");
  const std::string first = Piece(3);
  ASSERT_FALSE(out.Text(first, std::nullopt));
  tolvane::Error err;
  {
    // The first chunk holds 4000 bytes; the rest needs a chunk of 64 KiB.
    testing_support::FailingNew fail(64 * 1024);
    err = out.Text(Piece(5000), std::nullopt);
  }
  EXPECT_EQ(err.text(), "RunCommand: out of memory for 65536 bytes");
  EXPECT_EQ(out.Text(Piece(1), std::nullopt), err);
  EXPECT_TRUE(w.offered.empty());
  EXPECT_FALSE(out.Finish());
  EXPECT_EQ(w.taken, first);
}

TEST(BoundedOutputTest, WithoutMemoryForTheBatchEachTextGoesOutAtOnce) {
  ScriptedOutput w;
  BoundedOutput out(kBound, w, "out");
  std::string want;
  {
    testing_support::FailingNew fail(kBatch);
    for (size_t n : {17u, 2u, 3u}) {
      const std::string text = Piece(n);
      want += text;
      ASSERT_FALSE(out.Text(text, std::nullopt));
    }
  }
  ASSERT_FALSE(out.Finish());
  EXPECT_EQ(w.offered, (std::vector<size_t>{17, 2, 3}));
  EXPECT_EQ(w.taken, want);
}

TEST(BoundedOutputTest, ANonBlockingPipeThatIsFullIsWaitedFor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  // Fill the pipe, so that the first real write meets EAGAIN.
  std::string before;
  const std::string block(4096, '.');
  for (;;) {
    const ssize_t n = ::write(p[1], block.data(), block.size());
    if (n <= 0) break;
    before.append(block, 0, static_cast<size_t>(n));
  }
  ASSERT_EQ(errno, EAGAIN);
  std::string got;
  std::thread reader;
  // The pipe is full: the first write reports so, and only then starts the
  // reader, so that the output must wait until the pipe takes more.
  class FullPipe final : public base::OutputFd {
   public:
    FullPipe(int fd, std::function<void()> start) : OutputFd(fd), start_(std::move(start)) {}
    ssize_t Writev(const iovec* iov, int n) override {
      if (start_) {
        std::exchange(start_, nullptr)();
        errno = EAGAIN;
        return -1;
      }
      return OutputFd::Writev(iov, n);
    }

   private:
    std::function<void()> start_;
  } pipe(p[1], [&] {
    reader = std::thread([&] {
      char buf[4096];
      for (ssize_t r; (r = ::read(p[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(r));
    });
  });
  BoundedOutput out(kBound, pipe, "pipe");
  std::string want;
  for (size_t n : {size_t{17}, 3 * kBatch, size_t{5}}) {
    const std::string text = Piece(n);
    want += text;
    ASSERT_FALSE(out.Text(text, std::nullopt));
  }
  const tolvane::Error err = out.Finish();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(got == before + want) << got.size() << " of " << before.size() + want.size();
}

// ---- As RunCommand's sink

using testing_support::ScriptedStream;
using testing_support::TextReply;

TEST(BoundedOutputTest, PastTheBoundTextIsOutBeforeTheVerdict) {
  // Each piece arrives on its own, so RunCommand flushes before each wait.
  auto s = std::make_shared<ScriptedStream>();
  s->Deliver(TextReply({"0123456789abcdef", "X"}))
      .Deliver(TextReply({"later", "on"}))
      .Deliver(TextReply({"last"}))
      .Deliver(Header(idReplyFail, tolvane::CR_NOT_FOUND));
  Conn conn(s, false);
  ScriptedOutput w;
  BoundedOutput out(kBound, w, "out");
  EXPECT_EQ(conn.RunCommand("cmd", {}, out), ServerError(tolvane::CR_NOT_FOUND));
  EXPECT_EQ(w.taken, "0123456789abcdefXlateronlast");
  EXPECT_EQ(w.offered, (std::vector<size_t>{17, 7, 4}));
  EXPECT_FALSE(out.Finish());
  EXPECT_EQ(w.offered.size(), 3u);
}

TEST(BoundedOutputTest, AFailedWriteStopsRunCommandWithThatError) {
  auto s = std::make_shared<ScriptedStream>();
  s->Deliver(TextReply({"0123456789abcdef"}))
      .Deliver(TextReply({"crossing"}))
      .Deliver(TextReply({"never read"}))
      .Deliver(Header(idReplyResult, 0));
  Conn conn(s, false);
  ScriptedOutput w;
  w.script = {{0, ENOSPC}};
  BoundedOutput out(kBound, w, "out");
  const tolvane::Error err = conn.RunCommand("cmd", {}, out);
  EXPECT_EQ(err.text(), "write out: no space left on device");
  EXPECT_EQ(out.Finish(), err);
  EXPECT_FALSE(s->script_done());
  EXPECT_EQ(s->unread(), TextReply({"never read"}).size() + 8);
}

}  // namespace
}  // namespace tolvane
