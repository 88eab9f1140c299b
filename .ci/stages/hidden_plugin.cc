// A plugin as a program of its own might build one: a shared object compiled
// with -fvisibility=hidden that holds the static tolvane library and exports
// one C function alone. The install stage checks that nothing of tolvane is
// exported from it (nm -D), then loads it and runs a command through it.
//
//   int plugin_run(const char* address, const char* cmd, const char* arg)
//     prints the command's text whenever the server makes it wait, and at the
//     end, and returns 0 when the command succeeded, 3 for CR_NOT_FOUND and 1
//     for any other failure
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/output_buffer.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"
#include "tolvane/version.h"

namespace {

// Holds the text in an OutputBuffer (whose Append is inline) and writes it at
// each Flush, so that the plugin compiles the headers' inline code in.
class Held final : public tolvane::TextSink {
 public:
  tolvane::Error Text(std::string_view text, std::optional<tolvane::Color> color) override {
    if (color) colors_ += tolvane::ColorName(*color).size();
    return held_.Append(text);
  }
  tolvane::Error Flush() override {
    tolvane::Error err = held_.WriteTo(STDOUT_FILENO, "stdout");
    held_ = tolvane::OutputBuffer();
    return err;
  }

 private:
  tolvane::OutputBuffer held_;
  size_t colors_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_run(const char* address,
                                                                 const char* cmd, const char* arg) {
  if (std::string_view(tolvane::Version()) != TOLVANE_VERSION_STRING) return 1;
  auto [conn, err] = tolvane::Dial(address, /*debug=*/false);
  if (err) return 1;
  err = conn->ShakeHands();
  if (!err) {
    Held held;
    err = conn->RunCommand(cmd, std::vector<std::string>{arg}, held);
    tolvane::Error flushed = held.Flush();  // also the text before a failure
    if (!err) err = flushed;
  }
  (void)conn->Close();
  if (!err) return 0;
  std::fprintf(stderr, "plugin: %s\n", std::string(err.text()).c_str());
  return err == tolvane::ServerError(tolvane::CR_NOT_FOUND) ? 3 : 1;
}
