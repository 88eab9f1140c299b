// live_console: runs one command on a DFHack RPC server and prints its text
// as it arrives, fragment by fragment, in the server's colours when standard
// output is a terminal and plain otherwise. It shows the streaming form of
// RunCommand: a TextSink sees each fragment once, with its colour, and holds
// nothing, so a command may print without end.
//
//   usage: live_console ADDRESS CMD [ARG...]
//
// Exit status 0 when the command succeeded, 1 when it or the connection
// failed, 2 for bad usage.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace {

// The ANSI escape for each of the 16 colours: the dark eight, then the bright
// eight. An absent colour leaves the terminal's own.
const char* const kAnsi[16] = {
    "\x1b[30m", "\x1b[34m", "\x1b[32m", "\x1b[36m", "\x1b[31m", "\x1b[35m", "\x1b[33m", "\x1b[37m",
    "\x1b[90m", "\x1b[94m", "\x1b[92m", "\x1b[96m", "\x1b[91m", "\x1b[95m", "\x1b[93m", "\x1b[97m",
};
constexpr std::string_view kReset = "\x1b[0m";

// [readme:streaming]
class Console final : public tolvane::TextSink {
 public:
  explicit Console(bool use_color) : use_color_(use_color) {}

  tolvane::Error Text(std::string_view text, std::optional<tolvane::Color> color) override {
    // The view is valid only during this call: print it now.
    const bool paint = use_color_ && color && *color >= 0 && *color < 16;
    if (paint) std::fputs(kAnsi[*color], stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (paint) std::fwrite(kReset.data(), 1, kReset.size(), stdout);
    return std::ferror(stdout) ? tolvane::Error::New("write stdout: failed") : tolvane::Error();
  }

  // The server has nothing more for now: show what we have.
  tolvane::Error Flush() override {
    return std::fflush(stdout) == 0 ? tolvane::Error()
                                    : tolvane::Error::New("write stdout: failed");
  }

 private:
  bool use_color_;
};
// [readme:end]

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: live_console ADDRESS CMD [ARG...]\n", stderr);
    return 2;
  }
  const std::vector<std::string> args(argv + 3, argv + argc);

  auto [conn, err] = tolvane::Connect(argv[1]);
  if (err) {
    std::fprintf(stderr, "live_console: %s\n", std::string(err.text()).c_str());
    return 1;
  }
  // [readme:streaming-call]
  Console console(::isatty(STDOUT_FILENO) == 1);
  err = conn->RunCommand(argv[2], args, console);
  // Flush is not called after the verdict: the tail that stdio holds is
  // written here, whatever RunCommand returned.
  std::fflush(stdout);
  // [readme:end]
  (void)conn->Close();
  if (err) {
    std::fprintf(stderr, "live_console: %s\n", std::string(err.text()).c_str());
    return 1;
  }
  return 0;
}
