#include "base/tcp_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the segment counts
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system_calls.h"
#include "base/write_all.h"
#include "tests/client/failing_new.h"
#include "tests/support/alarms.h"
#include "tests/support/loopback.h"

namespace tolvane::base {
namespace {

using testing_support::BlackHole;
using testing_support::ScopedAlarms;

using std::chrono::milliseconds;
using testing_support::LoopbackListener;
using Clock = std::chrono::steady_clock;

TEST(DialTcpTest, MalformedAddresses) {
  // None of these reaches name resolution.
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp 127.0.0.1: missing port in address"},
      {"localhost", "dial tcp localhost: missing port in address"},
      {"[::1]", "dial tcp [::1]: missing port in address"},
      {"[::1]5000", "dial tcp [::1]5000: missing port in address"},
      {"[::1:5000", "dial tcp [::1:5000: missing ']' in address"},
      {"::1:5000", "dial tcp ::1:5000: too many colons in address"},
      {"[::1]::5000", "dial tcp [::1]::5000: too many colons in address"},
      {"a[b]:5000", "dial tcp a[b]:5000: unexpected '[' in address"},
      {"[a]b]:5000", "dial tcp [a]b]:5000: missing port in address"},
      {"127.0.0.1:", "dial tcp 127.0.0.1:: invalid port"},
      {"127.0.0.1:http", "dial tcp 127.0.0.1:http: invalid port"},
      {"127.0.0.1:65536", "dial tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "dial tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:+80", "dial tcp 127.0.0.1:+80: invalid port"},
      {"127.0.0.1:5000 ", "dial tcp 127.0.0.1:5000 : invalid port"},
      {"[::1]:99999", "dial tcp [::1]:99999: invalid port"},
      // A port is its decimal value, however many digits spell it.
      {"127.0.0.1:065536", "dial tcp 127.0.0.1:065536: invalid port"},
      {"127.0.0.1:0000000000000000000000065536",
       "dial tcp 127.0.0.1:0000000000000000000000065536: invalid port"},
      {"127.0.0.1:4294967297", "dial tcp 127.0.0.1:4294967297: invalid port"},  // 2^32 + 1
      {"127.0.0.1:18446744073709551617", "dial tcp 127.0.0.1:18446744073709551617: invalid port"},
      {"127.0.0.1:0x50", "dial tcp 127.0.0.1:0x50: invalid port"},
  };
  for (const Case& c : cases) {
    auto [stream, err] = DialTcp(c.address);
    EXPECT_EQ(stream, nullptr) << c.address;
    EXPECT_EQ(err.text(), c.want) << c.address;
    EXPECT_EQ(ParseTcpAddress(c.address).err.text(), c.want) << c.address;
  }
}

TEST(DialTcpTest, ParsesHostAndPort) {
  struct Case {
    std::string address;
    std::string host;
    unsigned port;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", 5000},
      {"[::1]:080", "::1", 80},
      {":0", "", 0},
      {"[]:65535", "", 65535},
      {"localhost:041381", "localhost", 41381},
  };
  for (const Case& c : cases) {
    auto [got, err] = ParseTcpAddress(c.address);
    EXPECT_FALSE(err) << c.address << ": " << err.text();
    EXPECT_EQ(got.host, c.host) << c.address;
    EXPECT_EQ(got.port, c.port) << c.address;
  }
}

// A dial whose memory runs out once it is connected, making the stream,
// leaves no socket open behind its failure.
TEST(DialTcpTest, NoMemoryForTheStreamClosesTheSocket) {
  LoopbackListener server;
  ASSERT_TRUE(server.ok());
  const auto open_fds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++n;
    }
    return n;
  };
  const size_t before = open_fds();
  bool threw = false;
  try {
    // Requests of the stream's size and more fail; the numeric address needs
    // no lookup and its text fits a string's own buffer.
    const testing_support::FailingNew no_stream(sizeof(TcpStream));
    (void)DialTcp(server.address());
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(open_fds(), before);
}

TEST(DialTcpTest, NothingListening) {
  const int port = testing_support::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto [stream, err] = DialTcp(address);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.text(), "dial tcp " + address + ": connect: connection refused");
}

