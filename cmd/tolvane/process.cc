// The tool's main: the process around RunTool (main.cc), which holds the
// write signals off, ends a throw that found no memory with its line, and
// ends by SIGPIPE when standard output was a closed pipe.
#include <cstdlib>
#include <exception>

#include "base/sigpipe.h"
#include "cmd/tolvane/run_tool.h"
#include "tolvane/logger.h"

namespace {

// Every exception of the tool's is caught (only std::bad_alloc is thrown),
// so std::terminate comes only from a throw that found no memory for the
// exception itself: the C++ runtime keeps a reserve for that, set aside as
// the program loads, which a process short of memory from its start may not
// have had. Then the run ends here, with its line; the system closes the
// connection.
[[noreturn]] void OnTerminate() noexcept {
  tolvane::Log("out of memory");  // no allocation for a line this short
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // The process is ours: a write's failure is reported as a write's failure
  // (the usage text to a closed standard error is simply lost), never as a
  // signal that ends the process in the middle of an exchange.
  tolvane::base::HoldWriteSignals();
  std::set_terminate(OnTerminate);
  bool stdout_closed = false;
  const int status = tolvane::RunTool(argc, argv, &stdout_closed);
  if (stdout_closed) tolvane::base::EndBySigpipe();
  return status;
}
