// A connection that a long-running program keeps: With handles, each with a
// bound and a cancel of its own for its calls, and Reset, which dials the
// same address again after the server went away. Against peers on loopback
// that keep silent or answer a byte at a time, and the stand-in server,
// stopped and started again on the same port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/standin.h"
#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::LoopbackListener;
using testing_support::StandinServer;

const std::string kStandin = STANDIN_BIN;
constexpr std::string_view kHandshakeAnswer{"DFHack!\n\x01\x00\x00\x00", 12};

// A peer that answers the handshake of each connection it accepts (one
// byte every `drip`, or all at once), then says nothing more, until it ends.
class SilentPeer {
 public:
  explicit SilentPeer(std::chrono::milliseconds drip = 0ms) {
    thread_ = std::thread([this, drip] {
      std::vector<int> fds;
      while (!stop_) {
        if (!listener_.Pending(10)) continue;
        const int fd = listener_.Accept();
        if (fd < 0) break;
        fds.push_back(fd);
        (void)testing_support::ReadUpTo(fd, 12);
        for (size_t i = 0; i < kHandshakeAnswer.size() && !stop_; ++i) {
          const size_t n = drip.count() > 0 ? 1 : kHandshakeAnswer.size();
          (void)testing_support::WriteAll(fd, kHandshakeAnswer.substr(i, n));
          i += n - 1;
          if (drip.count() > 0) std::this_thread::sleep_for(drip);
        }
      }
      for (const int fd : fds) ::close(fd);
    });
  }
  ~SilentPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string address() const { return listener_.address(); }

 private:
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each call's bound: the handle's, else the connection's own; past it the
// call's own error, a time-out that leaves every copy out of step.
TEST(WithTest, EachCallIsBoundedByItsHandleOrTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds handle, connection;
    std::chrono::milliseconds drip;  // the handshake's pace; 0: ShakeHands is not bounded here
    std::string want;
  } cases[] = {
      {"the handle's bound", 100ms, 0ms, 0ms, "RunCommand: call deadline exceeded (100 ms)"},
      {"the connection's, the handle having none", 0ms, 150ms, 0ms,
       "RunCommand: call deadline exceeded (150 ms)"},
      {"the handle's over the connection's", 80ms, 5000ms, 0ms,
       "RunCommand: call deadline exceeded (80 ms)"},
      {"a slow drip of the handshake", 150ms, 0ms, 40ms,
       "ShakeHands: call deadline exceeded (150 ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentPeer peer(c.drip);
    DialOptions options;
    // Longer than the bounds, but shorter than a wait for nothing: shorter
    // than the whole drip, longer than each of its waits.
    options.io_timeout = c.drip.count() > 0 ? 100ms : 1000ms;
    options.call_timeout = c.connection;
    auto [conn, err] = Dial(peer.address(), options);
    ASSERT_FALSE(err) << err.text();
    CallOptions bound;
    bound.timeout = c.handle;
    const Conn handle = conn->With(bound);
    const Clock::time_point start = Clock::now();
    Error call_err;
    if (c.drip.count() > 0) {
      call_err = handle.ShakeHands();
    } else {
      ASSERT_FALSE(conn->ShakeHands());
      call_err = handle.RunCommand("x", {}).err;
    }
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(call_err.text(), c.want);
    EXPECT_TRUE(IsTimeout(call_err));
    EXPECT_FALSE(conn->Usable()) << "out of step for every copy";
    EXPECT_FALSE(handle.Usable());
    (void)conn->Close();
  }
}

// The handle's source ends a call under way through it, waking the wait on
// the stream at once; cancelled before a call, it refuses that call alone,
// and the connection stays in step, for the handle's next call too.
TEST(WithTest, TheHandlesSourceCancelsItsCalls) {
  {
    SilentPeer peer;
    auto [conn, err] = Dial(peer.address());
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(conn->ShakeHands());
    CallOptions options;
    options.cancel = CancelSource();
    const Conn handle = conn->With(options);
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      options.cancel->Cancel();
    });
    const Error call_err = handle.RunCommand("x", {}).err;
    canceller.join();
    EXPECT_EQ(call_err.text(), "RunCommand: cancelled");
    EXPECT_TRUE(IsCancelled(call_err));
    EXPECT_FALSE(conn->Usable()) << "the call was under way";
    (void)conn->Close();
  }
  StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  auto [conn, err] = Connect(server.address());
  ASSERT_FALSE(err) << err.text();
  CallOptions options;
  options.cancel = CancelSource();
  options.cancel->Cancel();
  const Conn handle = conn->With(options);
  const Error refused = handle.GetVersion().err;
  EXPECT_EQ(refused.text(), "GetVersion: cancelled");
  EXPECT_TRUE(IsCancelled(refused));
  EXPECT_TRUE(conn->Usable()) << "nothing was written";
  EXPECT_EQ(conn->GetVersion().err.text(), "");
  EXPECT_EQ(handle.RunCommand("echo", {"x"}).err.text(), "RunCommand: cancelled");
  EXPECT_FALSE(handle.Reset()) << "a handle's source never refuses a Reset";
  EXPECT_EQ(conn->RunCommand("echo", {"x"}).output.ToString(), "x\n");
  EXPECT_FALSE(conn->Close());
}

