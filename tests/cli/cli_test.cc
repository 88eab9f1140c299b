// The tolvane executable run as a process: its command line, its exit status,
// what it prints where, and what the server receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/tcp_stream.h"
#include "tests/support/frames.h"
#include "tests/support/loopback.h"
#include "tests/support/standin.h"
#include "tests/support/subprocess.h"

namespace {

using testing_support::Header;
using testing_support::kQuit;

using testing_support::Finished;
using testing_support::Run;
using testing_support::RunOptions;
using testing_support::StandinServer;

const std::string kTool = TOLVANE_BIN;
const std::string kServer = STANDIN_BIN;

const std::string kListing =
    "  -a=\"127.0.0.1:5000\": dfhack rpc server address\n"
    "  -d=false: print debug messages\n"
    "  -h=false: help\n";
const std::string kUsage = "usage: tolvane [-h] [-a address] [-d] cmd [arg...]\n" + kListing;
const std::string kGenericUsage = "Usage of " + kTool + ":\n" + kListing;

Finished Tool(std::vector<std::string> args, const RunOptions& options = {}) {
  args.insert(args.begin(), kTool);
  return Run(args, options);
}

// Strips the logger's "YYYY/MM/DD HH:MM:SS " from every line, failing the test
// for a line without it.
std::vector<std::string> LogLines(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t nl = err.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "unterminated line in: " << err;
    if (nl == std::string::npos) nl = err.size();
    std::string line = err.substr(start, nl - start);
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    lines.push_back(std::regex_replace(line, prefix, ""));
    start = nl + 1;
  }
  return lines;
}

// The bytes of text that the tool holds before it streams.
constexpr size_t kHeld = 16u << 20;
// A command that prints for longer than any test runs.
const std::string kEndless = "1000000000000000";

const std::string kHandshakeRequest("DFHack?\n\x01\0\0\0", 12);

// The text of the server's "big" command: numbered 64-byte lines.
std::string BigText(size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  char line[80];
  for (unsigned long long k = 0; s.size() < bytes; ++k) {
    std::snprintf(line, sizeof line, "%012llu abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX\n",
                  k);
    s += line;
  }
  s.resize(bytes);
  return s;
}

TEST(CommandLineTest, UsageAndParseFailuresNeverConnect) {
  // A listener that would see any connection attempt.
  testing_support::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string a = listener.address();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, kUsage},
      {{"-a", a, "-d"}, 2, kUsage},
      {{"-a", a, "--"}, 2, kUsage},
      {{"-h"}, 0, kUsage},
      {{"-a", a, "-h", "echo"}, 0, kUsage},
      {{"-d", "-a=" + a, "-h"}, 0, kUsage},
      {{"-a", a, "-help", "echo"}, 2, kGenericUsage},
      {{"--help"}, 2, kGenericUsage},
      {{"-a", a, "-h", "-x", "echo"}, 2, "flag provided but not defined: -x\n" + kGenericUsage},
      {{"--x=1", "echo"}, 2, "flag provided but not defined: -x\n" + kGenericUsage},
      {{"-a"}, 2, "flag needs an argument: -a\n" + kGenericUsage},
      {{"-d=maybe", "echo"},
       2,
       "invalid boolean value \"maybe\" for -d: parse bool \"maybe\": invalid syntax\n" +
           kGenericUsage},
      {{"---a", "echo"}, 2, "bad flag syntax: ---a\n" + kGenericUsage},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& s : c.args) name += s + " ";
    SCOPED_TRACE(name);
    Finished f = Tool(c.args);
    EXPECT_TRUE(f.exited);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.out, "");
  }
  // Nothing above connected: the tool has ended, so a connection it made
  // would be waiting in the listener's queue.
  EXPECT_FALSE(listener.Pending());
  // The check itself works: a connection is seen.
  auto [probe, err] = tolvane::base::DialTcp(a);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(listener.Pending());
}