TEST(DialTcpTest, NoRoomForTheSocket) {
#if TOLVANE_SANITIZED
  // With three descriptors the sanitizers' own probes fail, and now and then
  // spin for ever; the hostile-environment table runs the tool this way in
  // the plain build.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // A child process with standard input closed and a descriptor limit of 3:
  // the socket gets descriptor 0, where it may not stay, and there is no room
  // above 2 to move it to. The socket is what failed, for want of
  // descriptors, not the connection. Standard output is closed too, so that
  // the sanitizers still find the two descriptors that their own checks take;
  // the answer goes through a pipe opened before the limit was set.
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    rlimit limit{};
    std::string text = "setrlimit failed";
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      limit.rlim_cur = 3;
      if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) {
        auto [stream, err] = DialTcp(address);
        text = stream ? "connected" : err.text();
      }
    }
    (void)tolvane::base::WriteAll(p[1], text);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  char buf[256];
  pollfd ready{p[0], POLLIN, 0};
  bool timed_out = false;
  for (;;) {
    const int r = ::poll(&ready, 1, 20000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0)
      got.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(p[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "dial tcp " + address + ": socket: too many open files");
}

// Connects to `address`, accepts on `listener`, and returns both ends.
struct Pair {
  std::unique_ptr<ByteStream> client;
  int server = -1;
  ~Pair() {
    if (server >= 0) ::close(server);
  }
};

void Connect(const LoopbackListener& listener, const std::string& address, Pair* p,
             const TcpOptions& options = {}) {
  auto [stream, err] = DialTcp(address, options);
  ASSERT_FALSE(err) << err.text();
  p->client = std::move(stream);
  p->server = listener.Accept();
  ASSERT_GE(p->server, 0);
}

// Closes the server's end with a reset: lingering zero seconds makes close
// send one.
void ResetFromServer(Pair* p) {
  linger lg{1, 0};
  ASSERT_EQ(::setsockopt(p->server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ::close(std::exchange(p->server, -1));
}

TEST(DialTcpTest, LeadingZerosChangeNothing) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string port = std::to_string(listener.port());
  for (const std::string zeros : {"0", "00", "000000000000000000000000000000"}) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, "127.0.0.1:" + zeros + port, &p)) << zeros;
    IoResult w = p.client->Write("z", 1);
    EXPECT_EQ(w.count, 1u) << zeros;
    EXPECT_EQ(testing_support::ReadUpTo(p.server, 1), "z") << zeros;
  }
  // Nothing but zeros is port 0, which is a port, and nothing listens there.
  auto [stream, err] = DialTcp("127.0.0.1:00000");
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(err.text(), "dial tcp 127.0.0.1:00000: connect: connection refused");
}

TEST(TcpStreamTest, TransfersBytesAndReportsEndOfStream) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, listener.address(), &p));

  const int fd = dynamic_cast<TcpStream&>(*p.client).fd();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0) << "TCP_NODELAY";
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "close-on-exec";

  IoResult w = p.client->Write("ping", 4);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.count, 4u);
  EXPECT_EQ(testing_support::ReadUpTo(p.server, 4), "ping");

  ASSERT_TRUE(testing_support::WriteAll(p.server, "pong"));
  ::shutdown(p.server, SHUT_WR);
  char buf[16];
  IoResult r = p.client->Read(buf, sizeof buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.count), "pong");
  r = p.client->Read(buf, sizeof buf);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.err, EndOfStream());
  r = p.client->Read(buf, 0);
  EXPECT_EQ(r.err, EndOfStream());

  EXPECT_FALSE(p.client->Close());
  EXPECT_EQ(testing_support::ReadUpTo(p.server, 1), "") << "the peer sees the close";
}

TEST(TcpStreamTest, ResetPeerGivesErrorsNotSignal) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, listener.address(), &p));
  ASSERT_NO_FATAL_FAILURE(ResetFromServer(&p));

  const std::string address = listener.address();
  char buf[8];
  IoResult r = p.client->Read(buf, sizeof buf);
  EXPECT_EQ(r.err.text(), "read tcp " + address + ": connection reset by peer");
  // Without MSG_NOSIGNAL this write would end the test process with SIGPIPE.
  IoResult w = p.client->Write("x", 1);
  EXPECT_EQ(w.err.text(), "write tcp " + address + ": broken pipe");
}

TEST(DialTcpTest, LocalhostTriesEachAddress) {
  // Only 127.0.0.1 listens; if localhost also names ::1 and that is tried
  // first, its refusal must not end the dial.
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, "localhost:" + std::to_string(listener.port()), &p));
  EXPECT_FALSE(p.client->Close());
}

TEST(DialTcpTest, Ipv6Loopback) {
  LoopbackListener listener(AF_INET6);
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, listener.address(), &p));
  IoResult w = p.client->Write("v6", 2);
  EXPECT_EQ(w.count, 2u);
  EXPECT_EQ(testing_support::ReadUpTo(p.server, 2), "v6");
}

// ---- time-outs, interruption, writes that the next one continues ----

// Installs `handler` for SIGUSR1 without SA_RESTART, for the life of the object.
class ScopedUsr1 {
 public:
  explicit ScopedUsr1(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~ScopedUsr1() {
    // A signal still pending is delivered on the way out of this system call,
    // to `handler`, before the old action comes back.
    sigset_t pending;
    ::sigpending(&pending);
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  struct sigaction old_ {};
};

std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1, std::memory_order_relaxed); }

TEST(DialTcpTest, ConnectTimeoutEndsADialThatGetsNoAnswer) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok()) << "the accept queue did not fill";
  const std::string address = hole.address();
  // With signals arriving all through the wait, it still lasts the whole time.
  for (const bool signals : {false, true}) {
    ScopedUsr1 handler(CountSignal);
    signals_seen = 0;
    std::atomic<bool> done{false};
    std::thread signaller;
    if (signals) {
      signaller = std::thread([&done, target = ::pthread_self()] {
        while (!done) {
          ::pthread_kill(target, SIGUSR1);
          std::this_thread::sleep_for(milliseconds(5));
        }
      });
    }
    const milliseconds timeout(150);
    const Clock::time_point start = Clock::now();
    auto [stream, err] = DialTcp(address, {.connect_timeout = timeout});
    const Clock::duration took = Clock::now() - start;
    done = true;
    if (signaller.joinable()) signaller.join();

    EXPECT_EQ(stream, nullptr) << signals;
    EXPECT_EQ(err.text(), "dial tcp " + address + ": i/o timeout") << signals;
    EXPECT_TRUE(IsTimeout(err)) << signals;
    EXPECT_GE(took, timeout) << signals;
    EXPECT_LT(took, milliseconds(900)) << signals << ": the kernel's own retry comes at 1 s";
    if (signals) {
      EXPECT_GT(signals_seen.load(), 0);
    }
  }
}