// After the server restarts on the same port, Reset dials it again: every
// copy and handle uses the new stream, and the bindings start anew. A Reset
// that finds nothing listening leaves the connection out of step, to be
// tried again.
TEST(ResetTest, AfterTheServerRestartsOnTheSamePort) {
  auto server = std::make_unique<StandinServer>(kStandin);
  const std::string address = server->address();
  ASSERT_FALSE(address.empty());
  const std::string port = address.substr(address.rfind(':') + 1);
  auto [conn, err] = Connect(address);
  ASSERT_FALSE(err) << err.text();
  const Conn copy = *conn;
  const Conn handle = conn->With({});
  ASSERT_EQ(conn->GetVersion().err.text(), "");

  auto [other, other_err] = Connect(address);
  ASSERT_FALSE(other_err) << other_err.text();
  server.reset();  // the server goes away
  // A Reset that failed leaves no stream: Close only closes the connection.
  EXPECT_TRUE(other->Reset());
  EXPECT_FALSE(other->Close());
  EXPECT_EQ(other->Reset(), ClosedError());
  EXPECT_TRUE(conn->GetVersion().err);
  EXPECT_FALSE(copy.Usable());
  const Error refused = conn->Reset();
  EXPECT_EQ(refused.text(), "Reset: dial tcp " + address + ": connect: connection refused");
  EXPECT_FALSE(copy.Usable());
  EXPECT_EQ(copy.RunCommand("echo", {"x"}).err.text(),
            "connection unusable after: " + std::string(refused.text()));

  server = std::make_unique<StandinServer>(kStandin, std::vector<std::string>{"-port", port});
  ASSERT_EQ(server->address(), address);
  EXPECT_FALSE(copy.Reset());
  EXPECT_TRUE(conn->Usable());
  EXPECT_EQ(handle.GetVersion().err.text(), "");
  EXPECT_EQ(copy.RunCommand("echo", {"again"}).output.ToString(), "again\n");
  EXPECT_FALSE(conn->Close());
  ASSERT_EQ(server->NextLine(), "conn 1: quit");
  // The new connection shook hands and bound GetVersion anew.
  const std::string received = server->Received(1);
  EXPECT_EQ(received.substr(0, 12), "DFHack?\n\x01\x00\x00\x00" + std::string(3, '\0'));
  EXPECT_EQ(received.substr(12, 2), std::string("\x00\x00", 2)) << "a bind, id 0";
}

