// tolvane-bench-calls: what one call costs on a connection that stays open:
// N GetVersion calls (a typed call: bound once, then one exchange each)
// against N RunCommand calls of a tiny command ("echo hi"), on one
// connection to a server, in alternating rounds; built with Protobuf, also N
// tolvane::Call<> of the stand-in's standin.Echo with generated messages
// (tolvane/protobuf.h; the value "hi"), beside GetVersion.
//
//   tolvane-bench-calls ADDRESS [N [ROUNDS [MODE]]]
//
// Prints the median and the best time per call of each over the rounds.
// MODE "getversion", "runcommand" or "echo" makes N calls of that kind
// alone, once, and prints nothing: for counting instructions per call under
// callgrind (the difference between two N, divided by their difference);
// "getversion-with" makes them through a With handle that sets nothing, and
// "getversion-bounded" through one that bounds each call at 10 s, and
// "getversion-timeout" on a connection whose own call_timeout is that.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#ifdef TOLVANE_BENCH_PROTOBUF
#include "plugin_call.pb.h"
#include "tolvane/protobuf.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "tolvane-bench-calls: %.*s\n", static_cast<int>(what.size()), what.data());
  std::exit(1);
}

void GetVersions(const tolvane::Conn& conn, long n) {
  for (long i = 0; i < n; ++i) {
    if (auto [version, err] = conn.GetVersion(); err) Die(err.text());
  }
}

#ifdef TOLVANE_BENCH_PROTOBUF
void Echoes(const tolvane::Conn& conn, long n) {
  dfproto::StringMessage input;
  input.set_value("hi");
  for (long i = 0; i < n; ++i) {
    auto [output, err] = tolvane::Call<dfproto::StringMessage>(conn, "Echo", input, "standin");
    if (err) Die(err.text());
  }
}
#endif

void RunCommands(const tolvane::Conn& conn, long n) {
  const std::vector<std::string> args = {"hi"};
  for (long i = 0; i < n; ++i) {
    if (auto [output, err] = conn.RunCommand("echo", args); err) Die(err.text());
  }
}

// Microseconds per call of `calls` run `n` times.
template <typename Calls>
double PerCall(const tolvane::Conn& conn, long n, Calls calls) {
  const Clock::time_point start = Clock::now();
  calls(conn, n);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

void Report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-34s median %7.2f us/call, best %7.2f\n", what, times[times.size() / 2],
              times.front());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: tolvane-bench-calls ADDRESS [N [ROUNDS [MODE]]]\n");
    return 2;
  }
  const long n = argc > 2 ? std::atol(argv[2]) : 1000;
  const long rounds = argc > 3 ? std::atol(argv[3]) : 9;
  const std::string mode = argc > 4 ? argv[4] : "";
  if (n <= 0 || rounds <= 0) Die("N and ROUNDS must be positive");

  tolvane::DialOptions options;
  // "getversion-timeout": the same bound as "getversion-bounded", the
  // connection's own (DialOptions::call_timeout).
  if (mode == "getversion-timeout") options.call_timeout = std::chrono::seconds(10);
  auto [conn, err] = tolvane::Dial(argv[1], options);
  if (err) Die(err.text());
  if ((err = conn->ShakeHands())) Die(err.text());
  if (mode == "getversion") {
    GetVersions(*conn, n);
  } else if (mode == "getversion-timeout") {
    GetVersions(*conn, n);
  } else if (mode == "getversion-with") {
    GetVersions(conn->With({}), n);  // a handle that sets nothing
  } else if (mode == "getversion-bounded") {
    tolvane::CallOptions bound;
    bound.timeout = std::chrono::seconds(10);
    GetVersions(conn->With(bound), n);  // each call bounded, by its handle
  } else if (mode == "runcommand") {
    RunCommands(*conn, n);
#ifdef TOLVANE_BENCH_PROTOBUF
  } else if (mode == "echo") {
    Echoes(*conn, n);
#endif
  } else if (!mode.empty()) {
    Die("unknown mode " + mode);
  } else {
    GetVersions(*conn, 1);  // the bind, once, outside the timing
    std::vector<double> versions, echoes, commands;
#ifdef TOLVANE_BENCH_PROTOBUF
    Echoes(*conn, 1);
#endif
    for (long r = 0; r < rounds; ++r) {
      versions.push_back(PerCall(*conn, n, GetVersions));
#ifdef TOLVANE_BENCH_PROTOBUF
      echoes.push_back(PerCall(*conn, n, Echoes));
#endif
      commands.push_back(PerCall(*conn, n, RunCommands));
    }
    Report(("GetVersion x " + std::to_string(n)).c_str(), versions);
    if (!echoes.empty()) Report(("Call<> standin.Echo hi x " + std::to_string(n)).c_str(), echoes);
    Report(("RunCommand echo hi x " + std::to_string(n)).c_str(), commands);
  }
  if ((err = conn->Close())) Die(err.text());
  return 0;
}