// Each kind of option alone and together: the stream that the dial makes is
// blocking, has no kernel time-outs (its waits are polls of its own, which a
// kernel time-out would only cut short), and carries bytes.
TEST(DialTcpTest, OptionsSetOnlyWhatTheyAsk) {
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  struct Case {
    const char* name;
    TcpOptions options;
  } cases[] = {
      {"none", {}},
      {"connect", {.connect_timeout = milliseconds(2000)}},
      {"io", {.io_timeout = milliseconds(1500)}},
      {"both", {.connect_timeout = milliseconds(2000), .io_timeout = milliseconds(250)}},
      {"negative", {.connect_timeout = milliseconds(-1), .io_timeout = milliseconds(-1)}},
      {"cancel", {.cancel_fd = cancel}},
      {"all",
       {.connect_timeout = milliseconds(2000),
        .io_timeout = milliseconds(250),
        .cancel_fd = cancel}},
  };
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  for (const Case& c : cases) {
    auto [stream, err] = DialTcp(listener.address(), c.options);
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    Pair p{std::move(stream), listener.Accept()};
    ASSERT_GE(p.server, 0) << c.name;
    const int fd = dynamic_cast<TcpStream&>(*p.client).fd();

    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0) << c.name;
    for (const int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval tv{};
      len = sizeof tv;
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &tv, &len), 0);
      EXPECT_EQ(tv.tv_sec, 0) << c.name << " " << opt;
      EXPECT_EQ(tv.tv_usec, 0) << c.name << " " << opt;
    }

    IoResult w = p.client->Write("ping", 4);
    EXPECT_EQ(w.count, 4u) << c.name;
    EXPECT_EQ(testing_support::ReadUpTo(p.server, 4), "ping") << c.name;
    ASSERT_TRUE(testing_support::WriteAll(p.server, "pong"));
    char buf[8];
    IoResult r = p.client->Read(buf, sizeof buf);
    EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(std::string(buf, r.count), "pong") << c.name;
  }
  ::close(cancel);
}

// A peer that sends nothing, and one that reads nothing while we write: each
// wait lasts io_timeout and ends in a time-out of its own kind.
TEST(TcpStreamTest, IoTimeoutBoundsEachWait) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const milliseconds timeout(100);
  for (const bool writing : {false, true}) {
    auto [stream, err] = DialTcp(address, {.io_timeout = timeout});
    ASSERT_FALSE(err) << err.text();
    Pair p{std::move(stream), listener.Accept()};
    ASSERT_GE(p.server, 0);

    IoResult got;
    Clock::duration took{};
    if (writing) {
      // Loopback's buffers take a few MiB; each write takes what fits, and
      // the one that finds no room waits, then fails.
      const std::string chunk(1 << 20, 'w');
      for (int i = 0; i < 256 && !got.err; ++i) {
        const Clock::time_point start = Clock::now();
        got = p.client->Write(chunk.data(), chunk.size());
        took = Clock::now() - start;
        if (!got.err) {
          ASSERT_GT(got.count, 0u) << "a write without an error takes bytes";
        }
      }
    } else {
      char buf[16];
      const Clock::time_point start = Clock::now();
      got = p.client->Read(buf, sizeof buf);
      took = Clock::now() - start;
    }
    const std::string op = writing ? "write" : "read";
    EXPECT_EQ(got.count, 0u) << op;
    EXPECT_EQ(got.err.text(), op + " tcp " + address + ": i/o timeout");
    EXPECT_TRUE(IsTimeout(got.err)) << op;
    EXPECT_GE(took, timeout) << op;
    EXPECT_LT(took, milliseconds(900)) << op;
  }
}

// Whether thread `tid` is inside one of the system calls `nrs`, as /proc sees it.
bool InSyscall(pid_t tid, const std::vector<long>& nrs) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  return static_cast<bool>(in >> current) &&
         std::find(nrs.begin(), nrs.end(), current) != nrs.end();
}

// The calls that a timed stream or dial waits in.
const std::vector<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

