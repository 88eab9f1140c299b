// Running the project's executables as child processes in tests: capture their
// standard output and error, wait with a deadline, and read how they ended.
// Header-only; loopback servers started this way are killed when the handle dies.
#ifndef TOLVANE_TESTS_SUPPORT_SUBPROCESS_H_
#define TOLVANE_TESTS_SUPPORT_SUBPROCESS_H_

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

struct Finished {
  bool exited = false;  // ended by exit; `status` is its exit status
  int status = -1;
  bool signaled = false;  // ended by a signal; `signal` is the signal
  int signal = 0;
  bool timed_out = false;  // killed after the deadline
  std::string out;         // standard output, when captured
  std::string err;         // standard error
  long max_rss_kib = 0;    // peak resident memory of the child
};

struct RunOptions {
  std::string stdin_data;  // written to the child's standard input, then closed
  int stdout_fd = -1;      // give the child this descriptor as standard output instead of a pipe
  bool close_stdout_pipe = false;  // a pipe whose read end is closed before the child writes
  bool no_stdout = false;          // the child starts with descriptor 1 closed
  bool no_stderr = false;          // the child starts with descriptor 2 closed
  int stderr_fd = -1;  // give the child this descriptor as standard error instead of a pipe
  bool merge_stderr =
      false;  // standard error into standard output's pipe: `out` holds both, in order
  size_t address_space = 0;  // when not 0, the child's RLIMIT_AS in bytes (set by /bin/sh's ulimit)
  long file_size_blocks =
      0;                  // when not 0, the child's RLIMIT_FSIZE in the shell's ulimit -f blocks
  int descriptors = 0;    // when not 0, the child's RLIMIT_NOFILE
  bool no_stdin = false;  // the child starts with descriptor 0 closed
  std::chrono::milliseconds deadline{20000};
};

inline void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child started as posix_spawn starts it, sharing this process's memory
// until it execs, takes this process's peak resident memory as its own
// starting figure; so before each start the free heap goes back to the
// system and the peak is reset to what is resident now, for the child's
// max_rss_kib to be its own.
inline void ResetPeakMemory() {
  ::malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) {
  }
  ::close(fd);
}

// Runs argv[0] (a path) with argv and waits for it.
inline Finished Run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  Finished f;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return f;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.no_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  }
  if (options.no_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd >= 0 ? options.stdout_fd : out[1],
                                     1);
  }
  if (options.no_stderr) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else if (options.merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd >= 0 ? options.stderr_fd : err[1],
                                     2);
  }

  // The child starts with the default action for SIGPIPE, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The shell sets the limit and then becomes the program, so that how the
  // program ends is what wait4 sees.
  std::string ulimits;
  if (options.address_space > 0)
    ulimits += "ulimit -v " + std::to_string(options.address_space / 1024) + " && ";
  if (options.file_size_blocks > 0)
    ulimits += "ulimit -f " + std::to_string(options.file_size_blocks) + " && ";
  if (options.descriptors > 0)
    ulimits += "ulimit -n " + std::to_string(options.descriptors) + " && ";
  std::vector<std::string> limited;
  if (!ulimits.empty()) limited = {"/bin/sh", "-c", ulimits + "exec \"$0\" \"$@\""};
  limited.insert(limited.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const std::string& a : limited) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (options.close_stdout_pipe) ::close(out[0]);
  pid_t pid = -1;
  ResetPeakMemory();
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "posix_spawn %s: %s\n", args[0], std::strerror(rc));
    ::close(in[1]);
    if (!options.close_stdout_pipe) ::close(out[0]);
    ::close(err[0]);
    return f;
  }

  // Feed standard input and drain both outputs without blocking on either.
  size_t fed = 0;
  int in_fd = in[1];
  if (options.stdin_data.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    SetNonBlocking(in_fd);
  }
  int out_fd = options.close_stdout_pipe ? -1 : out[0];
  int err_fd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      f.timed_out = true;
      break;
    }
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = fds[i].fd == out_fd ? out_fd : fds[i].fd == err_fd ? err_fd : in_fd;
      if (fd == in_fd) {
        const ssize_t w =
            ::write(fd, options.stdin_data.data() + fed, options.stdin_data.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == options.stdin_data.size()) {
          ::close(fd);
          fd = -1;
        }
        continue;
      }
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (fd == out_fd ? f.out : f.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {out_fd, err_fd, in_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  f.max_rss_kib = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    f.exited = true;
    f.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    f.signaled = true;
    f.signal = WTERMSIG(status);
  }
  return f;
}

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_SUBPROCESS_H_
