// A program of C++17, built by the install stage against the packages: the
// public headers need nothing newer. Prints the stand-in server's version and
// the name of a result code, then the verdict of a command that fails.
#include <chrono>
#include <iostream>
#include <string>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

int main(int argc, char** argv) {
  static_assert(__cplusplus == 201703L, "built as C++17");
  if (argc != 2) return 2;
  tolvane::DialOptions options;  // no designated initializers before C++20
  options.io_timeout = std::chrono::seconds(5);
  options.cancel = tolvane::CancelSource();
  auto [conn, err] = tolvane::Dial(argv[1], options);
  if (err) return 1;
  if ((err = conn->ShakeHands())) return 1;
  auto [version, version_err] = conn->GetVersion();
  if (version_err) return 1;
  std::cout << version << " " << tolvane::ColorName(tolvane::COLOR_RED) << "\n";
  const tolvane::RunResult run = conn->RunCommand("fail", {"3"});
  if (auto code = tolvane::ServerErrorCode(run.err)) {
    std::cout << tolvane::ResultCodeName(*code) << "\n";
  }
  (void)conn->Close();
  return 0;
}