// Runs `act` in a new thread once thread `tid` is inside one of the system
// calls `nrs` (or after 2 s), a moment after it entered, so that it waits.
template <typename Act>
std::thread WhenInside(pid_t tid, std::vector<long> nrs, Act act) {
  return std::thread([tid, nrs = std::move(nrs), act] {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
    while (!InSyscall(tid, nrs) && Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::this_thread::sleep_for(milliseconds(5));  // from entering the call to waiting in it
    act();
  });
}

std::atomic<ByteStream*> to_interrupt{nullptr};
std::atomic<bool> errno_kept{false};
// Gives back the errno it came with, as a handler must: the call that the
// signal interrupted reads errno after it.
void InterruptFromHandler(int) {
  const int saved = errno;
  errno = EDOM;
  if (ByteStream* s = to_interrupt.load()) s->Interrupt();
  errno_kept = errno == EDOM;
  errno = saved;
}

// A Read blocked on a silent peer and a Write blocked on full buffers, each
// ended by Interrupt from another thread and from a signal handler in the
// blocked thread: the call returns at once, and so does every later one.
// Blocked in recv or send without options, and in poll with a time-out.
TEST(TcpStreamTest, InterruptEndsABlockedCall) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const std::string chunk(1 << 20, 'w');
  for (const bool timed : {false, true}) {
    for (const bool writing : {false, true}) {
      for (const bool from_handler : {false, true}) {
        const std::string name = std::string(timed ? "timed " : "") + (writing ? "write" : "read") +
                                 (from_handler ? " handler" : " thread");
        Pair p;
        ASSERT_NO_FATAL_FAILURE(
            Connect(listener, address, &p,
                    timed ? TcpOptions{.io_timeout = std::chrono::seconds(10)} : TcpOptions{}));
        ScopedUsr1 handler(InterruptFromHandler);
        to_interrupt = p.client.get();
        errno_kept = false;
        // Interrupts once this thread blocks in the call (or after 2 s).
        const pthread_t self = ::pthread_self();
        std::thread interrupter = WhenInside(
            ::gettid(), timed ? kPollCalls : std::vector<long>{writing ? SYS_sendto : SYS_recvfrom},
            [&] {
              if (from_handler) {
                ::pthread_kill(self, SIGUSR1);
              } else {
                p.client->Interrupt();
              }
            });

        IoResult got;
        if (writing) {
          // The write that was blocked returns what it took, the next the error.
          for (int i = 0; i < 256 && !got.err; ++i)
            got = p.client->Write(chunk.data(), chunk.size());
        } else {
          char buf[16];
          got = p.client->Read(buf, sizeof buf);
        }
        interrupter.join();
        to_interrupt = nullptr;
        if (writing) {
          EXPECT_EQ(got.err.text(), "write tcp " + address + ": broken pipe") << name;
        } else {
          EXPECT_EQ(got.err, EndOfStream()) << name << ": " << got.err.text();
        }
        EXPECT_EQ(got.count, 0u) << name;
        if (from_handler) {
          EXPECT_TRUE(errno_kept.load()) << name;
        }

        // Later calls end at once, whatever the peer sends.
        ASSERT_TRUE(testing_support::WriteAll(p.server, "late"));
        char buf[16];
        EXPECT_EQ(p.client->Read(buf, sizeof buf).err, EndOfStream()) << name;
        EXPECT_EQ(p.client->Write("x", 1).err.text(), "write tcp " + address + ": broken pipe")
            << name;
        EXPECT_FALSE(p.client->Close()) << name;
      }
    }
  }
}

TEST(TcpStreamTest, InterruptKeepsErrno) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, listener.address(), &p));
  // A reset leaves the socket closed, where shutdown fails.
  ASSERT_NO_FATAL_FAILURE(ResetFromServer(&p));
  char buf[8];
  ASSERT_TRUE(p.client->Read(buf, sizeof buf).err);
  const int fd = dynamic_cast<TcpStream&>(*p.client).fd();
  ASSERT_NE(::shutdown(fd, SHUT_RDWR), 0);

  errno = EDOM;
  p.client->Interrupt();
  EXPECT_EQ(errno, EDOM) << "after a failed shutdown";
  EXPECT_FALSE(p.client->Close());
  errno = EDOM;
  p.client->Interrupt();  // nothing to do after Close
  EXPECT_EQ(errno, EDOM) << "after Close";
}

// ---- signals during waits, deadlines, cancels, writes that never wait ----

// Fills the send buffer of `stream` and the peer's receive buffer with
// writes of 1 MiB until one fails, and returns that one.
IoResult WriteUntilError(ByteStream& stream) {
  const std::string chunk(1 << 20, 'w');
  IoResult got;
  for (int i = 0; i < 256 && !got.err; ++i) got = stream.Write(chunk.data(), chunk.size());
  return got;
}

// The call that must wait on a peer that neither sends nor reads: a read,
// or writes until one fails.
IoResult WaitOnSilentPeer(ByteStream& stream, bool writing) {
  if (writing) return WriteUntilError(stream);
  char buf[16];
  return stream.Read(buf, sizeof buf);
}

// Signals every 30 ms, a third of the io_timeout of each wait: the wait still
// ends in its time-out, for a read from a silent peer and a write to one that
// stops reading. Were the wait started again after each signal, it would
// last until the signals stop, 1.5 s on.
TEST(TcpStreamTest, SignalsDoNotStretchAWait) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const milliseconds timeout(150);
  for (const bool writing : {false, true}) {
    const std::string op = writing ? "write" : "read";
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, address, &p, {.io_timeout = timeout}));
    IoResult got;
    const Clock::time_point start = Clock::now();
    {
      ScopedAlarms alarms(milliseconds(30), 50);
      got = WaitOnSilentPeer(*p.client, writing);
    }
    const Clock::duration took = Clock::now() - start;
    EXPECT_EQ(got.count, 0u) << op;
    EXPECT_EQ(got.err.text(), op + " tcp " + address + ": i/o timeout");
    EXPECT_TRUE(IsTimeout(got.err)) << op;
    EXPECT_GE(testing_support::alarms_seen.load(), 2) << op << ": signals came during the wait";
    EXPECT_GE(took, timeout) << op;
    EXPECT_LT(took, milliseconds(600)) << op;
  }
}

