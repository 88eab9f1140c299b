// The server side's own small Protocol Buffers (proto2) codec for the messages
// it handles: it decodes the requests (CoreRunCommandRequest, CoreBindRequest,
// CoreRunLuaRequest, StringMessage, EmptyMessage) and encodes the replies
// (CoreTextNotification, CoreBindReply, IntMessage, StringMessage,
// StringListMessage). Written apart from the client's codec on purpose, so
// that the two check each other. Pure functions; no input or output.
//
// Every decoder reads the same way: unknown fields of wire types 0, 1, 2 and 5
// are skipped; groups, wire types 6 and 7, field number 0, a known field with
// the wrong wire type, a truncated body and a missing required field fail, the
// error naming the message. A singular field given twice keeps the last value.
#ifndef TOLVANE_TOOLS_STANDIN_WIRE_H_
#define TOLVANE_TOOLS_STANDIN_WIRE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/error.h"

namespace standin {

// CoreTextFragment: field 1 text (bytes), field 2 color (varint, optional).
struct Fragment {
  std::string text;
  std::optional<int32_t> color;
};

// CoreRunCommandRequest: field 1 command (bytes, required), field 2 arguments
// (bytes, repeated).
struct RunCommandRequest {
  std::string command;
  std::vector<std::string> arguments;
};

// CoreBindRequest: 1 method, 2 input_msg, 3 output_msg (required), 4 plugin
// (optional; absent and empty both mean the server's core).
struct BindRequest {
  std::string method;
  std::string input_msg;
  std::string output_msg;
  std::string plugin;
};

// CoreRunLuaRequest: 1 module, 2 function (required), 3 arguments (repeated).
struct RunLuaRequest {
  std::string module;
  std::string function;
  std::vector<std::string> arguments;
};

// Appends v as a base-128 varint, lowest group first.
void AppendVarint(std::string* out, uint64_t v);

// CoreTextNotification: each fragment as field 1, an embedded CoreTextFragment,
// in order. A negative colour is sign-extended to ten bytes, as int32 enums are.
std::string EncodeTextNotification(const std::vector<Fragment>& fragments);

// Messages of one field, number 1: CoreBindReply and IntMessage (int32, a
// negative value sign-extended to ten bytes), StringMessage, and
// StringListMessage (the field once per value, in order; no value, no bytes).
std::string EncodeBindReply(int32_t assigned_id);
std::string EncodeIntMessage(int32_t value);
std::string EncodeStringMessage(std::string_view value);
std::string EncodeStringListMessage(const std::vector<std::string>& values);

tolvane::Result<RunCommandRequest> DecodeRunCommandRequest(std::string_view body);
tolvane::Result<BindRequest> DecodeBindRequest(std::string_view body);
tolvane::Result<RunLuaRequest> DecodeRunLuaRequest(std::string_view body);
// StringMessage: field 1 value (bytes, required).
tolvane::Result<std::string> DecodeStringMessage(std::string_view body);
// EmptyMessage: no fields; only whether the body is well formed.
tolvane::Error DecodeEmptyMessage(std::string_view body);

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_WIRE_H_