TEST(CommandLineTest, DialFailuresReportTheErrorLine) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing_support::UnusedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-a", refused, "echo"}, "dial tcp " + refused + ": connect: connection refused"},
      {{"-a=", "echo"}, "dial tcp: missing address"},
      {{"-a", "127.0.0.1", "echo"}, "dial tcp 127.0.0.1: missing port in address"},
      {{"-a", "127.0.0.1:http0", "echo"}, "dial tcp 127.0.0.1:http0: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Finished f = Tool(c.args);
    EXPECT_TRUE(f.exited);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(LogLines(f.err), std::vector<std::string>{c.line});
  }
}

class ToolAgainstServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.address().empty()) << "stand-in server did not start";
  }
  Finished Tool(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), {"-a", server_.address()});
    return ::Tool(args, options);
  }
  StandinServer server_{kServer};
};

TEST_F(ToolAgainstServerTest, CommandsAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::vector<std::string> err_lines;
  } cases[] = {
      {{"echo", "hello", "", "-a", "x"}, "hello  -a x\n", 0, {}},
      {{"print", "no", "newline"}, "no newline", 0, {}},
      {{"silent"}, "", 0, {}},
      {{"fail", "3"}, "failing with 3\n", 1, {"target object not found"}},
      {{"fail", "1"}, "failing with 1\n", 1, {"failure"}},
      {{"fail", "0"}, "failing with 0\n", 0, {}},
      {{"fail", "42"}, "failing with 42\n", 1, {"rpc call failed with unknown result code 42"}},
      {{"no-such-command"}, "", 1, {"command not implemented or plugin not loaded"}},
      {{"--", "-h"}, "", 1, {"command not implemented or plugin not loaded"}},
      {{"color"}, "red green blue uncoloured\n", 0, {}},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Finished f = Tool(c.args);
    EXPECT_TRUE(f.exited);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(LogLines(f.err), c.err_lines);
    EXPECT_EQ(server_.NextLine(), "conn " + std::to_string(++conn) + ": quit");
  }
}

TEST_F(ToolAgainstServerTest, ServerReceivesHandshakeRequestAndQuit) {
  Finished f = Tool({"echo", "a", ""});
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_EQ(server_.NextLine(), "conn 1: quit");
  const std::string body(
      "\x0a\x04"
      "echo"
      "\x12\x01"
      "a"
      "\x12\x00",
      11);
  EXPECT_EQ(server_.Received(1), kHandshakeRequest + Header(1, 11) + body + kQuit);
}

TEST_F(ToolAgainstServerTest, DebugLinesTraceTheExchangeBeforeTheErrorLine) {
  Finished f = Tool({"-d", "fail", "2"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "failing with 2\n");
  const std::vector<std::string> want = {
      "ShakeHands: sending handshake request: \"DFHack?\\n\\x01\\x00\\x00\\x00\"",
      "ShakeHands: received handshake response: \"DFHack!\\n\\x01\\x00\\x00\\x00\"",
      "readHeader: received header [fd ff 00 00 13 00 00 00]",
      "readHeader: unmarshaled header: &{id:-3 size:19}",
      "readHeader: received header [fe ff 00 00 02 00 00 00]",
      "readHeader: unmarshaled header: &{id:-2 size:2}",
      "Close: sending quit request",
      "wrong arguments or ui state",
  };
  EXPECT_EQ(LogLines(f.err), want);
}

TEST_F(ToolAgainstServerTest, LargeOutputArrivesIntact) {
  // Below, at and past the bound up to which the tool holds the text, in
  // small fragments, in 64 KiB ones and in fragments larger than its batch.
  struct Case {
    const char* command;
    size_t bytes;
    size_t chunk;
  } cases[] = {
      {"big", 100000, 64},       {"big", kHeld, 65536},     {"big", kHeld + 1, 65536},
      {"stream", 40u << 20, 64}, {"big", 48u << 20, 65536}, {"big", 40u << 20, 5u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.bytes) + " " +
                 std::to_string(c.chunk));
    Finished f = Tool({c.command, std::to_string(c.bytes), std::to_string(c.chunk)});
    ASSERT_EQ(f.status, 0) << f.err;
    ASSERT_EQ(f.out.size(), c.bytes);
    EXPECT_TRUE(f.out == BigText(c.bytes));
  }
}