// Connect is Dial, then ShakeHands: a wrong answer is ShakeHands' error, and
// the connection is closed (the quit header, then the end) before Connect
// returns, with nothing to close for the caller.
TEST(ConnectTest, AWrongHandshakeClosesTheConnection) {
  LoopbackListener listener;
  std::string received;
  std::thread peer([&] {
    const int fd = listener.Accept();
    received = testing_support::ReadUpTo(fd, 12);
    (void)testing_support::WriteAll(fd, "HTTP/1.1 400");
    received += testing_support::ReadUpTo(fd, 64);  // up to the end of the stream
    ::close(fd);
  });
  auto [conn, err] = Connect(listener.address());
  peer.join();
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text(), "ShakeHands: received wrong hand shake response: \"HTTP/1.1 400\"");
  EXPECT_EQ(received, std::string("DFHack?\n\x01\x00\x00\x00", 12) +
                          std::string("\xfc\xff\x00\x00\x00\x00\x00\x00", 8))
      << "the request, the quit header, then the end";
  auto [refused, refused_err] = Connect("127.0.0.1");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused_err.text(), "dial tcp 127.0.0.1: missing port in address") << "Dial's error";
}

// What Reset refuses, touching nothing; a wrong answer to its handshake.
TEST(ResetTest, RefusalsAndAWrongHandshake) {
  StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  {
    auto [conn, err] = Connect(server.address());
    ASSERT_FALSE(err);
    ASSERT_FALSE(conn->Close());
    EXPECT_EQ(conn->Reset(), ClosedError());
  }
  {
    auto [conn, err] = Connect(server.address());
    ASSERT_FALSE(err);
    conn->Cancel();
    const Error refused = conn->Reset();
    EXPECT_EQ(refused.text(), "Reset: cancelled");
    EXPECT_TRUE(IsCancelled(refused));
    (void)conn->Close();
  }
  {
    DialOptions options;
    options.cancel = CancelSource();
    auto [conn, err] = Connect(server.address(), options);
    ASSERT_FALSE(err);
    options.cancel->Cancel();
    EXPECT_EQ(conn->Reset().text(), "Reset: cancelled");
    (void)conn->Close();
  }
  {
    const Conn conn(std::make_shared<testing_support::ScriptedStream>(), false);
    EXPECT_EQ(conn.Reset().text(), "Reset: the connection was not made by Dial");
  }
  {
    LoopbackListener listener;
    auto [conn, err] = Dial(listener.address());
    ASSERT_FALSE(err);
    std::thread wrong([&] {
      const int first = listener.Accept();
      const int second = listener.Accept();  // Reset's
      (void)testing_support::ReadUpTo(second, 12);
      (void)testing_support::WriteAll(second, "HTTP/1.1 400");
      ::close(second);
      ::close(first);
    });
    const Error err_reset = conn->Reset();
    wrong.join();
    EXPECT_EQ(err_reset.text(),
              "Reset: ShakeHands: received wrong hand shake response: \"HTTP/1.1 400\"");
    EXPECT_FALSE(conn->Usable());
    (void)conn->Close();
  }
}

// Cancel from another thread while Reset replaces the stream: either the
// Reset is refused or the next one is; neither may reach a stream that is
// gone (the thread sanitizer's stage runs this).
TEST(CancelTest, CancelRacingReset) {
  StandinServer server(kStandin);
  ASSERT_FALSE(server.address().empty());
  for (int round = 0; round < 20; ++round) {
    auto [conn, err] = Connect(server.address());
    ASSERT_FALSE(err) << err.text();
    std::thread canceller([&, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      conn->Cancel();
    });
    for (int i = 0; i < 5; ++i) (void)conn->Reset();
    canceller.join();
    EXPECT_EQ(conn->Reset().text(), "Reset: cancelled");
    EXPECT_FALSE(conn->Usable());
    (void)conn->Close();
  }
}

}  // namespace
}  // namespace tolvane
