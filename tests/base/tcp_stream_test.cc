#include "base/tcp_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/write_all.h"
#include "tests/support/loopback.h"

namespace tolvane::base {
namespace {

using testing_support::LoopbackListener;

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
  }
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

void Connect(const LoopbackListener& listener, const std::string& address, Pair* p) {
  auto [stream, err] = DialTcp(address);
  ASSERT_FALSE(err) << err.text();
  p->client = std::move(stream);
  p->server = listener.Accept();
  ASSERT_GE(p->server, 0);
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
  // Lingering zero seconds makes close send a reset.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(p.server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
  ::close(std::exchange(p.server, -1));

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

}  // namespace
}  // namespace tolvane::base
