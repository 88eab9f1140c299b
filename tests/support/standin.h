// StandinServer: starts the project's stand-in server on a free loopback port
// for one test, and stops it when the test is done. With a record folder it
// lets the test read every byte that a connection sent.
#ifndef TOLVANE_TESTS_SUPPORT_STANDIN_H_
#define TOLVANE_TESTS_SUPPORT_STANDIN_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class StandinServer {
 public:
  // Starts `binary` with -port 0 (and -record into a fresh temporary folder)
  // plus `extra` arguments, and waits for its "listening on" line. When
  // `address_space` is not 0 it is the server's RLIMIT_AS in bytes (set by
  // /bin/sh's ulimit), and the server's malloc keeps one arena: an arena of
  // each thread's own would reserve 64 MiB of the limit per connection.
  explicit StandinServer(const std::string& binary, std::vector<std::string> extra = {},
                         size_t address_space = 0) {
    char dir_template[] = "/tmp/tolvane-standin-XXXXXX";
    if (::mkdtemp(dir_template) != nullptr) record_dir_ = dir_template;
    std::vector<std::string> argv;
    if (address_space > 0) {
      argv = {"/bin/sh", "-c",
              "ulimit -v " + std::to_string(address_space / 1024) +
                  " && export MALLOC_ARENA_MAX=1 && exec \"$0\" \"$@\""};
    }
    argv.insert(argv.end(), {binary, "-port", "0", "-record", record_dir_});
    argv.insert(argv.end(), extra.begin(), extra.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    const std::string first = NextLine();
    const std::string prefix = "listening on ";
    if (first.rfind(prefix, 0) == 0) address_ = first.substr(prefix.size());
  }

  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  ~StandinServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (out_ >= 0) ::close(out_);
    if (!record_dir_.empty()) {
      const std::string cmd = "rm -rf '" + record_dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }

  // "127.0.0.1:PORT", empty when the server did not start.
  const std::string& address() const { return address_; }

  // The next line that the server prints ("conn N: quit" after each connection),
  // or "" after a few seconds without one.
  std::string NextLine(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (out_ < 0 || left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Every byte received on connection `n` (counting from 1); complete once
  // its "conn N:" line has been read.
  std::string Received(int n) const {
    std::ifstream in(record_dir_ + "/conn-" + std::to_string(n) + ".bin", std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  std::string address_;
  std::string record_dir_;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_STANDIN_H_