// A peer that sends a byte every 50 ms never lets a 200 ms io_timeout run
// out; a deadline 300 ms on ends the reads all the same, and taking the
// deadline away lets them go on.
TEST(TcpStreamTest, DeadlineBoundsASlowDrip) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, address, &p, {.io_timeout = milliseconds(200)}));
  std::atomic<bool> done{false};
  std::thread drip([&done, fd = p.server] {
    while (!done && testing_support::WriteAll(fd, "d")) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  });

  const Clock::time_point start = Clock::now();
  p.client->SetDeadline(start + milliseconds(300));
  size_t bytes = 0;
  IoResult got;
  for (int i = 0; i < 100 && !got.err; ++i) {
    char c;
    got = p.client->Read(&c, 1);
    bytes += got.count;
  }
  const Clock::duration took = Clock::now() - start;
  EXPECT_EQ(got.err.text(), "read tcp " + address + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(got.err));
  EXPECT_GT(bytes, 0u) << "the drip came through until the deadline";
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1000));

  p.client->SetDeadline(Clock::time_point::max());
  char c;
  got = p.client->Read(&c, 1);
  EXPECT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(got.count, 1u);
  done = true;
  drip.join();
}

// A deadline ends a wait that no io_timeout bounds, on a stream dialed
// without options, or one that a longer io_timeout would let go on; once it
// has passed, a Read and a Write fail at once, though bytes wait to be read
// and there is room to send, and the peer gets nothing.
TEST(TcpStreamTest, DeadlineEndsAWait) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const milliseconds timeout(100);
  for (const milliseconds io_timeout : {milliseconds(0), milliseconds(5000)}) {
    for (const bool writing : {false, true}) {
      const std::string name =
          (writing ? "write" : "read") + std::string(io_timeout.count() ? " io" : "");
      Pair p;
      ASSERT_NO_FATAL_FAILURE(Connect(listener, address, &p, {.io_timeout = io_timeout}));
      const Clock::time_point start = Clock::now();
      p.client->SetDeadline(start + timeout);
      const IoResult got = WaitOnSilentPeer(*p.client, writing);
      const Clock::duration took = Clock::now() - start;
      EXPECT_EQ(got.err.text(),
                (writing ? "write" : "read") + (" tcp " + address) + ": i/o timeout")
          << name;
      EXPECT_TRUE(IsTimeout(got.err)) << name;
      EXPECT_GE(took, timeout) << name;
      EXPECT_LT(took, milliseconds(900)) << name;
    }
  }

  Pair p;
  ASSERT_NO_FATAL_FAILURE(Connect(listener, address, &p));
  ASSERT_TRUE(testing_support::WriteAll(p.server, "queued"));
  p.client->SetDeadline(Clock::now() - milliseconds(1));
  char buf[16];
  IoResult got = p.client->Read(buf, sizeof buf);
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.err.text(), "read tcp " + address + ": i/o timeout");
  got = p.client->Write("x", 1);
  EXPECT_EQ(got.count, 0u);
  EXPECT_EQ(got.err.text(), "write tcp " + address + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(got.err));

  p.client->SetDeadline(Clock::time_point::max());
  got = p.client->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, got.count), "queued");
  EXPECT_EQ(p.client->Write("y", 1).count, 1u);
  EXPECT_EQ(testing_support::ReadUpTo(p.server, 1), "y") << "the refused write sent nothing";
}

std::atomic<int> event_to_raise{-1};
void RaiseEventFromHandler(int) {
  const int saved = errno;
  const uint64_t one = 1;
  (void)!::write(event_to_raise.load(), &one, sizeof one);
  errno = saved;
}

// Raises the eventfd `fd`, now or from a SIGUSR1 handler in thread
// `target`; then, should `*done` not be set within 2 s, calls `fallback`, so
// that a cancel that the call missed fails the test instead of hanging it.
template <typename Fallback>
void RaiseEvent(int fd, bool from_handler, pthread_t target, const std::atomic<bool>* done,
                Fallback fallback) {
  if (from_handler) {
    event_to_raise = fd;
    ::pthread_kill(target, SIGUSR1);
  } else {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
  while (!*done && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(1));
  if (!*done) fallback();
}

// A Read blocked on a silent peer and a Write blocked on full buffers, with
// no time-out but a cancel_fd, each ended by the cancel from another thread
// and from a signal handler in the blocked thread. Once a wait has seen the
// cancel, later calls fail at once, whatever the peer sends.
TEST(TcpStreamTest, CancelEndsABlockedCall) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  for (const bool writing : {false, true}) {
    for (const bool from_handler : {false, true}) {
      const std::string op = writing ? "write" : "read";
      const std::string name = op + (from_handler ? " handler" : " thread");
      const int cancel = ::eventfd(0, EFD_CLOEXEC);
      ASSERT_GE(cancel, 0);
      Pair p;
      ASSERT_NO_FATAL_FAILURE(Connect(listener, address, &p, {.cancel_fd = cancel}));
      ScopedUsr1 handler(RaiseEventFromHandler);
      std::atomic<bool> done{false};
      ByteStream* const stream = p.client.get();
      std::thread canceller = WhenInside(
          ::gettid(), kPollCalls, [cancel, from_handler, self = ::pthread_self(), &done, stream] {
            RaiseEvent(cancel, from_handler, self, &done, [stream] { stream->Interrupt(); });
          });
      IoResult got;
      char buf[16];
      if (writing) {
        got = WriteUntilError(*p.client);
      } else {
        got = p.client->Read(buf, sizeof buf);
      }
      done = true;
      canceller.join();
      EXPECT_EQ(got.count, 0u) << name;
      EXPECT_EQ(got.err.text(), op + " tcp " + address + ": cancelled") << name;
      EXPECT_TRUE(IsCancelled(got.err)) << name;

      ASSERT_TRUE(testing_support::WriteAll(p.server, "late"));
      EXPECT_EQ(p.client->Read(buf, sizeof buf).err.text(), "read tcp " + address + ": cancelled")
          << name;
      EXPECT_EQ(p.client->Write("x", 1).err.text(), "write tcp " + address + ": cancelled") << name;
      EXPECT_FALSE(p.client->Close()) << name;
      ::close(cancel);
    }
  }
}

