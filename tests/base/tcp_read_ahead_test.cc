// TcpStream's read-ahead buffer over a real loopback connection: whatever
// sizes the reads ask for, the stream's bytes come out once each and in
// order; a read that finds bytes buffered returns them without waiting for
// more; the end of stream and errors come only after the buffered bytes;
// Close drops them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/tcp_stream.h"
#include "tests/support/loopback.h"

namespace base {
namespace {

using testing_support::LoopbackListener;

struct Pair {
  std::unique_ptr<ByteStream> client;
  int server = -1;
  ~Pair() {
    if (server >= 0) ::close(server);
  }
};

void Connect(const LoopbackListener& listener, Pair* p) {
  auto [stream, err] = DialTcp(listener.address());
  ASSERT_FALSE(err) << err.text();
  p->client = std::move(stream);
  p->server = listener.Accept();
  ASSERT_GE(p->server, 0);
  // A read that waits when it should not fails after two seconds instead of
  // hanging the test.
  timeval limit{2, 0};
  ASSERT_EQ(::setsockopt(dynamic_cast<TcpStream&>(*p->client).fd(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                         sizeof limit),
            0);
}

// Waits until the client's socket has `n` bytes queued, so that the next
// recv takes them all.
void AwaitQueued(const Pair& p, size_t n) {
  const int fd = dynamic_cast<TcpStream&>(*p.client).fd();
  for (int i = 0; i < 2000; ++i) {
    char probe[64];
    const ssize_t q = ::recv(fd, probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
    if (q >= static_cast<ssize_t>(n)) return;
    ::usleep(1000);
  }
  FAIL() << "the peer's bytes did not arrive";
}

std::string Read(ByteStream& s, size_t len, Error* err = nullptr) {
  std::string buf(len, '\0');
  const IoResult r = s.Read(buf.data(), len);
  if (err != nullptr) *err = r.err;
  EXPECT_LE(r.count, len);
  buf.resize(r.count);
  return buf;
}

TEST(TcpReadAheadTest, EveryByteOnceInOrderWhateverTheReadSizes) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &p));

  // More than the buffer holds several times over, sent while the client reads.
  std::string sent(1 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  std::thread writer([&] {
    EXPECT_TRUE(testing_support::WriteAll(p.server, sent));
    ::shutdown(p.server, SHUT_WR);
  });
  // Header-sized, body-sized and bulk reads in turn, so that reads meet the
  // buffer full, part-used and empty.
  const size_t sizes[] = {8, 1, 70, 65536 + 6, 12, 3, 16384, 16383, 200000, 5};
  std::string got;
  Error err;
  for (size_t i = 0; !err; ++i) {
    const std::string piece = Read(*p.client, sizes[i % std::size(sizes)], &err);
    if (!err) {
      EXPECT_FALSE(piece.empty());
    }
    got += piece;
  }
  writer.join();
  EXPECT_EQ(err, EndOfStream());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(TcpReadAheadTest, BufferedBytesComeBeforeTheEndAndErrors) {
  const std::string address_prefix = "read tcp ";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "clean end");
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, &p));
    ASSERT_TRUE(testing_support::WriteAll(p.server, "abcdef"));
    ASSERT_NO_FATAL_FAILURE(AwaitQueued(p, 6));

    EXPECT_EQ(Read(*p.client, 1), "a");  // takes all six into the buffer
    if (reset) {
      linger lg{1, 0};  // closing now sends a reset
      ASSERT_EQ(::setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    }
    ::close(std::exchange(p.server, -1));

    // A read into an empty buffer is the end of stream, and takes nothing.
    Error err;
    EXPECT_EQ(Read(*p.client, 0, &err), "");
    EXPECT_EQ(err, EndOfStream());
    // A large read returns what is buffered at once, without asking for more.
    EXPECT_EQ(Read(*p.client, 2), "bc");
    EXPECT_EQ(Read(*p.client, 1 << 20, &err), "def");
    EXPECT_FALSE(err);

    EXPECT_EQ(Read(*p.client, 8, &err), "");
    if (reset) {
      EXPECT_EQ(err.text(), address_prefix + listener.address() + ": connection reset by peer");
    } else {
      EXPECT_EQ(err, EndOfStream());
    }
  }
}

TEST(TcpReadAheadTest, CloseDropsWhatWasReadAhead) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, &p));
  ASSERT_TRUE(testing_support::WriteAll(p.server, "abcdef"));
  ASSERT_NO_FATAL_FAILURE(AwaitQueued(p, 6));
  EXPECT_EQ(Read(*p.client, 1), "a");

  EXPECT_FALSE(p.client->Close());
  Error err;
  EXPECT_EQ(Read(*p.client, 4, &err), "");
  EXPECT_TRUE(err);
  EXPECT_NE(err, EndOfStream());
  EXPECT_EQ(err.text().rfind("read tcp " + listener.address() + ": ", 0), 0u) << err.text();
}

}  // namespace
}  // namespace base
