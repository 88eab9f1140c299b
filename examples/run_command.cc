// run_command: runs one command on a DFHack RPC server through the tolvane
// library and prints the command's text and, if it failed, the error.
//
//   usage: run_command ADDRESS CMD [ARG...]
//
// Exit status 0 when the command succeeded, 3 when the server could not find
// what the command was aimed at, 1 for any other failure, 2 for bad usage.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

namespace {

// Says what failed and gives the exit status for it.
int Fail(const tolvane::Error& err) {
  std::cerr << "run_command: " << err.text() << "\n";
  // The server's verdicts are fixed values, compared by identity, not by text.
  return err == tolvane::ServerError(tolvane::CR_NOT_FOUND) ? 3 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: run_command ADDRESS CMD [ARG...]\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::string cmd = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);

  // [readme:buffered]
  auto [conn, err] = tolvane::Connect(address);  // Dial, then ShakeHands
  if (err) return Fail(err);                     // no connection: nothing to close
  auto [output, run_err] = conn->RunCommand(cmd, args);
  (void)output.WriteTo(STDOUT_FILENO, "stdout");  // the text, also beside an error
  (void)conn->Close();                            // once, whatever happened
  if (run_err) return Fail(run_err);
  // [readme:end]
  return 0;
}