// A dial into an accept queue that is full waits for the SYN's answer: the
// cancel ends it, from another thread or a signal handler, with or without a
// connect_timeout, long before the kernel would send the SYN again.
TEST(DialTcpTest, CancelEndsAConnect) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok()) << "the accept queue did not fill";
  const std::string address = hole.address();
  struct Case {
    const char* name;
    bool from_handler;
    milliseconds connect_timeout;
  } cases[] = {
      {"thread", false, milliseconds(0)},
      {"handler", true, milliseconds(0)},
      {"thread, under a deadline", false, milliseconds(5000)},
  };
  for (const Case& c : cases) {
    const int cancel = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(cancel, 0);
    ScopedUsr1 handler(RaiseEventFromHandler);
    std::atomic<bool> done{false};
    // Should the cancel be missed, room in the queue ends the connect a
    // second on, with a stream that fails the test.
    std::thread canceller =
        WhenInside(::gettid(), kPollCalls, [cancel, &c, self = ::pthread_self(), &done, &hole] {
          RaiseEvent(cancel, c.from_handler, self, &done, [&hole] { hole.Unblock(); });
        });
    const Clock::time_point start = Clock::now();
    auto [stream, err] =
        DialTcp(address, {.connect_timeout = c.connect_timeout, .cancel_fd = cancel});
    const Clock::duration took = Clock::now() - start;
    done = true;
    canceller.join();
    EXPECT_EQ(stream, nullptr) << c.name;
    EXPECT_EQ(err.text(), "dial tcp " + address + ": cancelled") << c.name;
    EXPECT_TRUE(IsCancelled(err)) << c.name;
    EXPECT_LT(took, milliseconds(900)) << c.name << ": the kernel's own retry comes at 1 s";
    ::close(cancel);
  }
}

// A cancel_fd that is readable already, an eventfd or a pipe: the dial fails
// at once and connects nowhere.
TEST(DialTcpTest, CancelledAlreadyConnectsNowhere) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  for (const bool pipe : {false, true}) {
    int fds[2] = {-1, -1};
    if (pipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ASSERT_EQ(::write(fds[1], "c", 1), 1);
    } else {
      fds[0] = ::eventfd(1, EFD_CLOEXEC);
      ASSERT_GE(fds[0], 0);
    }
    auto [stream, err] =
        DialTcp(address, {.connect_timeout = milliseconds(2000), .cancel_fd = fds[0]});
    EXPECT_EQ(stream, nullptr) << pipe;
    EXPECT_EQ(err.text(), "dial tcp " + address + ": cancelled") << pipe;
    EXPECT_TRUE(IsCancelled(err)) << pipe;
    EXPECT_FALSE(listener.Pending()) << pipe << ": a connection came in";
    uint64_t value = 0;  // an eventfd reads 8 bytes; the pipe's one is in it
    EXPECT_EQ(::read(fds[0], &value, sizeof value), pipe ? 1 : 8)
        << pipe << ": the cancel is left for its owner to read";
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

// WriteNow into a full send buffer returns at once with its error, on a
// stream without options (where Write would block for ever) and after a
// Write has timed out; once the peer reads, it takes bytes again.
TEST(TcpStreamTest, WriteNowNeverWaits) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const std::string chunk(1 << 20, 'w'), quit("\xfc\xff\x00\x00\x00\x00\x00\x00", 8);
  for (const bool timed : {false, true}) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(
        listener, address, &p, timed ? TcpOptions{.io_timeout = milliseconds(100)} : TcpOptions{}));
    IoResult got;
    if (timed) {
      got = WriteUntilError(*p.client);
      ASSERT_TRUE(IsTimeout(got.err)) << got.err.text();
      got = {};
    }
    // The room that frees up as the peer's buffer grows is too little to
    // wake a poll, but a send takes it: fill it too.
    for (int i = 0; i < 256 && !got.err; ++i) {
      got = p.client->WriteNow(chunk.data(), chunk.size());
    }
    const Clock::time_point start = Clock::now();
    got = p.client->WriteNow(quit.data(), quit.size());
    const Clock::duration took = Clock::now() - start;
    EXPECT_EQ(got.count, 0u) << timed;
    EXPECT_EQ(got.err.text(), "write tcp " + address + ": no room to send without waiting")
        << timed;
    EXPECT_FALSE(IsTimeout(got.err)) << timed;
    EXPECT_LT(took, milliseconds(50)) << timed;

    // Reading a little at a time frees room for the header soon.
    for (int i = 0; i < 64 && got.count == 0; ++i) {
      ASSERT_EQ(testing_support::ReadUpTo(p.server, 1 << 18).size(), 1u << 18);
      got = p.client->WriteNow(quit.data(), quit.size());
    }
    EXPECT_EQ(got.count, quit.size()) << timed << ": " << got.err.text();
  }
}

