// server_info: asks a DFHack RPC server what it is, through the tolvane
// library's method calls: the server's and the game's versions, a Lua call,
// and a call of a plugin's method with a message that this program encodes
// itself, as a program with its own .proto files would with its own encoder.
//
//   usage: server_info ADDRESS [LUA_MODULE LUA_FUNCTION [ARG...]]
//
// Without a Lua function it calls standin.echo with two arguments, and the
// plugin call is the stand-in server's Echo (plugin "standin"): against
// another server that call is refused, which is reported and not a failure.
// Exit status 0 when every call was answered (refusals included), 1 when the
// connection failed, 2 for bad usage.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/server_errors.h"

namespace {

// A StringMessage (field 1, a string) in the proto2 wire format: the key
// 0x0a, the length as a varint, the bytes.
std::string EncodeStringMessage(std::string_view value) {
  std::string out(1, '\x0a');
  for (uint64_t n = value.size();; n >>= 7) {
    out.push_back(static_cast<char>(n < 0x80 ? n : (n & 0x7f) | 0x80));
    if (n < 0x80) break;
  }
  out.append(value);
  return out;
}

// The decoder of an encoded StringMessage whose length fits one byte, as the
// echo below is; anything else is not understood. It is handed the output
// where it lies, during the call.
class ShortString final : public tolvane::OutputDecoder {
 public:
  tolvane::Error Decode(std::string_view bytes) override {
    const auto n = bytes.size() < 2 ? 0x80 : static_cast<unsigned char>(bytes[1]);
    if (bytes.size() < 2 || bytes[0] != '\x0a' || n >= 0x80 || bytes.size() != 2u + n) {
      return tolvane::Error::New("output is not a short dfproto.StringMessage");
    }
    value = std::string(bytes.substr(2));
    return {};
  }

  std::string value;
};

// Whether the connection can go on after `err`: only the server's verdict
// leaves it so. Says what failed either way (the error names its call).
bool Answered(const tolvane::Error& err) {
  std::cerr << "server_info: " << err.text() << "\n";
  return tolvane::ServerErrorCode(err).has_value();
}

int Run(const tolvane::Conn& conn, const std::vector<std::string>& lua) {
  // [readme:typed]
  auto [version, err] = conn.GetVersion();
  if (err) return Answered(err) ? 0 : 1;
  auto [df_version, df_err] = conn.GetDFVersion();
  if (df_err) return Answered(df_err) ? 0 : 1;
  std::cout << "server " << version << ", game " << df_version << "\n";

  const std::vector<std::string> args(lua.begin() + 2, lua.end());
  auto [results, lua_err] = conn.RunLua(lua[0], lua[1], args);
  if (lua_err && !Answered(lua_err)) return 1;
  for (const std::string& r : results) std::cout << lua[1] << " returned " << r << "\n";
  // [readme:end]

  // [readme:call]
  // Any method: named with its messages and its plugin, called with the
  // program's own bytes, bound on first use; its output to our decoder.
  const tolvane::Method echo{"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"};
  ShortString echoed;
  if (tolvane::Error call_err = conn.CallMethod(echo, EncodeStringMessage("ping"), echoed)) {
    return Answered(call_err) ? 0 : 1;  // "Echo: output is not a short ..." is not
  }
  std::cout << "Echo returned " << echoed.value << "\n";
  // [readme:end]
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc < 4) {
    std::cerr << "usage: server_info ADDRESS [LUA_MODULE LUA_FUNCTION [ARG...]]\n";
    return 2;
  }
  std::vector<std::string> lua(argv + 2, argv + argc);
  if (lua.empty()) lua = {"standin", "echo", "first", "second"};

  auto [conn, err] = tolvane::Connect(argv[1]);
  if (err) {
    std::cerr << "server_info: " << err.text() << "\n";
    return 1;
  }
  const int status = Run(*conn, lua);
  (void)conn->Close();
  return status;
}
