// The tool when memory runs out as it starts. First with an address space
// only just large enough to load it, swept in steps of 16 KiB from where the
// loader still fails to where every command runs as usual: at each limit a
// run either never starts (the loader's own message, status 127) or exits 0
// or 1, with its time-stamped line for 1. The range is found at test time,
// from where `tolvane -h` first runs, so that it holds for any build. Then
// with a heap that refuses everything from its Nth request on, for every N
// up to where the run is as usual: the runtime's own reserve for exceptions,
// the options, the usage text, Dial, the calls. No run ever ends by a signal
// or by "terminate called". The sanitizers can neither run in so small an
// address space nor under a preloaded malloc: skipped there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/standin.h"

extern char** environ;

namespace {

using testing_support::StandinServer;

const std::string kTool = TOLVANE_BIN;
constexpr size_t kStep = 16 << 10;

#if TOLVANE_SANITIZED || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#ifndef FAIL_MALLOC_LIB
#define FAIL_MALLOC_LIB ""  // not built with the sanitizers
#endif

struct Ended {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string err;
};

// Runs argv with RLIMIT_AS set to `limit` (when not 0) in the child before it
// execs, with `env` added to the environment, standard output to /dev/null,
// standard error captured.
Ended RunLimited(const std::vector<std::string>& argv, size_t limit,
                 const std::vector<std::string>& env = {}) {
  Ended e;
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** v = environ; *v != nullptr; ++v) envp.push_back(*v);
  for (const std::string& v : env) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return e;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const rlimit as{limit, limit};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe between fork and exec.
    if (::dup2(null, STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0 ||
        (limit != 0 && ::setrlimit(RLIMIT_AS, &as) != 0)) {
      ::_exit(125);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(126);
  }
  ::close(err[1]);
  ::close(null);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{err[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ::kill(pid, SIGKILL);
      e.timed_out = true;
      break;
    }
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      e.err.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  e.exited = WIFEXITED(status);
  e.status = e.exited ? WEXITSTATUS(status) : -1;
  e.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return e;
}

// The last line of standard error, without its line break.
std::string LastLine(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// The line's text, without the logger's date and time when it has them.
std::string Text(const std::string& line) {
  return testing_support::HasTimePrefix(line) ? line.substr(20) : line;
}

// Whether the run ended as the tool may end: no signal, no std::terminate,
// the status `usual` or 1, and for 1 the time-stamped line.
void ExpectEndedAsItSays(const Ended& e, int usual) {
  ASSERT_FALSE(e.timed_out);
  EXPECT_EQ(e.err.find("terminate called"), std::string::npos);
  ASSERT_TRUE(e.exited) << "signal " << e.signal;
  ASSERT_TRUE(e.status == usual || e.status == 1) << "status " << e.status;
  if (e.status == 1) {
    const std::string line = LastLine(e.err);
    EXPECT_TRUE(testing_support::HasTimePrefix(line)) << line;
    EXPECT_FALSE(Text(line).empty());
  }
}

bool Started(const Ended& e) { return e.exited && (e.status == 0 || e.status == 1); }

TEST(StartupMemoryTest, EveryRunEndsAsItSaysNearTheLoadersLimit) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need far more address space than the tool";
  StandinServer server(STANDIN_BIN);
  ASSERT_FALSE(server.address().empty());
  const std::vector<std::string> help = {kTool, "-h"};

  // Limits are counted in steps. Where `tolvane -h` first runs, somewhere
  // below 64 MiB; below it, a limit at which the loader fails, and between
  // them the first at which the tool starts.
  size_t none = 1, runs = (64 << 20) / kStep;
  ASSERT_EQ(RunLimited(help, runs * kStep).status, 0);
  while (runs - none > 1) {
    const size_t mid = (none + runs) / 2;
    const Ended e = RunLimited(help, mid * kStep);
    (e.exited && e.status == 0 ? runs : none) = mid;
  }
  size_t loader = runs;
  for (size_t down = 4; RunLimited(help, loader * kStep).status != 127; down *= 2) {
    ASSERT_LT(down, runs) << "no limit below " << runs * kStep << " at which the loader fails";
    loader = runs - down;
  }
  size_t starts = runs;
  while (starts - loader > 1) {
    const size_t mid = (loader + starts) / 2;
    (Started(RunLimited(help, mid * kStep)) ? starts : loader) = mid;
  }

  struct Command {
    std::string name;
    std::vector<std::string> args;
    int usual_status;
    std::string usual_line;  // the last line of standard error, without date and time
    size_t usual_from = 0;   // the first limit at which it ran as usual
  };
  std::vector<Command> commands = {
      {"-h", {"-h"}, 0, "  -h=false: help"},
      {"connection refused",
       {"-a", "127.0.0.1:1", "echo", "hi"},
       1,
       "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"stand-in echo", {"-a", server.address(), "echo", "hi"}, 0, ""},
      // Held text that grows past what is left, in the middle of the call.
      {"stand-in big", {"-a", server.address(), "big", "300000"}, 0, ""},
  };

  // From two steps where the loader fails to where every command has run
  // as usual; a command that has is not run at the larger limits.
  const size_t last = runs + (4 << 20) / kStep;
  size_t done = 0;
  for (size_t step = starts - 2; step <= last && done < commands.size(); ++step) {
    for (Command& c : commands) {
      if (c.usual_from != 0) continue;
      std::vector<std::string> argv = {kTool};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const Ended e = RunLimited(argv, step * kStep);
      SCOPED_TRACE(c.name + " at " + std::to_string(step * kStep / 1024) + " KiB:\n" + e.err);
      if (e.exited && e.status == 127) {  // the loader's own failure, with its message
        EXPECT_LT(step, starts);
        EXPECT_FALSE(e.err.empty());
        continue;
      }
      ExpectEndedAsItSays(e, c.usual_status);
      if (HasFailure()) return;
      if (e.status == c.usual_status && Text(LastLine(e.err)) == c.usual_line) {
        c.usual_from = step;
        ++done;
      }
    }
  }
  std::string sweep = "loader fails at " + std::to_string(loader * kStep / 1024) +
                      " KiB, the tool starts from " + std::to_string(starts * kStep / 1024) +
                      " KiB";
  for (const Command& c : commands) {
    EXPECT_NE(c.usual_from, 0u) << c.name << " never ran as usual";
    sweep +=
        "; " + c.name + " as usual from " + std::to_string(c.usual_from * kStep / 1024) + " KiB";
  }
  RecordProperty("sweep", sweep);
  std::printf("%s\n", sweep.c_str());
}

TEST(StartupMemoryTest, AHeapThatRunsOutAnywhereEndsWithTheLine) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' runtime cannot run under a preloaded malloc";
  StandinServer server(STANDIN_BIN);
  ASSERT_FALSE(server.address().empty());
  const std::string a = server.address();
  struct Command {
    std::vector<std::string> args;
    int usual_status;
    std::string usual_line;  // the last line of standard error, without date and time
  };
  const std::vector<Command> commands = {
      {{"-h"}, 0, "  -h=false: help"},
      {{}, 2, "  -h=false: help"},
      {{"-x"}, 2, "  -h=false: help"},
      {{"-a", "127.0.0.1:1", "echo", "hi"}, 1, "dial tcp 127.0.0.1:1: connect: connection refused"},
      {{"-a", a, "echo", "hi"}, 0, ""},
      {{"-a", a, "fail", "3"}, 1, "target object not found"},
      {{"-a", a, "-d", "echo", "hi"}, 0, "Close: sending quit request"},
  };
  for (const Command& c : commands) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    bool usual = false;
    for (int n = 0; n < 1000 && !usual; ++n) {
      const Ended e = RunLimited(argv, 0,
                                 {std::string("LD_PRELOAD=") + FAIL_MALLOC_LIB,
                                  "TOLVANE_FAIL_MALLOC_FROM=" + std::to_string(n)});
      SCOPED_TRACE(argv.back() + ", malloc failing from call " + std::to_string(n) + ":\n" + e.err);
      ExpectEndedAsItSays(e, c.usual_status);
      if (HasFailure()) return;
      const std::string line = Text(LastLine(e.err));
      usual = e.status == c.usual_status && line == c.usual_line;
      if (!usual) {
        EXPECT_NE(line.find("out of memory"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(usual) << argv.back() << " never ran as usual";
  }
}

}  // namespace
