// The server's methods as the stand-in serves them, called by a 16-bit id.
// One table holds every method it can bind, by plugin and name, with the full
// names of its input and output messages; a connection's own state holds the
// ids it has bound and its suspend depth. BindMethod (id 0) and RunCommand
// (id 1) are bound on every connection from the start; every other method
// gets its id from BindMethod, valid on that connection only.
// A call sends all its replies through the writer, ending with a result or
// failure reply; a returned error means the connection can no longer be used.
// To add a method, add a function and a table row.
#ifndef TOLVANE_TOOLS_STANDIN_METHODS_H_
#define TOLVANE_TOOLS_STANDIN_METHODS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/error.h"
#include "tools/standin/replies.h"

namespace standin {

struct ConnectionState;

struct Method {
  std::string_view plugin;  // "" for the server's core
  std::string_view name;
  std::string_view input;  // full message names, "dfproto.EmptyMessage"
  std::string_view output;
  std::string_view help;  // a few words for -h
  // Decodes the encoded input `body` (a malformed one gets CR_LINK_FAILURE)
  // and answers it.
  tolvane::Error (*call)(std::string_view body, ConnectionState& conn, ReplyWriter& out);
};

// Every method that BindMethod binds, the core's first, then by plugin.
const std::vector<Method>& Methods();

// What one connection has bound and done; it ends with the connection.
struct ConnectionState {
  // The method of each id bound so far; ids are indexes.
  std::vector<const Method*> bound;
  // CoreSuspend raises it and CoreResume lowers it: this connection's own.
  int32_t suspend_depth = 0;
};

// A new connection's state: BindMethod bound as 0, RunCommand as 1.
ConnectionState NewConnection();

// Calls the method bound to `id` with the encoded input `body`. An id not
// bound on this connection gets the failure reply CR_LINK_FAILURE (-3).
tolvane::Error Call(ConnectionState& conn, int id, std::string_view body, ReplyWriter& out);

// What -h lists: one line per method, after the commands.
std::string MethodList();

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_METHODS_H_
