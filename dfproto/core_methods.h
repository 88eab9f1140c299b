// The proto2 codec for the messages of the core methods beyond RunCommand:
// binding a method to its id (CoreBindRequest, CoreBindReply), the plain
// value messages that methods take and give, and RunLua's request. The same
// rules as dfproto/wire.h: encoding into a new buffer taken at its final
// size, decoding with the same error texts, no recursion, no state, safe on
// any input and on several threads at once on different messages. These
// structs keep no unrecognised bytes: decoding skips and drops them.
#ifndef TOLVANE_DFPROTO_CORE_METHODS_H_
#define TOLVANE_DFPROTO_CORE_METHODS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/error.h"

namespace tolvane::dfproto {

// Full names, for BindMethod's input_msg/output_msg.
inline constexpr std::string_view kEmptyMessageName = "dfproto.EmptyMessage";
inline constexpr std::string_view kIntMessageName = "dfproto.IntMessage";
inline constexpr std::string_view kStringMessageName = "dfproto.StringMessage";
inline constexpr std::string_view kStringListMessageName = "dfproto.StringListMessage";
inline constexpr std::string_view kCoreRunLuaRequestName = "dfproto.CoreRunLuaRequest";
inline constexpr std::string_view kCoreRunCommandRequestName = "dfproto.CoreRunCommandRequest";

// Field numbers in member order; strings are bytes, never checked for UTF-8.
// Plugin absent or empty names the server's core.
struct CoreBindRequest {
  std::optional<std::string> Method, InputMsg, OutputMsg, Plugin;
};
struct CoreBindReply {
  std::optional<int32_t> AssignedId;
};
struct EmptyMessage {};
struct IntMessage {
  std::optional<int32_t> Value;
};
struct StringMessage {
  std::optional<std::string> Value;
};
struct StringListMessage {
  std::vector<std::string> Value;
};
struct CoreRunLuaRequest {
  std::optional<std::string> Module, Function;
  std::vector<std::string> Arguments;
};

// ---- Encoding from views: what the connection sends. Nothing is copied but
// into the buffer returned, which is taken at the size given by the matching
// ...Size function (computed from the lengths alone, so that a request too
// large can be refused before anything is allocated). The only failure is
// "out of memory for N bytes", with an empty buffer, N being that size; a
// buffer that cannot be had is reported, not thrown (as with MarshalRequest,
// only making that error's own few bytes of text could still throw). The
// plugin field is written only when `plugin` is not empty.

size_t BindRequestSize(std::string_view method, std::string_view input_msg,
                       std::string_view output_msg, std::string_view plugin);
Result<std::string> MarshalBindRequest(std::string_view method, std::string_view input_msg,
                                       std::string_view output_msg, std::string_view plugin);
size_t RunLuaRequestSize(std::string_view module, std::string_view function,
                         const std::vector<std::string>& arguments);
Result<std::string> MarshalRunLuaRequest(std::string_view module, std::string_view function,
                                         const std::vector<std::string>& arguments);

// ---- Encoding from the structs: for tests, the oracle and programs' own
// use. The present fields in field order, an int32 sign-extended to 64 bits
// (a negative value takes 10 bytes). A required member that is absent fails,
// with an empty buffer, as "proto: required field \"Method\" not set" (the
// first absent one in field order, named as its member); otherwise the
// failures are those of the view encoders, whose code these share. A present
// Plugin is written even when empty, as proto2 writes any present field: a
// struct decoded and encoded again comes back byte for byte (from canonical
// bytes).

Result<std::string> Marshal(const CoreBindRequest& m);
Result<std::string> Marshal(const CoreBindReply& m);
Result<std::string> Marshal(const EmptyMessage& m);  // always empty, never fails
Result<std::string> Marshal(const IntMessage& m);
Result<std::string> Marshal(const StringMessage& m);
Result<std::string> Marshal(const StringListMessage& m);
Result<std::string> Marshal(const CoreRunLuaRequest& m);

// ---- Decoding. Each empties *m, then decodes all of data into it by the
// rules of the Unmarshal functions of dfproto/wire.h, with their error texts,
// naming the message as "dfproto.CoreBindRequest" and so on and the field as
// its member ("proto: bad wiretype for field dfproto.StringMessage.Value: got
// wiretype 0, want 2"). Unknown fields and groups are skipped and dropped;
// the last of several values of a field that is not repeated wins; an int32
// keeps the low 32 bits of its varint, as signed. The first failure ends the
// decode and is returned, *m holding what was read before it. Once all of
// data has been read, an absent required member is
// "proto: required field \"Value\" not set" (the first in field order) -
// except CoreBindReply's AssignedId: a bind that the server answers with no
// output has none, so its absence is no error here, and the caller judges it.
// EmptyMessage takes any valid message, all of its fields unknown.
//
// The only exception is std::bad_alloc, from storing a string or making an
// error's text; the connection catches it.

Error Unmarshal(std::string_view data, CoreBindRequest* m);
Error Unmarshal(std::string_view data, CoreBindReply* m);
Error Unmarshal(std::string_view data, EmptyMessage* m);
Error Unmarshal(std::string_view data, IntMessage* m);
Error Unmarshal(std::string_view data, StringMessage* m);
Error Unmarshal(std::string_view data, StringListMessage* m);
Error Unmarshal(std::string_view data, CoreRunLuaRequest* m);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_CORE_METHODS_H_
