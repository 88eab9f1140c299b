// What a step of the stand-in server sends through a ReplyWriter, read back
// from a socket pair: for tests that run its commands and methods in-process.
#ifndef TOLVANE_TESTS_TOOLS_REPLIES_SENT_H_
#define TOLVANE_TESTS_TOOLS_REPLIES_SENT_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tolvane/error.h"
#include "tools/standin/replies.h"

namespace standin {

// The bytes that `step(ReplyWriter&)` writes; the step must succeed.
template <typename Step>
std::string RepliesSent(Step&& step) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  ReplyWriter out(fds[0]);
  const tolvane::Error err = step(out);
  EXPECT_FALSE(err) << err.text();
  ::close(fds[0]);
  reader.join();
  ::close(fds[1]);
  return got;
}

}  // namespace standin

#endif  // TOLVANE_TESTS_TOOLS_REPLIES_SENT_H_
