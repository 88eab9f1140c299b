// The TCP stream's waits as its poll calls see them: the cancel wins over a
// socket that turns ready in the same poll, and a wait that times out polls
// once or twice, not once per spin through its last millisecond; and
// WriteNow, which never waits, is not refused where a passed deadline or a
// cancel seen refuses every other call. This program's poll is a wrapper
// that counts the calls on one descriptor and may act just before one, then
// polls as the C library does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/tcp_stream.h"
#include "tests/support/loopback.h"

namespace {

using PollFn = int (*)(struct pollfd*, nfds_t, int);

PollFn RealPoll() {
  static const PollFn real = reinterpret_cast<PollFn>(::dlsym(RTLD_NEXT, "poll"));
  return real;
}

// The descriptor whose polls are counted (as the first of a call's), and
// what to run once before the next of them.
std::atomic<int> watched_fd{-1};
std::atomic<int> watched_polls{0};
void (*before_next_poll)() = nullptr;

}  // namespace

// The C library declares poll's array as written to only; this wrapper reads
// it too, as the poll it calls does, which g++ would take for a read of
// memory never written.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  if (nfds > 0 && fds[0].fd == watched_fd.load()) {
    watched_polls.fetch_add(1);
    if (void (*const act)() = before_next_poll) {
      before_next_poll = nullptr;
      act();
    }
  }
  const PollFn real = RealPoll();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fds, nfds, timeout);
}

namespace tolvane::base {
namespace {

using std::chrono::milliseconds;
using testing_support::LoopbackListener;

// A stream to a peer on loopback, with `options`, and the peer's end.
struct Pair {
  std::unique_ptr<ByteStream> client;
  int client_fd = -1;
  int server = -1;
  ~Pair() {
    watched_fd = -1;
    if (server >= 0) ::close(server);
  }
};

void Connect(const LoopbackListener& listener, const TcpOptions& options, Pair* p) {
  auto [stream, err] = DialTcp(listener.address(), options);
  ASSERT_FALSE(err) << err.text();
  p->client = std::move(stream);
  p->client_fd = static_cast<TcpStream*>(p->client.get())->fd();
  p->server = listener.Accept();
  ASSERT_GE(p->server, 0);
}

// What the act before the poll reaches.
int peer_fd = -1;
int client_fd = -1;
int cancel_fd = -1;

// The peer sends a byte, which is waited for until the client's socket is
// readable, and the cancel comes: the poll then finds both ready at once.
void SendAndCancel() {
  (void)testing_support::WriteAll(peer_fd, "x");
  pollfd p{client_fd, POLLIN, 0};
  (void)RealPoll()(&p, 1, 5000);
  const uint64_t one = 1;
  (void)::write(cancel_fd, &one, sizeof one);
}

TEST(TcpStreamWaitTest, TheCancelWinsOverASocketReadyInTheSamePoll) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  for (const bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "with an io_timeout" : "with the cancel alone");
    const int cancel = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(
        listener, {.io_timeout = timed ? milliseconds(5000) : milliseconds(0), .cancel_fd = cancel},
        &p));
    peer_fd = p.server;
    client_fd = p.client_fd;
    cancel_fd = cancel;
    watched_polls = 0;
    before_next_poll = SendAndCancel;
    watched_fd = p.client_fd;
    char buf[16];
    const IoResult got = p.client->Read(buf, sizeof buf);
    watched_fd = -1;
    EXPECT_EQ(before_next_poll, nullptr) << "the read never polled";
    before_next_poll = nullptr;
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.err.text(), "read tcp " + listener.address() + ": cancelled");
    EXPECT_TRUE(IsCancelled(got.err));
    ::close(cancel);
  }
}

// Each wait on a silent peer polls for the whole of what is left, rounded
// up, so the poll that wakes finds the time-out come: one poll, or two.
TEST(TcpStreamWaitTest, AWaitThatTimesOutPollsAtMostTwice) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, {.io_timeout = milliseconds(20)}, &p));
  for (int wait = 0; wait < 5; ++wait) {
    SCOPED_TRACE(wait);
    watched_polls = 0;
    watched_fd = p.client_fd;
    char buf[16];
    const IoResult got = p.client->Read(buf, sizeof buf);
    watched_fd = -1;
    EXPECT_EQ(got.err.text(), "read tcp " + listener.address() + ": i/o timeout");
    EXPECT_GE(watched_polls.load(), 1);
    EXPECT_LE(watched_polls.load(), 2);
  }
}

// Once the deadline has passed, or a wait has seen the cancel, Read and Write
// fail at once; WriteNow still sends what fits, as a last goodbye must not
// be refused for the time-out or the cancel that it follows.
TEST(TcpStreamWaitTest, WriteNowIsNotRefusedAfterADeadlineOrACancel) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "after the cancel" : "past the deadline");
    const int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel_fd, 0);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, {.cancel_fd = cancel_fd}, &p));
    char buf[16];
    const std::string refusal = cancel ? ": cancelled" : ": i/o timeout";
    if (cancel) {
      const uint64_t one = 1;
      ASSERT_EQ(::write(cancel_fd, &one, sizeof one), 8);
      // The wait that sees it.
      EXPECT_EQ(p.client->Read(buf, sizeof buf).err.text(), "read tcp " + address + refusal);
    } else {
      p.client->SetDeadline(std::chrono::steady_clock::now() - milliseconds(1));
    }
    ASSERT_TRUE(testing_support::WriteAll(p.server, "late"));
    EXPECT_EQ(p.client->Read(buf, sizeof buf).err.text(), "read tcp " + address + refusal);
    EXPECT_EQ(p.client->Write("w", 1).err.text(), "write tcp " + address + refusal);

    const IoResult now = p.client->WriteNow("bye", 3);
    EXPECT_FALSE(now.err) << now.err.text();
    ASSERT_EQ(now.count, 3u);
    EXPECT_EQ(testing_support::ReadUpTo(p.server, 3), "bye");
    ::close(cancel_fd);
  }
}

}  // namespace
}  // namespace tolvane::base