// A blocking connect (no options) that a signal interrupts goes on in the
// kernel; the dial waits for its end instead of failing with "interrupted
// system call". The connect waits on a full accept queue, which makes room
// once the dial polls; the SYN sent again a second later gets its answer.
TEST(DialTcpTest, SignalDuringABlockingConnect) {
  BlackHole hole;
  ASSERT_TRUE(hole.ok()) << "the accept queue did not fill";
  ScopedUsr1 handler(CountSignal);
  signals_seen = 0;
  const pid_t tid = ::gettid();
  std::thread signaller = WhenInside(tid, {SYS_connect}, [&hole, tid, self = ::pthread_self()] {
    ::pthread_kill(self, SIGUSR1);
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
    while (!InSyscall(tid, kPollCalls) && Clock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    hole.Unblock();
  });
  auto [stream, err] = DialTcp(hole.address());
  signaller.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_NE(stream, nullptr);
  EXPECT_EQ(signals_seen.load(), 1);
}

// The count of segments with data that the socket `fd` has sent.
uint32_t DataSegmentsOut(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_data_segs_out;
}

// A header written with WritePart leaves in one segment with the body that
// Write sends next; two Writes are two segments, since TCP_NODELAY is on.
TEST(TcpStreamTest, WritePartLeavesWithTheNextWrite) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string header("\x01\x00\x00\x00\x05\x00\x00\x00", 8), body = "hello";
  for (const bool part : {true, false}) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, listener.address(), &p));
    const int fd = dynamic_cast<TcpStream&>(*p.client).fd();
    const uint32_t before = DataSegmentsOut(fd);
    IoResult w = part ? p.client->WritePart(header.data(), header.size())
                      : p.client->Write(header.data(), header.size());
    EXPECT_FALSE(w.err) << part;
    EXPECT_EQ(w.count, header.size()) << part;
    w = p.client->Write(body.data(), body.size());
    EXPECT_EQ(w.count, body.size()) << part;
    EXPECT_EQ(testing_support::ReadUpTo(p.server, header.size() + body.size()), header + body)
        << part;
    EXPECT_EQ(DataSegmentsOut(fd) - before, part ? 1u : 2u) << part;

    EXPECT_EQ(p.client->WritePart(header.data(), 0).count, 0u) << part;
    EXPECT_FALSE(p.client->Close());
    EXPECT_EQ(p.client->WritePart(header.data(), header.size()).err.text(),
              "write tcp " + listener.address() + ": bad file descriptor")
        << part;
  }
}

// ---- what kind of failure each error is ----

// Puts scripted calls in base::system_calls for its life; the real ones come
// back after it.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& calls) : saved_(system_calls) {
    system_calls = calls;
  }
  ~ScopedSystemCalls() { system_calls = saved_; }
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  const SystemCalls saved_;
};

// Lookups that fail without asking any resolver, and a socket that cannot be had.
int NoSuchName(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }
int TryAgain(const char*, const char*, const addrinfo*, addrinfo**) { return EAI_AGAIN; }
int LookupOutOfFiles(const char*, const char*, const addrinfo*, addrinfo**) {
  errno = EMFILE;
  return EAI_SYSTEM;
}
int NoSocket(int, int, int) {
  errno = ENFILE;
  return -1;
}