// The writes of a command's text with the debug lines on, when `bytes` come
// in replies of `chunk` bytes and each past the bound goes out on its own:
// (replies read before the write, its bytes).
std::vector<std::pair<int, size_t>> OneWritePerReply(size_t bytes, size_t chunk) {
  const auto held = static_cast<int>(kHeld / chunk);
  std::vector<std::pair<int, size_t>> writes = {{held + 1, kHeld + chunk}};
  for (size_t at = kHeld + chunk; at < bytes; at += chunk)
    writes.emplace_back(static_cast<int>(at / chunk) + 1, chunk);
  return writes;
}

TEST_F(ToolAgainstServerTest, DebugLinesAndTextComeInTheOrderWritten) {
  // Standard output and error in one pipe show when the text is written
  // against the replies read: up to the bound once, after the verdict; past
  // it, each fragment as it arrives, after its reply's debug lines, however
  // small the fragments and however many replies one read of the socket
  // brings ("stream" sends them all in one write loop).
  const size_t mib = 1 << 20;
  struct Case {
    const char* command;
    size_t bytes;
    size_t chunk;
    std::vector<std::pair<int, size_t>> writes;  // replies read before each write, its bytes
  } cases[] = {
      {"big", 16 * mib, mib, {{17, 16 * mib}}},
      {"big", 20 * mib, mib, {{17, 17 * mib}, {18, mib}, {19, mib}, {20, mib}}},
      {"big", 16 * mib + 256 * 1024, 16 * 1024, OneWritePerReply(16 * mib + 256 * 1024, 16 * 1024)},
      {"stream", 17 * mib, 4096, OneWritePerReply(17 * mib, 4096)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.bytes) + " " +
                 std::to_string(c.chunk));
    RunOptions merged;
    merged.merge_stderr = true;
    Finished f = Tool({"-d", c.command, std::to_string(c.bytes), std::to_string(c.chunk)}, merged);
    ASSERT_EQ(f.status, 0) << f.out.substr(0, 2000);
    std::vector<std::pair<int, size_t>> writes;
    std::string text, last_line;
    int replies = 0;
    bool in_text = false;
    for (size_t at = 0; at < f.out.size();) {
      size_t end = f.out.find('\n', at);
      end = end == std::string::npos ? f.out.size() : end + 1;
      const std::string_view line(f.out.data() + at, end - at);
      at = end;
      // A debug line begins with the date ("2026/12/20 "), a text line with a number.
      if (line.size() > 20 && line[4] == '/' && line[7] == '/') {
        last_line = line.substr(20);
        if (last_line.rfind("readHeader: unmarshaled header", 0) == 0) ++replies;
        in_text = false;
        continue;
      }
      if (!in_text) writes.emplace_back(replies, 0);
      in_text = true;
      writes.back().second += line.size();
      text.append(line);
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(last_line, "Close: sending quit request\n");
    EXPECT_TRUE(text == BigText(c.bytes));
    EXPECT_EQ(server_.NextLine(), "conn " + std::to_string(&c - cases + 1) + ": quit");
  }
}

TEST_F(ToolAgainstServerTest, MemoryStaysBoundedPastTheBound) {
#if TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers' own memory says nothing about the tool's";
#endif
  // Memory figures of the plain build, as any run outside a sanitizer or
  // memcheck sees them; a bound, not a timing.
  const size_t bytes = 128u << 20;
  Finished f = Tool({"big", std::to_string(bytes), "65536"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_LT(f.max_rss_kib, 32 * 1024);
  ASSERT_EQ(f.out.size(), bytes);
  EXPECT_TRUE(f.out == BigText(bytes));

  // Far more text than the address space would hold.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  RunOptions limited;
  limited.address_space = 256u << 20;
  limited.stdout_fd = null;
  f = Tool({"big", std::to_string(400u << 20), "65536"}, limited);
  ::close(null);
  EXPECT_TRUE(f.exited) << "signal " << f.signal;
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "");
}

TEST_F(ToolAgainstServerTest, UnwritableStdoutFailsTheRun) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  RunOptions options;
  options.stdout_fd = full;
  Finished f = Tool({"echo", "x"}, options);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(LogLines(f.err), std::vector<std::string>{"write stdout: no space left on device"});
  // The command's own failure wins over the write's.
  Finished failed = Tool({"fail", "3"}, options);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(LogLines(failed.err), std::vector<std::string>{"target object not found"});
  // Nothing to write, nothing to fail.
  Finished silent = Tool({"silent"}, options);
  EXPECT_EQ(silent.status, 0) << silent.err;
  // Past the bound the failed write ends the run at once, also while the
  // command would print for ever.
  Finished endless = Tool({"big", kEndless}, options);
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(LogLines(endless.err),
            std::vector<std::string>{"write stdout: no space left on device"});
  ::close(full);
}

