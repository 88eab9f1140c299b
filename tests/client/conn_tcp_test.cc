// Dial and a whole connection against a real listener on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "client/framing.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"

namespace tolvane {
namespace {

using testing_support::Bytes;
using testing_support::Header;

// The client runs on the test's own thread and the peer on another. The peer stores what it read
// in `received`, which is looked at only after join() and so needs no lock.
TEST(DialTest, HandshakeHeaderBodyAndQuit) {
  testing_support::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::string received;
  // The answer, a header and its body leave in one write, so the handshake
  // must not swallow what follows its 12 bytes.
  std::thread server([&] {
    const int fd = listener.Accept();
    if (fd < 0) return;
    received = testing_support::ReadUpTo(fd, handshakeRequest.size());
    // After the 12-byte answer comes a text reply with id 0xfffd (-3) and size 9, then a result
    // header with id 0xffff (-1) and size 0. The 9 bytes are an outer tag with length 7, an inner
    // tag with length 5, and the five letters.
    testing_support::WriteAll(
        fd, std::string(handshakeResponse) + Bytes({0xfd, 0xff, 0, 0, 9, 0, 0, 0}) +
                "\x0a\x07\x0a\x05hello" + Bytes({0xff, 0xff, 0, 0, 0, 0, 0, 0}));
    received += testing_support::ReadUpTo(fd, 1024);  // until the client closes
    ::close(fd);
  });

  auto [conn, err] = Dial(listener.address(), false);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->ShakeHands());
  auto [output, run_err] = conn->RunCommand("ls", {});
  EXPECT_FALSE(run_err) << run_err.text();
  EXPECT_EQ(output.ToString(), "hello");
  // Close has to come before join: the server's last ReadUpTo asks for 1024 bytes, more than the
  // client sends, so it returns when the connection ends.
  EXPECT_FALSE(conn->Close());
  server.join();
  // The command's body is 4 bytes: a tag, length 2 and the name; the empty argument list adds
  // nothing. The quit header, id 0xfffc (-4) with size 0, comes last.
  EXPECT_EQ(received, std::string(handshakeRequest) + Header(idRunCommand, 4) + "\x0a\x02ls" +
                          Bytes({0xfc, 0xff, 0, 0, 0, 0, 0, 0}));
}

TEST(DialTest, NothingListeningGivesTheDialErrorAndNoLine) {
  const int port = testing_support::UnusedLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testing_support::LogCapture log;
  auto [conn, err] = Dial(address, true);
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_EQ(log.Raw(), "");
}

// A server that answers the handshake, takes the request's first bytes, then
// keeps silent, or stops reading altogether, until the client goes.
class StallingServer {
 public:
  explicit StallingServer(bool read_request) {
    // The thread uses listener_ and done_, which are declared ahead of thread_ and so are already
    // built when it starts.
    thread_ = std::thread([this, read_request] {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      (void)testing_support::ReadUpTo(fd, handshakeRequest.size());
      testing_support::WriteAll(fd, std::string(handshakeResponse));
      // The smallest receive buffer, so that a large request fills it at once.
      const int small = 1;
      if (!read_request) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (read_request) {
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }  // until the client goes
      } else {
        done_.get_future().wait();
      }
      ::close(fd);
    });
  }
  // A promise can be set once, and a second set_value would throw out of the destructor, hence the
  // flag. done_ lets a non-reading server go, but a reading one ends when the client's connection
  // does, so the tests close theirs before the server leaves scope.
  ~StallingServer() {
    if (!released_) done_.set_value();
    thread_.join();
  }
  std::string address() const { return listener_.address(); }
  void Release() {
    released_ = true;
    done_.set_value();
  }

 private:
  testing_support::LoopbackListener listener_;
  std::promise<void> done_;
  bool released_ = false;
  std::thread thread_;
};

using namespace std::chrono_literals;

// A request large enough to fill every buffer on the way to a peer that has
// stopped reading.
const std::vector<std::string> kHugeArgs = {std::string(64 << 20, 'a')};

TEST(CancelTest, FromAnotherThreadDuringAReadAndAWrite) {
  struct Case {
    const char* name;
    bool server_reads;
    std::vector<std::string> args;
  } cases[] = {
      {"read of a reply that never comes", true, {}},
      {"write of a request that the peer does not take", false, kHugeArgs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.server_reads);
    auto [dialed, err] = Dial(server.address(), false);
    ASSERT_FALSE(err) << err.text();
    const Conn& conn = *dialed;  // a lambda may not take a structured binding (clang 14)
    ASSERT_FALSE(conn.ShakeHands());
    auto call = std::async(std::launch::async, [&] { return conn.RunCommand("cmd", c.args).err; });
    EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout) << "the call blocks";
    conn.Cancel();
    // If Cancel did not wake the blocked call, this wait would run out and the assertion would
    // fail.
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    const Error run_err = call.get();
    EXPECT_EQ(run_err.text(), "RunCommand: cancelled");
    EXPECT_TRUE(IsCancelled(run_err));
    EXPECT_FALSE(conn.Usable());
    (void)conn.Close();
    conn.Cancel();  // after Close: touches nothing
  }
}

TEST(TimeoutTest, ConnectToAnAddressThatNeverAnswers) {
  testing_support::BlackHole hole;
  ASSERT_TRUE(hole.ok());
  auto [conn, err] = Dial(hole.address(), DialOptions{.connect_timeout = 100ms});
  EXPECT_FALSE(conn);
  // A connect that runs out of time has no `connect:` step in its text, unlike the refused one
  // above.
  EXPECT_EQ(err.text(), "dial tcp " + hole.address() + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(err));
}

TEST(TimeoutTest, SilentAndStuckServers) {
  {
    // Accepts and never answers the handshake.
    testing_support::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    // Nothing calls Accept here. The kernel completes the connection from the listen queue, so
    // Dial succeeds and the handshake's read is the first to meet the time limit.
    auto [conn, err] = Dial(listener.address(), DialOptions{.io_timeout = 100ms});
    ASSERT_FALSE(err) << err.text();
    const Error shake = conn->ShakeHands();
    // A timeout is reported as the read's own error, not as a wrong handshake answer, and so keeps
    // its class.
    EXPECT_EQ(shake.text(), "ShakeHands: read tcp " + listener.address() + ": i/o timeout");
    EXPECT_TRUE(IsTimeout(shake));
    EXPECT_FALSE(conn->Usable());
    (void)conn->Close();
  }
  struct Case {
    const char* name;
    bool server_reads;
    std::vector<std::string> args;
    std::string want_prefix;
  } cases[] = {
      {"silent after the handshake", true, {}, "RunCommand: readHeader: read tcp "},
      {"stops reading the request", false, kHugeArgs, "RunCommand: write tcp "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.server_reads);
    auto [conn, err] = Dial(server.address(), DialOptions{.io_timeout = 100ms});
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(conn->ShakeHands());
    const Error run_err = conn->RunCommand("cmd", c.args).err;
    EXPECT_EQ(run_err.text(), c.want_prefix + server.address() + ": i/o timeout");
    EXPECT_TRUE(IsTimeout(run_err));
    EXPECT_FALSE(conn->Usable());
    const Error again = conn->RunCommand("cmd", {}).err;
    EXPECT_EQ(std::string(again.text()),
              "connection unusable after: " + std::string(run_err.text()));
    // The later error quotes the timeout's text but does not take over its class: IsTimeout holds
    // just for the call that ran out of time.
    EXPECT_FALSE(IsTimeout(again));
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace tolvane
