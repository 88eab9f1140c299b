// The bounds of a connection's calls and its cancel source, through Dial and
// Conn, against peers on loopback that keep silent, stop reading, answer a
// byte at a time or never accept: each bound ends its call on time and
// leaves the connection as conn.h says, with signals arriving all along or
// cancelling from a handler. The stream's own waits are tcp_stream_test's.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/framing.h"
#include "tests/support/alarms.h"
#include "tests/support/cancel_sources.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/standin.h"
#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::ReadUpTo;
using testing_support::WriteAll;

const std::string kStandin = STANDIN_BIN;

// A peer on 127.0.0.1 that accepts `connections` connections one after
// another, runs `greet` (if any) on each as it comes, then holds them all
// open, reading nothing more, until Hangup or its end. Its thread takes no
// signals, so that the test's go to the thread under test. Declared before
// the connections, it outlives them, and their closes end any read of its.
class Peer {
 public:
  using Greet = std::function<void(int fd, const Peer& peer)>;

  Peer(int connections, Greet greet)
      : release_(released_.get_future().share()), greeted_(greeted_promise_.get_future().share()) {
    thread_ = std::thread([this, connections, greet = std::move(greet)] {
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::vector<int> fds;
      for (int i = 0; i < connections && !stopping_;) {
        if (!listener_.Pending(20)) continue;
        const int fd = listener_.Accept();
        if (fd < 0) break;
        fds.push_back(fd);
        if (greet) greet(fd, *this);
        ++i;
      }
      greeted_promise_.set_value();
      release_.wait();
      for (const int fd : fds) ::close(fd);
    });
  }
  ~Peer() { Hangup(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string address() const { return listener_.address(); }

  // Whether every connection has come and been greeted within `wait`.
  bool Greeted(milliseconds wait) const {
    return greeted_.wait_for(wait) == std::future_status::ready;
  }
  // For a greet: waits `wait`, or less once the peer is to hang up; false then.
  bool Hold(milliseconds wait) const {
    return release_.wait_for(wait) == std::future_status::timeout;
  }
  // Closes every connection (a blocked read of the client's sees end of stream).
  void Hangup() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    released_.set_value();
    thread_.join();
  }

 private:
  testing_support::LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::promise<void> released_;
  std::shared_future<void> release_;
  std::promise<void> greeted_promise_;
  std::shared_future<void> greeted_;
  std::thread thread_;
};

// Takes the handshake request and answers it.
void Answer(int fd, const Peer&) {
  (void)ReadUpTo(fd, handshakeRequest.size());
  (void)WriteAll(fd, handshakeResponse);
}

// Answers with the smallest receive buffer, so that a large request fills
// it at once, and reads nothing more.
void AnswerThenStopReading(int fd, const Peer& peer) {
  const int small = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Answer(fd, peer);
}

// Answers, then takes the header of the call that follows: once every
// connection's is in, every call is under way.
void AnswerThenTakeHeader(int fd, const Peer& peer) {
  Answer(fd, peer);
  (void)ReadUpTo(fd, kHeaderSize);
}

// Sends the answer one byte every `every`.
Peer::Greet Drip(milliseconds every) {
  return [every](int fd, const Peer& peer) {
    (void)ReadUpTo(fd, handshakeRequest.size());
    for (const char c : handshakeResponse) {
      if (!WriteAll(fd, std::string_view(&c, 1)) || !peer.Hold(every)) break;
    }
  };
}

// `size` bytes of zeros that cost no memory: pages mapped and never written.
class ZeroPages {
 public:
  explicit ZeroPages(size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<char*>(p);
  }
  ~ZeroPages() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t size_;
};

// Installs `handler` for `sig` for the life of the object.
class ScopedHandler {
 public:
  ScopedHandler(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &old_);
  }
  ~ScopedHandler() { ::sigaction(sig_, &old_, nullptr); }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// ---- time-outs

// Signals every 30 ms, a fifth of the io_timeout, all through a call that
// waits on a silent server (its handshake) and on a peer that stops reading
// a 64 MiB input (CallMethod): each call still ends in its time-out. Were a
// wait started again after each signal, it would last until the signals
// stop, 1.5 s on. Close then returns at once, though the send buffer is
// full: the quit header does not wait for room.
TEST(CallBoundsTest, SignalsDoNotStretchTheIoTimeout) {
  ZeroPages input(64 << 20);
  ASSERT_TRUE(input.ok());
  struct Case {
    const char* name;
    Peer::Greet greet;
    std::string want_prefix;
    // What Close returns: the quit header's fate.
    std::string close_error;
  } cases[] = {
      {"silent server", nullptr, "ShakeHands: read tcp ", ""},
      {"peer that stops reading", AnswerThenStopReading, "CallMethod: write tcp ",
       ": no room to send without waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(1, c.greet);
    auto [conn, err] = Dial(peer.address(), DialOptions{.io_timeout = 150ms});
    ASSERT_FALSE(err) << err.text();
    const bool calls = c.greet != nullptr;
    if (calls) {
      ASSERT_FALSE(conn->ShakeHands());
    }
    Error call_err;
    Clock::duration took{};
    int alarms = 0;
    {
      testing_support::ScopedAlarms every(30ms, 50);
      const Clock::time_point start = Clock::now();
      call_err = calls ? conn->CallMethod(1, input.view()).err : conn->ShakeHands();
      took = Clock::now() - start;
      alarms = every.seen();
    }
    EXPECT_EQ(call_err.text(), c.want_prefix + peer.address() + ": i/o timeout");
    EXPECT_TRUE(IsTimeout(call_err));
    EXPECT_GE(alarms, 2) << "signals came during the call";
    EXPECT_LT(took, 700ms);
    EXPECT_FALSE(conn->Usable());

    const Clock::time_point start = Clock::now();
    const Error close_err = conn->Close();
    EXPECT_LT(Clock::now() - start, 75ms) << "Close waited for room";
    EXPECT_EQ(close_err.text(),
              c.close_error.empty() ? "" : "write tcp " + peer.address() + c.close_error);
  }
}

// A peer that sends the handshake's answer a byte every 60 ms would satisfy
// a 200 ms io_timeout after 660 ms; a call_timeout of 300 ms ends the
// handshake long before, as a time-out of its own, out of step.
TEST(CallBoundsTest, CallTimeoutEndsASlowDrip) {
  Peer peer(1, Drip(60ms));
  auto [conn, err] = Dial(peer.address(), DialOptions{.io_timeout = 200ms, .call_timeout = 300ms});
  ASSERT_FALSE(err) << err.text();
  const Clock::time_point start = Clock::now();
  const Error shake = conn->ShakeHands();
  const Clock::duration took = Clock::now() - start;
  const std::string timeout = "ShakeHands: call deadline exceeded (300 ms)";
  EXPECT_EQ(shake.text(), timeout);
  EXPECT_TRUE(IsTimeout(shake));
  EXPECT_LT(took, 600ms);
  EXPECT_FALSE(conn->Usable());
  EXPECT_EQ(conn->RunCommand("x", {}).err.text(), "connection unusable after: " + timeout);
  EXPECT_FALSE(conn->Close());
}

// The bound is each call's own: neither the calls before nor the time
// between them count against it.
TEST(CallBoundsTest, CallTimeoutStartsWithEachCall) {
  testing_support::StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  auto [conn, err] = Dial(server.address(), DialOptions{.call_timeout = 150ms});
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(conn->ShakeHands());
  for (const char* word : {"one", "two"}) {
    std::this_thread::sleep_for(100ms);
    auto [output, run_err] = conn->RunCommand("echo", {word});
    EXPECT_FALSE(run_err) << word << ": " << run_err.text();
    EXPECT_EQ(output.ToString(), std::string(word) + "\n");
  }
  EXPECT_FALSE(conn->Close());
}

// A bound too long to add to the clock (milliseconds::max(), or a few
// centuries) is no bound: it neither overflows nor fails the call at once.
TEST(CallBoundsTest, BoundsTooLongForTheClockAreNone) {
  testing_support::StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  constexpr milliseconds kMax = milliseconds::max();
  const milliseconds centuries = std::chrono::hours(24 * 365 * 300);
  struct Case {
    const char* name;
    DialOptions options;
  } cases[] = {
      {"connect", {.connect_timeout = kMax}},
      {"io", {.io_timeout = kMax}},
      {"call", {.call_timeout = kMax}},
      {"call, 300 years", {.call_timeout = centuries}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = Dial(server.address(), c.options);
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(conn->ShakeHands());
    auto [output, run_err] = conn->RunCommand("echo", {c.name});
    EXPECT_FALSE(run_err) << run_err.text();
    EXPECT_EQ(output.ToString(), std::string(c.name) + "\n");
    EXPECT_FALSE(conn->Close());
  }
}

// ---- cancel sources

// A Dial waiting on an accept queue that is full, for up to 5 s, ends with
// the source's Cancel from another thread; the kernel would send the SYN
// again only a second on. A later Dial with the source connects nowhere.
TEST(CancelSourceTest, CancelsADialAndEveryLaterOne) {
  testing_support::BlackHole hole;
  ASSERT_TRUE(hole.ok()) << "the accept queue did not fill";
  CancelSource source;
  const Clock::time_point start = Clock::now();
  auto dial = std::async(std::launch::async, [&hole, &source] {
    return Dial(hole.address(), DialOptions{.connect_timeout = 5s, .cancel = source});
  });
  EXPECT_EQ(dial.wait_for(50ms), std::future_status::timeout) << "the dial waits";
  source.Cancel();
  ASSERT_EQ(dial.wait_for(6s), std::future_status::ready);
  const DialResult dialed = dial.get();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(dialed.conn);
  EXPECT_EQ(dialed.err.text(), "dial tcp " + hole.address() + ": cancelled");
  EXPECT_TRUE(IsCancelled(dialed.err));
  EXPECT_TRUE(source.Cancelled());

  testing_support::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  auto [conn, err] = Dial(listener.address(), DialOptions{.connect_timeout = 5s, .cancel = source});
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text(), "dial tcp " + listener.address() + ": cancelled");
  EXPECT_TRUE(IsCancelled(err));
  EXPECT_FALSE(listener.Pending()) << "a connection came in";
}

using testing_support::CancelFromHandler;
using testing_support::handler_kept_errno;
using testing_support::source_to_cancel;

// Three connections dialled with one source, each in a thread of its own
// and blocked in RunCommand on a server that never answers it; the program's
// SIGUSR1 handler cancels the source, and every call ends at once,
// cancelled, its connection out of step; Close's quit header is refused.
TEST(CancelSourceTest, OneCancelFromAHandlerEndsCallsInThreeThreads) {
  constexpr int kConnections = 3;
  Peer peer(kConnections, AnswerThenTakeHeader);
  CancelSource source;
  struct Ended {
    Error err;
    bool usable = true;
    Error close_err;
  };
  std::vector<std::future<Ended>> calls;
  for (int i = 0; i < kConnections; ++i) {
    calls.push_back(std::async(std::launch::async, [&peer, &source]() -> Ended {
      auto [conn, err] = Dial(peer.address(), DialOptions{.cancel = source});
      if (err) return {err, false, {}};
      if (Error shake = conn->ShakeHands()) return {shake, false, {}};
      Ended ended{conn->RunCommand("never", {}).err, conn->Usable(), {}};
      ended.close_err = conn->Close();
      return ended;
    }));
  }
  const bool under_way = peer.Greeted(5s);
  EXPECT_TRUE(under_way) << "the calls did not all start";
  std::this_thread::sleep_for(20ms);  // from the request's header to the wait for the reply

  const Clock::time_point start = Clock::now();
  {
    ScopedHandler handler(SIGUSR1, CancelFromHandler);
    source_to_cancel = &source;
    handler_kept_errno = false;
    if (under_way) ::raise(SIGUSR1);
    source_to_cancel = nullptr;
  }
  for (auto& call : calls) {
    // Should the cancel be missed, the peer's hang-up ends the call.
    if (call.wait_for(2s) != std::future_status::ready) peer.Hangup();
  }
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(handler_kept_errno.load());
  EXPECT_TRUE(source.Cancelled());
  for (auto& call : calls) {
    const Ended ended = call.get();
    EXPECT_EQ(ended.err.text(), "RunCommand: cancelled");
    EXPECT_TRUE(IsCancelled(ended.err));
    EXPECT_FALSE(ended.usable);
    EXPECT_EQ(ended.close_err.text(), "write tcp " + peer.address() + ": cancelled");
  }
}

// A source and its connections outlive each other either way: a connection
// whose source is gone keeps working, and closes; a source's Cancel after
// its connection closed touches nothing of it and keeps errno; a connection
// idle at the cancel fails its next call before writing anything of it.
TEST(CancelSourceTest, SourceAndConnectionsOutliveEachOther) {
  testing_support::StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  std::optional<Conn> outlives;
  {
    CancelSource gone;
    auto [conn, err] = Dial(server.address(), DialOptions{.io_timeout = 5s, .cancel = gone});
    ASSERT_FALSE(err) << err.text();
    outlives = *conn;
  }
  EXPECT_FALSE(outlives->ShakeHands());
  auto [output, run_err] = outlives->RunCommand("echo", {"still", "here"});
  EXPECT_FALSE(run_err) << run_err.text();
  EXPECT_EQ(output.ToString(), "still here\n");
  EXPECT_TRUE(outlives->Usable());
  EXPECT_FALSE(outlives->Close());

  CancelSource source;
  auto [closed, closed_err] = Dial(server.address(), DialOptions{.cancel = source});
  ASSERT_FALSE(closed_err) << closed_err.text();
  ASSERT_FALSE(closed->ShakeHands());
  ASSERT_FALSE(closed->Close());
  auto [idle, idle_err] = Dial(server.address(), DialOptions{.cancel = source});
  ASSERT_FALSE(idle_err) << idle_err.text();
  ASSERT_FALSE(idle->ShakeHands());

  errno = EDOM;
  source.Cancel();
  EXPECT_EQ(errno, EDOM);
  EXPECT_TRUE(source.Cancelled());
  EXPECT_EQ(closed->RunCommand("echo", {}).err, ClosedError());
  const Error cancelled = idle->RunCommand("echo", {"lost"}).err;
  EXPECT_EQ(cancelled.text(), "RunCommand: cancelled");
  EXPECT_TRUE(IsCancelled(cancelled));
  EXPECT_FALSE(idle->Usable());
  EXPECT_FALSE(idle->Close()) << "the stream never saw the cancel: the quit header goes out";

  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(server.NextLine());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"conn 1: quit", "conn 2: quit", "conn 3: quit"}));
  EXPECT_EQ(server.Received(3),
            std::string(handshakeRequest) + testing_support::Header(idRequestQuit, 0));
}

}  // namespace
}  // namespace tolvane