TEST_F(ToolAgainstServerTest, ClosedPipeEndsBySigpipeAfterQuitting) {
  RunOptions options;
  options.close_stdout_pipe = true;
  Finished f = Tool({"echo", "x"}, options);
  EXPECT_TRUE(f.signaled);
  EXPECT_EQ(f.signal, SIGPIPE);
  EXPECT_EQ(f.err, "");
  ASSERT_EQ(server_.NextLine(), "conn 1: quit");
  const std::string received = server_.Received(1);
  EXPECT_EQ(received.substr(received.size() - 8), kQuit);
  // Past the bound, also while the command would print for ever.
  f = Tool({"big", kEndless}, options);
  EXPECT_TRUE(f.signaled);
  EXPECT_EQ(f.signal, SIGPIPE);
  EXPECT_EQ(f.err, "");
}

TEST_F(ToolAgainstServerTest, ClosedStandardDescriptorsNeverCarryTheConnection) {
  // Started without standard output: the text cannot be written, and the
  // socket must not have taken descriptor 1 in its place.
  RunOptions no_stdout;
  no_stdout.no_stdout = true;
  Finished f = Tool({"echo", "x"}, no_stdout);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(LogLines(f.err), std::vector<std::string>{"write stdout: bad file descriptor"});
  ASSERT_EQ(server_.NextLine(), "conn 1: quit");

  // Without standard error the debug lines are lost, and nothing else.
  RunOptions no_stderr;
  no_stderr.no_stderr = true;
  f = Tool({"-d", "echo", "y"}, no_stderr);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "y\n");
  ASSERT_EQ(server_.NextLine(), "conn 2: quit");
}

TEST_F(ToolAgainstServerTest, ClosedStderrPipeDoesNotCutTheExchange) {
  // Debug lines into a pipe nobody reads: the run still completes and quits.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  RunOptions options;
  options.stderr_fd = p[1];
  Finished f = Tool({"-d", "echo", "z"}, options);
  ::close(p[1]);
  EXPECT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "z\n");
  EXPECT_EQ(server_.NextLine(), "conn 1: quit");
}

// A server in this process that answers the handshake with `answer` and then
// records what it receives until the client hangs up.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      const int c = listener_.Accept();
      if (c < 0) return;
      received_ = testing_support::ReadUpTo(c, 12);
      testing_support::WriteAll(c, answer_);
      received_ += testing_support::ReadUpTo(c, 1 << 20);
      ::close(c);
    });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return listener_.address(); }
  std::string Received() {
    thread_.join();
    return received_;
  }

 private:
  testing_support::LoopbackListener listener_;
  std::string answer_;
  std::string received_;
  std::thread thread_;
};

TEST(HandshakeFailureTest, NothingOnStdoutAndTheConnectionIsClosed) {
  RawServer server(std::string("DFHack!\n\x02\0\0\0", 12));
  Finished f = Tool({"-a", server.address(), "echo", "x"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(LogLines(f.err),
            std::vector<std::string>{"ShakeHands: received wrong hand shake response: "
                                     "\"DFHack!\\n\\x02\\x00\\x00\\x00\""});
  EXPECT_EQ(server.Received(), kHandshakeRequest + kQuit);
}

}  // namespace
