// The system calls of a plain run: without time-outs or a cancel source the
// tool talks to the server with exactly the calls it always made, traced by
// strace (skipped where strace is missing; CI installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/standin.h"
#include "tests/support/subprocess.h"

namespace {

using testing_support::StandinServer;

// The calls that move the connection's bytes or wait on them, by name and,
// for sends, their flags; consecutive repeats are one (how many reads a reply
// takes depends on how the server's writes arrive).
std::vector<std::string> NetworkCalls(const std::string& trace) {
  static const std::regex call(
      R"(^(?:\[pid +\d+\] |\d+ +)?(socket|connect|setsockopt|getsockopt|fcntl|poll|ppoll|sendto|sendmsg|recvfrom|recvmsg|shutdown|writev|eventfd2)\((.*))");
  std::vector<std::string> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    std::string name = m[1];
    if (name == "sendto") {
      name += line.find("MSG_MORE") != std::string::npos ? "(more)" : "";
    } else if (name == "setsockopt") {
      name += line.find("TCP_NODELAY") != std::string::npos ? "(nodelay)" : "(other)";
    }
    if (calls.empty() || calls.back() != name) calls.push_back(name);
  }
  return calls;
}

TEST(SystemCallsTest, APlainRunMakesTheCallsItAlwaysMade) {
  const std::string strace = "/usr/bin/strace";
  if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  StandinServer server(STANDIN_BIN);
  ASSERT_FALSE(server.address().empty());
  char path[] = "/tmp/tolvane-strace-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::vector<std::string> argv = {strace, "-f", "-qq", "-o", path};
#if TOLVANE_SANITIZED
  // LeakSanitizer cannot run under ptrace: it ends the traced tool with a
  // fatal error of its own. The traced run goes without it.
  argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
  argv.insert(argv.end(), {TOLVANE_BIN, "-a", server.address(), "echo", "hi"});
  const testing_support::Finished run = testing_support::Run(argv);
  std::ifstream in(path);
  std::stringstream trace;
  trace << in.rdbuf();
  ::unlink(path);
  ASSERT_TRUE(run.exited && run.status == 0) << run.err;
  EXPECT_EQ(run.out, "hi\n");
  const std::vector<std::string> want = {
      "socket", "connect",  "setsockopt(nodelay)",
      "sendto", "recvfrom", "sendto(more)",
      "sendto", "recvfrom", "writev",
      "sendto",
  };
  EXPECT_EQ(NetworkCalls(trace.str()), want) << trace.str();
}

}  // namespace
