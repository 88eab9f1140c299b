/*
 * Serves calls by id: Call uses the id as an index into the connection's bound list, finds a row
 * of the method table there and runs its function, which decodes the body and answers through the
 * writer. bindMethod grows that list from the same table, so what an id means depends on what this
 * connection bound before. Input that cannot be decoded goes through malformed and a request
 * turned down through refuse; both return the writer's own error, which is empty once the reply is
 * sent, so the connection goes on.
 */
#include "tools/standin/methods.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "tolvane/version.h"
#include "tools/standin/commands.h"
#include "tools/standin/wire.h"

namespace standin {

namespace {

constexpr std::string_view kEmpty = "dfproto.EmptyMessage";
constexpr std::string_view kInt = "dfproto.IntMessage";
constexpr std::string_view kString = "dfproto.StringMessage";

// Fixed: no game runs behind the stand-in.
#define STANDIN_DF_VERSION "0.47.05-standin"

// A request the codec cannot read: said on standard error for whoever runs
// the server, since the protocol has no text for it.
tolvane::Error malformed(const tolvane::Error& why, ReplyWriter& out) {
  const std::string_view text = why.text();
  std::fprintf(stderr, "tolvane-standin-server: %.*s\n", static_cast<int>(text.size()),
               text.data());
  return out.Fail(kLinkFailure);
}

// A request the server reads but will not serve: the reason, then CR_FAILURE.
tolvane::Error refuse(const std::string& why, ReplyWriter& out) {
  // An error here means the text could not be sent, so no failure reply is tried. The text has to
  // go first because the failure reply ends the call.
  if (tolvane::Error err = out.Text(why + "\n")) return err;
  return out.Fail(kFailure);
}

tolvane::Error bindMethod(std::string_view body, ConnectionState& conn, ReplyWriter& out) {
  auto [request, derr] = DecodeBindRequest(body);
  if (derr) return malformed(derr, out);
  // The core, named by an empty plugin, counts as known before the search. A plugin becomes known
  // at its first row, whatever the method, so "standin" with an unlisted method is refused with
  // "no method", while an unlisted plugin gets "no plugin".
  bool plugin_known = request.plugin.empty();
  const Method* method = nullptr;
  for (const Method& m : Methods()) {
    if (m.plugin != request.plugin) continue;
    plugin_known = true;
    if (m.name == request.method) {
      method = &m;
      break;
    }
  }
  if (!plugin_known) return refuse("no plugin " + request.plugin, out);
  if (method == nullptr) {
    return refuse("no method " + request.method +
                      (request.plugin.empty() ? " in the core" : " in plugin " + request.plugin),
                  out);
  }
  // Names are compared whole, package included: "EmptyMessage" does not match
  // "dfproto.EmptyMessage". When both names are wrong, only the input is reported.
  if (method->input != request.input_msg) {
    return refuse(
        request.method + " takes " + std::string(method->input) + ", not " + request.input_msg,
        out);
  }
  if (method->output != request.output_msg) {
    return refuse(
        request.method + " returns " + std::string(method->output) + ", not " + request.output_msg,
        out);
  }
  // Each method has one id per connection, so the ids never outnumber the
  // table's rows and always fit the header's 16 bits.
  auto at = std::find(conn.bound.begin(), conn.bound.end(), method);
  // The insertion may move the vector's storage, so the returned iterator must replace the old one
  // before the index is taken. On a new connection GetVersion lands at index 2 and the reply is 2;
  // binding it again finds the same entry and replies 2 once more.
  if (at == conn.bound.end()) at = conn.bound.insert(at, method);
  return out.Result(EncodeBindReply(static_cast<int32_t>(at - conn.bound.begin())));
}

tolvane::Error runCommand(std::string_view body, ConnectionState&, ReplyWriter& out) {
  auto [request, derr] = DecodeRunCommandRequest(body);
  if (derr) return malformed(derr, out);
  return Dispatch(request, out);
}

tolvane::Error getVersion(std::string_view body, ConnectionState&, ReplyWriter& out) {
  if (tolvane::Error derr = DecodeEmptyMessage(body)) return malformed(derr, out);
  return out.Result(EncodeStringMessage("tolvane-standin-server " TOLVANE_VERSION_STRING));
}

tolvane::Error getDFVersion(std::string_view body, ConnectionState&, ReplyWriter& out) {
  if (tolvane::Error derr = DecodeEmptyMessage(body)) return malformed(derr, out);
  return out.Result(EncodeStringMessage(STANDIN_DF_VERSION));
}

tolvane::Error coreSuspend(std::string_view body, ConnectionState& conn, ReplyWriter& out) {
  if (tolvane::Error derr = DecodeEmptyMessage(body)) return malformed(derr, out);
  // Tested before the increment, since overflowing a signed integer is undefined.
  if (conn.suspend_depth == std::numeric_limits<int32_t>::max()) {
    return refuse("the game is suspended too deeply", out);
  }
  return out.Result(EncodeIntMessage(++conn.suspend_depth));
}

tolvane::Error coreResume(std::string_view body, ConnectionState& conn, ReplyWriter& out) {
  if (tolvane::Error derr = DecodeEmptyMessage(body)) return malformed(derr, out);
  if (conn.suspend_depth == 0) return refuse("the game is not suspended", out);
  // The reply is the depth after the change: two suspends reply 1 and 2, then a resume replies 1.
  // The test above keeps the depth from going below 0.
  return out.Result(EncodeIntMessage(--conn.suspend_depth));
}

tolvane::Error runLua(std::string_view body, ConnectionState&, ReplyWriter& out) {
  auto [request, derr] = DecodeRunLuaRequest(body);
  if (derr) return malformed(derr, out);
  if (request.module != "standin") return refuse("RunLua: no module " + request.module, out);
  if (request.function == "echo") return out.Result(EncodeStringListMessage(request.arguments));
  if (request.function == "fail") return refuse("standin.fail: failed as asked", out);
  return refuse("RunLua: no function " + request.function + " in module standin", out);
}

tolvane::Error pluginEcho(std::string_view body, ConnectionState&, ReplyWriter& out) {
  auto [value, derr] = DecodeStringMessage(body);
  if (derr) return malformed(derr, out);
  return out.Result(EncodeStringMessage(value));
}

}  // namespace

// Built once, on the first call, even when threads arrive together, and const from then on. A
// row's address therefore stays good while connections are served and can stand for the method in
// ConnectionState::bound.
const std::vector<Method>& Methods() {
  // BindMethod and RunCommand first: they are ids 0 and 1 from the start.
  static const std::vector<Method> methods = {
      {"", "BindMethod", "dfproto.CoreBindRequest", "dfproto.CoreBindReply",
       "id 0, binds the others", bindMethod},
      {"", "RunCommand", "dfproto.CoreRunCommandRequest", kEmpty, "id 1, the commands above",
       runCommand},
      {"", "GetVersion", kEmpty, kString, "\"tolvane-standin-server " TOLVANE_VERSION_STRING "\"",
       getVersion},
      {"", "GetDFVersion", kEmpty, kString, "\"" STANDIN_DF_VERSION "\"", getDFVersion},
      {"", "CoreSuspend", kEmpty, kInt, "the connection's suspend depth, +1", coreSuspend},
      {"", "CoreResume", kEmpty, kInt, "the depth, -1; fails at 0", coreResume},
      {"", "RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage",
       "standin.echo, standin.fail", runLua},
      {"standin", "Echo", kString, kString, "the same value", pluginEcho},
  };
  return methods;
}

ConnectionState NewConnection() {
  ConnectionState conn;
  conn.bound = {&Methods()[0], &Methods()[1]};
  return conn;
}

tolvane::Error Call(ConnectionState& conn, int id, std::string_view body, ReplyWriter& out) {
  if (id < 0 || static_cast<size_t>(id) >= conn.bound.size()) return out.Fail(kLinkFailure);
  // bindMethod may grow conn.bound during this call; the pointer already read leads to a table
  // row, so it stays valid.
  return conn.bound[static_cast<size_t>(id)]->call(body, conn, out);
}

std::string MethodList() {
  auto shortName = [](std::string_view full) {
    const size_t dot = full.rfind('.');
    return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
  };
  std::string text = "methods (a plugin's as PLUGIN.NAME), their messages in package dfproto:\n";
  for (const Method& m : Methods()) {
    std::string line =
        "  " + (m.plugin.empty() ? "" : std::string(m.plugin) + ".") + std::string(m.name);
    // Pads the name to 16 columns, or by one space when it is longer: "  GetVersion" has 12
    // characters and gets four spaces.
    line.resize(std::max(line.size() + 1, size_t{16}), ' ');
    text += line + shortName(m.input) + " -> " + shortName(m.output) + ": " + std::string(m.help) +
            "\n";
  }
  return text;
}

}  // namespace standin
