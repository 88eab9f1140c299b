// What tolvane::Call allocates, counted: this program replaces operator new
// and delete with versions that count the blocks asked for and can refuse
// those of a given size or more (which is why it is a program of its own).
// Beside the connection's own needs (none, for a call of a bound method), a
// call may allocate only what serializing its input and parsing its output
// take; when memory runs out it is "METHOD: out of memory", before anything
// is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "echo.pb.h"
#include "tests/support/frames.h"
#include "tolvane/byte_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/protobuf.h"

namespace {

size_t blocks = 0;  // blocks asked for so far
size_t refuse_from = std::numeric_limits<size_t>::max();

void* Take(size_t size) {
  if (size >= refuse_from) throw std::bad_alloc();
  ++blocks;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Take(size); }
void* operator new[](size_t size) { return Take(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using testing_support::ResultReply;
using testing_support::Varint;

// Serves replies made beforehand and takes every write without keeping it,
// so that the stream itself allocates nothing during a call.
class Replies final : public tolvane::ByteStream {
 public:
  explicit Replies(std::string replies) : replies_(std::move(replies)) {}
  tolvane::IoResult Read(char* buf, size_t len) override {
    const size_t n = std::min(len, replies_.size() - at_);
    if (n == 0) return {0, tolvane::EndOfStream()};
    std::memcpy(buf, replies_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  tolvane::IoResult Write(const char*, size_t len) override {
    written += len;
    return {len, {}};
  }
  tolvane::Error Close() override { return {}; }

  size_t written = 0;

 private:
  std::string replies_;
  size_t at_ = 0;
};

dfproto::StringMessage Message(size_t n) {
  dfproto::StringMessage m;
  m.set_value(std::string(n, 'v'));
  return m;
}

// Blocks that `f` asks for.
template <typename F>
size_t BlocksOf(F f) {
  const size_t before = blocks;
  f();
  return blocks - before;
}

TEST(CallMemoryTest, OnlyTheInputsBytesAndTheOutputMessage) {
  const dfproto::StringMessage input = Message(100);  // too long to be held in place
  const std::string output = Message(200).SerializeAsString();
  const std::string reply = ResultReply(output);
  auto stream = std::make_shared<Replies>(ResultReply("\x08" + Varint(4)) + reply + reply);
  tolvane::Conn conn(stream, false);
  // The first call binds the method and makes the types' names.
  ASSERT_FALSE(tolvane::Call<dfproto::StringMessage>(conn, "Echo", input, "standin").err);

  const size_t serialize = BlocksOf([&] {
    std::string bytes;
    ASSERT_TRUE(input.SerializePartialToString(&bytes));
  });
  const size_t parse = BlocksOf([&] {
    dfproto::StringMessage m;
    ASSERT_TRUE(m.ParsePartialFromArray(output.data(), static_cast<int>(output.size())));
  });
  ASSERT_GT(serialize, 0u);
  ASSERT_GT(parse, 0u);

  tolvane::Result<dfproto::StringMessage> r;
  EXPECT_EQ(
      BlocksOf([&] { r = tolvane::Call<dfproto::StringMessage>(conn, "Echo", input, "standin"); }),
      serialize + parse);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.value(), std::string(200, 'v'));
}

// The input's bytes cannot be had: the call's own want of memory, refused
// before anything is written, the connection as it was.
TEST(CallMemoryTest, OutOfMemoryForTheInput) {
  auto stream = std::make_shared<Replies>(std::string());
  tolvane::Conn conn(stream, false);
  const dfproto::StringMessage input = Message(1000);
  refuse_from = 1000;  // the bytes of the input, not the names or the error
  auto [output, err] = tolvane::Call<dfproto::StringMessage>(conn, "Echo", input, "standin");
  refuse_from = std::numeric_limits<size_t>::max();
  EXPECT_EQ(err.text(), "Echo: out of memory");
  EXPECT_TRUE(tolvane::IsOutOfMemory(err));
  EXPECT_EQ(stream->written, 0u);
  EXPECT_TRUE(conn.Usable());
}

}  // namespace
