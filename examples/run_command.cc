// run_command: runs one command on a DFHack RPC server through the tolvane
// library and prints the command's text and, if it failed, the error.
//
//   usage: run_command ADDRESS CMD [ARG...]
//
// Exit status 0 when the command succeeded, 3 when the server could not find
// what the command was aimed at, 1 for any other failure, 2 for bad usage.
#include <iostream>
#include <string>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/core_protocol.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: run_command ADDRESS CMD [ARG...]\n";
    return 2;
  }
  const std::string address = argv[1];
  const std::string cmd = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);

  // Errors are values beside the result: look at the error first. When Dial
  // fails there is no connection, and nothing to close.
  auto [conn, err] = tolvane::Dial(address, /*debug=*/false);
  if (err) {
    std::cerr << "run_command: " << err.text() << "\n";
    return 1;
  }

  err = conn->ShakeHands();
  if (!err) {
    // The text comes back also when the command failed part way.
    auto [output, run_err] = conn->RunCommand(cmd, args);
    for (const std::string& chunk : output.chunks()) std::cout << chunk;
    std::cout.flush();
    err = run_err;
  }
  // Close once, whatever happened since Dial; its own error matters little
  // here, as the command has already run (or failed).
  (void)conn->Close();

  if (err) {
    std::cerr << "run_command: " << err.text() << "\n";
    // The server's verdicts are fixed values, compared by identity, not by text.
    return err == tolvane::ServerError(tolvane::dfproto::CR_NOT_FOUND) ? 3 : 1;
  }
  return 0;
}
