// The server side's own small Protocol Buffers (proto2) codec for the two
// messages it handles: it decodes a CoreRunCommandRequest and encodes a
// CoreTextNotification. Written apart from the client's codec on purpose, so
// that the two check each other. Pure functions; no input or output.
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

// Appends v as a base-128 varint, lowest group first.
void AppendVarint(std::string* out, uint64_t v);

// CoreTextNotification: each fragment as field 1, an embedded CoreTextFragment,
// in order. A negative colour is sign-extended to ten bytes, as int32 enums are.
std::string EncodeTextNotification(const std::vector<Fragment>& fragments);

// Decodes the body of a RunCommand request. Unknown fields of wire types 0, 1,
// 2 and 5 are skipped; groups, wire types 6 and 7, field number 0, a known
// field with the wrong wire type, a truncated body and a missing command fail.
tolvane::Result<RunCommandRequest> DecodeRunCommandRequest(std::string_view body);

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_WIRE_H_
