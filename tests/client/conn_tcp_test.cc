// Dial and a whole connection against a real listener on loopback.
#include <gtest/gtest.h>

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
  EXPECT_FALSE(conn->Close());
  server.join();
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

}  // namespace
}  // namespace tolvane
