// SigpipeHeld in a process that has not held the write signals off for good
// (HoldWriteSignals), as in any program that links the library: a write to a
// pipe without a reader fails with EPIPE, the process lives, and the signal
// that the write raised is gone afterwards, whatever the caller's mask was.
// Each case runs in a child process of its own, with SIGPIPE's default
// action, the one that ends the process.
#include "base/sigpipe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/write_all.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"

namespace tolvane::base {
namespace {

bool Blocked() {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
}

bool Pending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// How `body` ends in a child process: "" when it returned "" and the process
// exited; else what it returned, or the signal that ended the process.
std::string InChild(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    const std::string failure = body();
    (void)!::write(p[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(p[1]);
  std::string failure;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) failure.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && failure.empty())) return "exited oddly";
  return failure;
}

TEST(SigpipeHeldTest, AWriteToAClosedPipeFailsAndLeavesNoSignalBehind) {
  struct Case {
    const char* name;
    bool blocked;  // SIGPIPE blocked by the caller before
    bool pending;  // ... and one already pending, which must stay
  } cases[] = {
      {"SIGPIPE open", false, false},
      {"SIGPIPE blocked by the caller", true, false},
      {"a SIGPIPE of the caller's already pending", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = InChild([&]() -> std::string {
      ::signal(SIGPIPE, SIG_DFL);
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(c.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
      if (c.pending) ::raise(SIGPIPE);
      int p[2];
      if (::pipe(p) != 0) return "pipe failed";
      ::close(p[0]);

      std::string failure;
      {
        SigpipeHeld held;
        OutputFd out(p[1]);
        char x = 'x';
        iovec one{&x, 1};
        int errnum = 0;
        const Error err = WriteVector(out, "pipe", &one, 1, &errnum);
        if (err.text() != "write pipe: broken pipe" || errnum != EPIPE) {
          failure +=
              "write: \"" + std::string(err.text()) + "\", errno " + std::to_string(errnum) + "; ";
        }
      }
      // The logger holds the signal off on its own, around each line.
      const int previous = SetLogFd(p[1]);
      Log("to a closed pipe");
      SetLogFd(previous);
      ::close(p[1]);

      if (Blocked() != c.blocked) failure += "the mask was not restored; ";
      if (Pending() != c.pending) {
        failure += c.pending ? "the caller's own SIGPIPE is gone; " : "a SIGPIPE is left pending; ";
      }
      return failure;
    });
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace tolvane::base
