// fleet: runs one command on several DFHack RPC servers at once, one thread
// and one connection per server, and stops them all on Ctrl-C, dials under
// way included, through one CancelSource that every dial shares.
//
//   usage: fleet [-d] CMD ADDRESS [ADDRESS...]
//
// Prints each server's text after its address; with -d, each connection's
// debug lines on standard error, each after its connection's number, address
// and call, through a log hook of the connection's own. Exit status 0 when every
// server gave its verdict (refusals included), 1 when a connection failed,
// 2 for bad usage, 130 after Ctrl-C.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"

namespace {

using namespace std::chrono_literals;

// [readme:fleet]
// One source for every dial: Cancel is safe in a signal handler, and it ends
// the dials and the calls of every connection made with it.
tolvane::CancelSource cancel;

void OnInterrupt(int) { cancel.Cancel(); }

// One server's run; false when its connection failed.
bool RunOn(const std::string& address, const std::string& cmd, bool debug, std::mutex& out) {
  tolvane::DialOptions options;
  options.connect_timeout = 2s;
  options.call_timeout = 30s;
  options.cancel = cancel;  // a copy: it shares the one state
  options.debug = debug;
  // Each debug line of this connection, told apart from the others' lines.
  options.log = [&out](const tolvane::LogRecord& r) {
    const std::lock_guard<std::mutex> lock(out);
    std::fprintf(stderr, "[%llu %.*s %.*s] %.*s\n", static_cast<unsigned long long>(r.connection),
                 static_cast<int>(r.address.size()), r.address.data(),
                 static_cast<int>(r.call.size()), r.call.data(), static_cast<int>(r.text.size()),
                 r.text.data());
  };
  auto [conn, err] = tolvane::Connect(address, options);
  std::string text;
  if (!err) {
    tolvane::RunResult run = conn->RunCommand(cmd, {});
    text = run.output.ToString();
    err = run.err;
  }
  if (conn) (void)conn->Close();  // after a cancel, the write's error: ignored
  if (err) text.append("(").append(err.text()).append(")");
  const std::lock_guard<std::mutex> lock(out);
  std::printf("%s: %s\n", address.c_str(), text.c_str());
  return !err || tolvane::ServerErrorCode(err).has_value();
}
// [readme:end]

}  // namespace

int main(int argc, char** argv) {
  const bool debug = argc > 1 && std::string(argv[1]) == "-d";
  if (debug) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: fleet [-d] CMD ADDRESS [ADDRESS...]\n");
    return 2;
  }
  const std::string cmd = argv[1];
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  std::mutex out;
  std::vector<char> ok(static_cast<size_t>(argc - 2), 0);
  std::vector<std::thread> threads;
  for (int i = 2; i < argc; ++i) {
    threads.emplace_back(
        [&, i] { ok[static_cast<size_t>(i - 2)] = RunOn(argv[i], cmd, debug, out); });
  }
  for (std::thread& t : threads) t.join();
  if (cancel.Cancelled()) return 130;
  for (char fine : ok) {
    if (!fine) return 1;
  }
  return 0;
}
