// The tool in hostile surroundings, as a process against the stand-in
// server: standard output or error a closed pipe, a non-blocking pipe with a
// slow reader, a file-size limit, a descriptor limit, an address-space
// limit. Whatever happens, the run ends as it says: with its status or by
// SIGPIPE for a closed standard output alone, with its one error line when
// standard error can take it, and with the quit header at the server
// whenever it connected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/standin.h"
#include "tests/support/subprocess.h"

namespace {

using testing_support::Finished;
using testing_support::RunOptions;
using testing_support::StandinServer;

const std::string kTool = TOLVANE_BIN;
const std::string kQuit("\xfc\xff\0\0\0\0\0\0", 8);

// A pipe for the child's standard output or error, and this side of it.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads a pipe slowly (a small read, then a pause) until its end, so that a
// writer keeps finding it full.
class SlowReader {
 public:
  SlowReader(int fd, size_t piece)
      : thread_([this, fd, piece] {
          char buf[4096];
          for (;;) {
            const ssize_t n = ::read(fd, buf, std::min(piece, sizeof buf));
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  std::string Join() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

// Whether the server saw the quit header: kUnseen where the server fails
// to send and stops reading before it comes (the fault tests' peers, which
// read on, show it there).
enum class Quit { kSent, kNoConnection, kUnseen };

// The line's text without the logger's date and time; "" for no line.
std::string LastLine(const std::string& err) {
  if (err.empty()) return "";
  std::string s = err;
  if (s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  s = nl == std::string::npos ? s : s.substr(nl + 1);
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(s, prefix, "");
}

size_t Count(const std::string& s, char c) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

TEST(HostileEnvironmentTest, EveryRunEndsAsItSays) {
  StandinServer server(STANDIN_BIN);
  ASSERT_FALSE(server.address().empty());
  const std::string a = server.address();
  const std::string kBig = std::to_string(17 << 20);  // past the 16 MiB held

  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Sets up the surroundings; `run` starts the tool, and whatever it
    // returns (a slow reader's text, say) lands in `side`.
    std::function<Finished(const std::vector<std::string>&, std::string* side)> run;
    bool signaled;  // ended by SIGPIPE, else exited with `status`
    int status;
    std::string line;  // the last line on standard error, "" for none (or unseen); a
                       // trailing '*' matches any ending
    Quit quit;
    std::function<void(const Finished&, const std::string& side)> check;
  };
  auto plain = [](RunOptions o) {
    return [o](const std::vector<std::string>& args, std::string*) {
      return testing_support::Run(args, o);
    };
  };
  // Standard error (or output) a pipe whose reader has gone.
  auto closed_stderr = [](const std::vector<std::string>& args, std::string*) {
    Pipe p;
    ::close(p.read);
    p.read = -1;
    RunOptions o;
    o.stderr_fd = p.write;
    return testing_support::Run(args, o);
  };
  RunOptions closed_stdout;
  closed_stdout.close_stdout_pipe = true;
  // A non-blocking pipe, read slowly.
  auto slow = [](bool err_side) {
    return [err_side](const std::vector<std::string>& args, std::string* side) {
      Pipe p;
      ::fcntl(p.write, F_SETFL, ::fcntl(p.write, F_GETFL) | O_NONBLOCK);
      SlowReader reader(p.read, err_side ? 512 : 4096);
      RunOptions o;
      (err_side ? o.stderr_fd : o.stdout_fd) = p.write;
      o.deadline = std::chrono::seconds(60);
      Finished f = testing_support::Run(args, o);
      ::close(p.write);
      p.write = -1;
      *side = reader.Join();
      return f;
    };
  };
  RunOptions file_limit;
  file_limit.file_size_blocks = 64;  // 32 or 64 KiB, as the shell counts blocks
  RunOptions fd_limit;
  fd_limit.descriptors = 3;
  fd_limit.no_stdin = true;
  RunOptions as_limit;
  as_limit.address_space = 256 << 20;

  std::vector<Case> cases = {
      {"stdout a closed pipe", {"echo", "x"}, plain(closed_stdout), true, 0, "", Quit::kSent, {}},
      // Past the bound the server is still sending when the tool closes, and
      // fails before it reads the quit header (the fault tests show it there).
      {"stdout a closed pipe past the bound",
       {"big", kBig},
       plain(closed_stdout),
       true,
       0,
       "",
       Quit::kUnseen,
       {}},
      {"stderr a closed pipe, failing command",
       {"fail", "3"},
       closed_stderr,
       false,
       1,
       "",
       Quit::kSent,
       {}},
      {"stderr a closed pipe, -h", {"-h"}, closed_stderr, false, 0, "", Quit::kNoConnection, {}},
      {"stderr a closed pipe, no command",
       {},
       closed_stderr,
       false,
       2,
       "",
       Quit::kNoConnection,
       {}},
      {"stderr a closed pipe, bad option",
       {"-x"},
       closed_stderr,
       false,
       2,
       "",
       Quit::kNoConnection,
       {}},
      {"stderr a closed pipe, -help",
       {"-help"},
       closed_stderr,
       false,
       2,
       "",
       Quit::kNoConnection,
       {}},
      {"stderr non-blocking and slow, failing command",
       {"fail", "3"},
       slow(true),
       false,
       1,
       "",
       Quit::kSent,
       [](const Finished&, const std::string& err) {
         EXPECT_EQ(LastLine(err), "target object not found");
       }},
      {"stderr non-blocking and slow, every debug line",
       {"-d", "big", "200000", "64"},
       slow(true),
       false,
       0,
       "",
       Quit::kSent,
       [](const Finished&, const std::string& err) {
         // Two for the handshake, two per header (3125 text replies and the
         // result) and one for Close.
         EXPECT_EQ(Count(err, '\n'), 2u + 2 * 3126 + 1);
         EXPECT_EQ(LastLine(err), "Close: sending quit request");
       }},
      {"stdout non-blocking and slow",
       {"big", kBig, "65536"},
       slow(false),
       false,
       0,
       "",
       Quit::kSent,
       [&](const Finished&, const std::string& out) {
         EXPECT_EQ(out.size(), static_cast<size_t>(17 << 20));
       }},
      {"stdout past the file-size limit",
       {"big", "100000"},
       [&](const std::vector<std::string>& args, std::string*) {
         char path[] = "/tmp/tolvane-fsize-XXXXXX";
         const int fd = ::mkstemp(path);
         ::unlink(path);
         RunOptions o = file_limit;
         o.stdout_fd = fd;
         Finished f = testing_support::Run(args, o);
         ::close(fd);
         return f;
       },
       false,
       1,
       "write stdout: file too large",
       Quit::kSent,
       {}},
  };
#if !TOLVANE_SANITIZED
  // The sanitizers need descriptors and address space of their own.
  cases.push_back({"three descriptors, stdin closed",
                   {"echo", "x"},
                   plain(fd_limit),
                   false,
                   1,
                   "dial tcp " + a + ": socket: too many open files",
                   Quit::kNoConnection,
                   {}});
  cases.push_back({"a reply larger than the address space",
                   {"stream", std::to_string(300 << 20), std::to_string(300 << 20)},
                   plain(as_limit),
                   false,
                   1,
                   "RunCommand: out of memory for *",
                   Quit::kUnseen,
                   {}});
#endif

  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kTool, "-a", a};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string side;
    const Finished f = c.run(argv, &side);
    ASSERT_FALSE(f.timed_out);
    if (c.signaled) {
      EXPECT_TRUE(f.signaled);
      EXPECT_EQ(f.signal, SIGPIPE);
    } else {
      EXPECT_TRUE(f.exited) << "signal " << f.signal;
      EXPECT_EQ(f.status, c.status);
    }
    const std::string line = LastLine(f.err);
    if (!c.line.empty() && c.line.back() == '*') {
      EXPECT_EQ(line.substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
    if (c.quit == Quit::kSent) {
      // The connection's line is "quit", or a failed send when the tool
      // stopped reading first; either way its last bytes are the quit header.
      const std::string conn_line = server.NextLine();
      EXPECT_EQ(conn_line.rfind("conn " + std::to_string(++conn) + ": ", 0), 0u) << conn_line;
      const std::string got = server.Received(conn);
      EXPECT_EQ(got.substr(got.size() - std::min<size_t>(got.size(), 8)), kQuit);
    } else if (c.quit == Quit::kUnseen) {
      EXPECT_EQ(server.NextLine().rfind("conn " + std::to_string(++conn) + ": ", 0), 0u);
    } else {
      EXPECT_EQ(server.NextLine(std::chrono::milliseconds(100)), "");
    }
    if (c.check) c.check(f, side);
  }
}

}  // namespace
