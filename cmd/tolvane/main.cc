// tolvane: runs one command on a DFHack RPC server and prints what it wrote.
//
//   usage: tolvane [-h] [-a address] [-d] cmd [arg...]
//
// Standard output carries only the command's text. Exit status 0 on success
// (and for -h), 1 when the connection, the handshake, the command or the
// writing of its text failed, 2 for an unusable command line. No failure ends
// the process without its error line: a write to a closed pipe or past the
// file-size limit fails as a write (the signals are held off for the run),
// and memory that runs out is the line "out of memory", also when it runs out
// as the tool starts. A closed standard output alone ends the process by
// SIGPIPE, once the connection is closed.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/sigpipe.h"
#include "base/write_all.h"
#include "cmd/tolvane/bounded_output.h"
#include "cmd/tolvane/run_tool.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"

namespace {

constexpr std::string_view kUsageLine = "usage: tolvane [-h] [-a address] [-d] cmd [arg...]\n";

void usage(const tolvane::base::FlagSet& flags) {
  (void)tolvane::base::WriteAll(STDERR_FILENO, std::string(kUsageLine) + flags.Listing());
}

// Closes the connection exactly once, whichever way run ends; Close's own error
// never changes what run returns.
class CloseOnExit {
 public:
  explicit CloseOnExit(const tolvane::Conn& conn) : conn_(conn) {}
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;
  ~CloseOnExit() { (void)conn_.Close(); }

 private:
  const tolvane::Conn& conn_;
};

// Text up to this many bytes is held and written once the server has given
// its verdict, whole; past it, the text streams out as it comes, so that a
// command that prints without end holds no more than this in memory (and
// then a batch of BoundedOutput::kBatch).
constexpr size_t kHeldOutput = 16 << 20;

// Carries out one connection. Sets *stdout_closed when standard output turned
// out to be a closed pipe (then no error line is wanted).
tolvane::Error run(const std::string& address, const std::string& cmd,
                   const std::vector<std::string>& args, bool debug, bool* stdout_closed) {
  auto [conn, dial_err] = tolvane::Dial(address, debug);
  if (dial_err) return dial_err;
  CloseOnExit closer(*conn);

  if (tolvane::Error err = conn->ShakeHands()) return err;

  // A closed pipe shows up as EPIPE, so the connection is still closed
  // before the process ends by the signal, as a filter in a closed pipeline
  // does. A write that fails while the command runs stops it: RunCommand
  // then returns that write's error. With the debug lines on, streamed text
  // goes out fragment by fragment, each after the lines of its reply, so
  // that both in one file tell which reply brought what.
  tolvane::base::OutputFd stdout_fd(STDOUT_FILENO);
  tolvane::BoundedOutput output(
      kHeldOutput, stdout_fd, "stdout",
      debug ? tolvane::BoundedOutput::kEachFragment : tolvane::BoundedOutput::kBatched);
  const tolvane::Error run_err = conn->RunCommand(cmd, args, output);
  const tolvane::Error write_err = output.Finish();
  if (write_err && output.write_errno() == EPIPE) *stdout_closed = true;
  if (run_err) return run_err;
  return write_err;
}

int tolvane_main(int argc, char** argv, bool* stdout_closed) {
  std::string address;
  bool debug = false;
  bool help = false;
  tolvane::base::FlagSet flags(argc > 0 ? argv[0] : "tolvane");
  (void)flags.String("a", "127.0.0.1:5000", "dfhack rpc server address", &address);
  (void)flags.Bool("d", false, "print debug messages", &debug);
  (void)flags.Bool("h", false, "help", &help);

  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) rest.emplace_back(argv[i]);
  tolvane::base::ParseOutcome parsed = flags.Parse(rest);
  if (!parsed.ok) {
    (void)tolvane::base::WriteAll(STDERR_FILENO, parsed.stderr_text);
    return parsed.exit_status;
  }
  if (help) {
    usage(flags);
    return 0;
  }
  if (parsed.positional.empty()) {
    usage(flags);
    return 2;
  }

  const std::string cmd = parsed.positional.front();
  const std::vector<std::string> args(parsed.positional.begin() + 1, parsed.positional.end());
  tolvane::Error err = run(address, cmd, args, debug, stdout_closed);
  if (*stdout_closed) return 0;
  if (err) {
    tolvane::Log(err.text());
    return 1;
  }
  return 0;
}

}  // namespace

int tolvane::RunTool(int argc, char** argv, bool* stdout_closed) {
  try {
    return tolvane_main(argc, argv, stdout_closed);
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory (the options, the usage text, Dial, a
    // call), the connection was closed on the way here.
    tolvane::Log("out of memory");
    return 1;
  }
}
