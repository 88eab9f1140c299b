// monitor: keeps one connection to a DFHack RPC server open and runs a
// command on it every few seconds, printing each run's text, the way a
// dashboard or a bot polls a server. It shows what a long-lived connection
// relies on: time-outs, so that a silent server cannot hold it; the server's
// verdict told from a broken connection, so that only the latter is dialled
// anew; and a CancelSource that the Ctrl-C handler cancels, so that Ctrl-C
// ends at once the dial or call under way, or the pause between two runs.
//
//   usage: monitor ADDRESS SECONDS RUNS CMD [ARG...]
//
// RUNS is how many times the command runs (0: until interrupted). Exit status
// 0 when every run's connection held (refusals by the server included), 1
// when a connection could not be had, 2 for bad usage, 130 after Ctrl-C.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

namespace {

using namespace std::chrono_literals;

// [readme:monitor]
// What Ctrl-C cancels: every dial and call made with it, and the pauses.
tolvane::CancelSource cancel;

void OnInterrupt(int) { cancel.Cancel(); }  // async-signal-safe

// Opens a connection that gives up on a server silent for 5 seconds.
std::optional<tolvane::Conn> Connect(const char* address) {
  tolvane::DialOptions options;
  options.connect_timeout = 2s;
  options.io_timeout = 5s;
  options.cancel = cancel;
  auto [conn, err] = tolvane::Connect(address, options);  // Dial, then ShakeHands
  if (err) {
    std::fprintf(stderr, "monitor: %s\n", std::string(err.text()).c_str());
    return std::nullopt;
  }
  return conn;
}

// One run: the text, or why there is none. False when the connection is
// done for and must be dialled anew.
bool RunOnce(const tolvane::Conn& conn, const std::string& cmd,
             const std::vector<std::string>& args) {
  auto [output, err] = conn.RunCommand(cmd, args);
  (void)output.WriteTo(STDOUT_FILENO, "stdout");
  if (!err) return true;
  if (auto code = tolvane::ServerErrorCode(err)) {
    std::fprintf(stderr, "monitor: the server said no (%d): %s\n", static_cast<int>(*code),
                 std::string(err.text()).c_str());
  } else if (tolvane::IsTimeout(err)) {
    std::fprintf(stderr, "monitor: no answer in time: %s\n", std::string(err.text()).c_str());
  } else {
    std::fprintf(stderr, "monitor: %s\n", std::string(err.text()).c_str());
  }
  return conn.Usable();  // false after anything but the server's verdict
}
// [readme:end]

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: monitor ADDRESS SECONDS RUNS CMD [ARG...]\n", stderr);
    return 2;
  }
  const char* address = argv[1];
  const std::chrono::seconds pause(std::atoi(argv[2]));
  const long runs = std::atol(argv[3]);
  const std::string cmd = argv[4];
  const std::vector<std::string> args(argv + 5, argv + argc);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);

  int status = 0;
  // [readme:monitor-loop]
  std::optional<tolvane::Conn> conn;
  for (long run = 0; runs == 0 || run < runs; ++run) {
    // The pause between runs: true, at once, on Ctrl-C.
    if (run > 0 && cancel.WaitFor(pause)) break;
    if (!conn) conn = Connect(address);
    if (!conn) {
      status = 1;
      continue;
    }
    if (!RunOnce(*conn, cmd, args)) {
      (void)conn->Close();
      conn.reset();
    }
  }
  if (conn) (void)conn->Close();
  return cancel.Cancelled() ? 130 : status;
  // [readme:end]
}
