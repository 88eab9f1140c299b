// plugin_call: calls a plugin's method with this program's own Protocol
// Buffers messages (generated from plugin_call.proto by protoc) through
// tolvane/protobuf.h: the stand-in server's standin.Echo, which answers with
// the value it was sent. C++17, built against libprotobuf.
//
//   usage: plugin_call ADDRESS [VALUE...]
//
// Prints "Echo returned VALUE" for each value ("ping" when none is given).
// Exit status 0 when every call was answered, 3 when the server refused one
// (as a server without the plugin does), 1 for any other failure, 2 for bad
// usage.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "plugin_call.pb.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/protobuf.h"
#include "tolvane/server_errors.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: plugin_call ADDRESS [VALUE...]\n";
    return 2;
  }
  std::vector<std::string> values(argv + 2, argv + argc);
  if (values.empty()) values.push_back("ping");

  tolvane::DialOptions options;  // C++17: no designated initializers
  options.io_timeout = 5s;
  auto [conn, err] = tolvane::Connect(argv[1], options);
  if (err) {
    std::cerr << "plugin_call: " << err.text() << "\n";
    return 1;
  }
  int status = 0;
  for (const std::string& value : values) {
    // [readme:plugin-call]
    dfproto::StringMessage input;
    input.set_value(value);
    // Bound on the first call by the messages' full names, then one exchange
    // a call. Qualified: C++17 finds no function template with explicit
    // template arguments by argument-dependent lookup.
    auto [output, call_err] =
        tolvane::Call<dfproto::StringMessage>(*conn, "Echo", input, "standin");
    if (call_err) {
      std::cerr << "plugin_call: " << call_err.text() << "\n";
      // The server's verdict, such as a refused bind, leaves the connection
      // usable; anything else leaves it out of step.
      status = tolvane::ServerErrorCode(call_err) ? 3 : 1;
      break;
    }
    std::cout << "Echo returned " << output.value() << "\n";
    // [readme:end]
  }
  (void)conn->Close();
  return status;
}