// Each failure of the dial and of the stream, with the kind and the code that
// a program acts on (a reconnect policy: retry on ECONNREFUSED, give up on
// kInvalidArgument) and the very text it had before it carried either.
// Wrapping in a caller's context keeps both.
TEST(ErrorKindsTest, DialAndStreamFailures) {
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = listener.address();
  const int unused = testing_support::UnusedLoopbackPort();
  ASSERT_NE(unused, 0);
  const std::string refused = "127.0.0.1:" + std::to_string(unused);
  const int cancel = ::eventfd(1, EFD_CLOEXEC);  // readable from the start
  ASSERT_GE(cancel, 0);

  const auto with_calls = [](auto set, std::string_view to) {
    SystemCalls calls = system_calls;
    set(calls);
    const ScopedSystemCalls scoped(calls);
    return DialTcp(to).err;
  };
  // A connected pair, its server's end closed by `end_server`, and the
  // client's call after it.
  const auto after_peer = [&](void (*end_server)(Pair*), auto call) {
    Pair p;
    Connect(listener, address, &p);
    if (p.client == nullptr || p.server < 0) return Error::New("no connection");
    end_server(&p);
    return call(*p.client);
  };
  const auto read = [](ByteStream& s) {
    char buf[8];
    return s.Read(buf, sizeof buf).err;
  };

  struct Case {
    const char* name;
    std::function<Error()> make;
    std::string text;
    Error::Kind kind;
    int code;
  };
  const std::vector<Case> cases = {
      {"a refused connect", [&] { return DialTcp(refused).err; },
       "dial tcp " + refused + ": connect: connection refused", Error::Kind::kSystem, ECONNREFUSED},
      {"a refused connect that does not block",
       [&] { return DialTcp(refused, {.connect_timeout = milliseconds(5000)}).err; },
       "dial tcp " + refused + ": connect: connection refused", Error::Kind::kSystem, ECONNREFUSED},
      {"a reset by the peer", [&] { return after_peer(ResetFromServer, read); },
       "read tcp " + address + ": connection reset by peer", Error::Kind::kSystem, ECONNRESET},
      {"a write after the peer reset",
       [&] {
         return after_peer(ResetFromServer, [&](ByteStream& s) {
           (void)read(s);
           return s.Write("x", 1).err;
         });
       },
       "write tcp " + address + ": broken pipe", Error::Kind::kSystem, EPIPE},
      {"writes after the peer closed",
       [&] {
         return after_peer([](Pair* p) { ::close(std::exchange(p->server, -1)); },
                           [&](ByteStream& s) {
                             // Once the peer's end of stream has come, the first write is
                             // taken; the peer's answer, a reset, makes a later one fail.
                             if (read(s) != EndOfStream()) return Error::New("no end of stream");
                             Error err;
                             for (int i = 0; i < 500 && !err; ++i) {
                               err = s.Write("x", 1).err;
                               if (!err) std::this_thread::sleep_for(milliseconds(2));
                             }
                             return err;
                           });
       },
       "write tcp " + address + ": broken pipe", Error::Kind::kSystem, EPIPE},
      {"a read after Close",
       [&] {
         return after_peer([](Pair*) {},
                           [&](ByteStream& s) {
                             (void)s.Close();
                             return read(s);
                           });
       },
       "read tcp " + address + ": bad file descriptor", Error::Kind::kSystem, EBADF},
      {"a socket that cannot be had",
       [&] { return with_calls([](SystemCalls& c) { c.socket = NoSocket; }, refused); },
       "dial tcp " + refused + ": socket: too many open files in system", Error::Kind::kSystem,
       ENFILE},
      {"a name that does not resolve",
       [&] {
         return with_calls([](SystemCalls& c) { c.getaddrinfo = NoSuchName; }, "localhost:1");
       },
       "dial tcp localhost:1: lookup localhost: name or service not known", Error::Kind::kLookup,
       EAI_NONAME},
      {"a resolver that cannot answer now",
       [&] { return with_calls([](SystemCalls& c) { c.getaddrinfo = TryAgain; }, "localhost:1"); },
       "dial tcp localhost:1: lookup localhost: temporary failure in name resolution",
       Error::Kind::kLookup, EAI_AGAIN},
      {"a lookup that failed in the system",
       [&] {
         return with_calls([](SystemCalls& c) { c.getaddrinfo = LookupOutOfFiles; }, "localhost:1");
       },
       "dial tcp localhost:1: lookup localhost: too many open files", Error::Kind::kSystem, EMFILE},
      {"no address", [] { return DialTcp("").err; }, "dial tcp: missing address",
       Error::Kind::kInvalidArgument, 0},
      {"a missing port", [] { return DialTcp("127.0.0.1").err; },
       "dial tcp 127.0.0.1: missing port in address", Error::Kind::kInvalidArgument, 0},
      {"an invalid port", [] { return ParseTcpAddress("127.0.0.1:65536").err; },
       "dial tcp 127.0.0.1:65536: invalid port", Error::Kind::kInvalidArgument, 0},
      // The narrower kinds win over the errno that the code saw on the way.
      {"a wait past its bound (EAGAIN, then a poll that ran out)",
       [&] {
         auto [stream, err] = DialTcp(address, {.io_timeout = milliseconds(20)});
         if (err) return err;
         const int server = listener.Accept();
         err = read(*stream);
         if (server >= 0) ::close(server);
         return err;
       },
       "read tcp " + address + ": i/o timeout", Error::Kind::kTimeout, 0},
      {"a cancelled dial", [&] { return DialTcp(address, {.cancel_fd = cancel}).err; },
       "dial tcp " + address + ": cancelled", Error::Kind::kCancelled, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.make();
    EXPECT_EQ(err.text(), c.text);
    EXPECT_EQ(static_cast<int>(err.kind()), static_cast<int>(c.kind));
    EXPECT_EQ(err.code(), c.code);
    const Error wrapped = Error::Wrap("Dial", err);
    EXPECT_EQ(wrapped.text(), "Dial: " + c.text);
    EXPECT_EQ(static_cast<int>(wrapped.kind()), static_cast<int>(c.kind));
    EXPECT_EQ(wrapped.code(), c.code);
  }
  ::close(cancel);
}

// A stream that defines only Read, Write and Close: WritePart and WriteNow
// are its Write, and Interrupt and SetDeadline do nothing.
TEST(ByteStreamTest, DefaultsWriteAndDoNothing) {
  class Recorder final : public ByteStream {
   public:
    IoResult Read(char*, size_t) override { return {0, EndOfStream()}; }
    IoResult Write(const char* buf, size_t len) override {
      written.append(buf, len);
      return {len, {}};
    }
    Error Close() override { return {}; }
    std::string written;
  } s;
  EXPECT_EQ(s.WritePart("head", 4).count, 4u);
  s.Interrupt();
  s.SetDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(s.Write("body", 4).count, 4u);
  EXPECT_EQ(s.WriteNow("quit", 4).count, 4u);
  EXPECT_EQ(s.written, "headbodyquit");
  EXPECT_FALSE(s.Close());
}

}  // namespace
}  // namespace tolvane::base
