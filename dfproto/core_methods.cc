/*
 * Encodes and decodes the core RPC messages in protobuf's wire format. The encoders add up the
 * exact size of the body, reserve it once and append the fields in number order; the Marshal
 * overloads first refuse a message that lacks a required field. The decoders give Walk the bytes,
 * a table of the message's fields and a callback that puts a value into its member. Table,
 * callback and encoder describe the same field numbers, so a change to a message has to be made in
 * all three.
 */
#include "dfproto/core_methods.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dfproto/decoding.h"

namespace tolvane::dfproto {
namespace {

using namespace decoding;

// ---- Writing.

// The one encoder of both messages whose one field is an int32 numbered 1:
// the value sign-extended to 64 bits, as proto2 writes an int32.
Result<std::string> EncodeInt32(int32_t value) {
  // The sign extension makes -1 into 64 one bits, a ten-byte varint and a body of 11 bytes, while
  // 5 gives the two bytes 08 05.
  const auto bits = static_cast<uint64_t>(static_cast<int64_t>(value));
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, 1 + VarintSize(bits)))) return r;
  // A tag is the field number times 8 plus the wire type: field 1 as a varint (type 0) is 0x08.
  r.value.push_back('\x08');
  AppendVarint(&r.value, bits);
  return r;
}

// The one bind request encoder; Plugin is written when present, and the
// view encoder passes an empty plugin as absent.
Result<std::string> EncodeBindRequest(std::string_view method, std::string_view input_msg,
                                      std::string_view output_msg,
                                      std::optional<std::string_view> plugin) {
  // This sum has to match the appends below field for field, so that they fit in the one
  // reservation.
  size_t size = BytesFieldSize(method.size()) + BytesFieldSize(input_msg.size()) +
                BytesFieldSize(output_msg.size());
  if (plugin) size += BytesFieldSize(plugin->size());
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, size))) return r;
  // Length-delimited fields have wire type 2, so fields 1 to 4 get the tags 0x0a, 0x12, 0x1a and
  // 0x22.
  AppendBytesField(&r.value, '\x0a', method);
  AppendBytesField(&r.value, '\x12', input_msg);
  AppendBytesField(&r.value, '\x1a', output_msg);
  if (plugin) AppendBytesField(&r.value, '\x22', *plugin);
  return r;
}

// ---- Reading: each message's fields.

constexpr Field kBindRequestFields[] = {{1, kBytes, "Method", "Method"},
                                        {2, kBytes, "InputMsg", "InputMsg"},
                                        {3, kBytes, "OutputMsg", "OutputMsg"},
                                        {4, kBytes, "Plugin", {}}};
// AssignedId is required on the wire, but its absence is the caller's to
// judge (the header says why).
constexpr Field kBindReplyFields[] = {{1, kVarint, "AssignedId", {}}};
// The last entry of a field is the name given for it when it is required, and stays empty for one
// that may be absent.
constexpr Field kIntFields[] = {{1, kVarint, "Value", "Value"}};
constexpr Field kStringFields[] = {{1, kBytes, "Value", "Value"}};
// A repeated field is never required: a list without values is a body of no bytes.
constexpr Field kStringListFields[] = {{1, kBytes, "Value", {}}};
constexpr Field kRunLuaRequestFields[] = {{1, kBytes, "Module", "Module"},
                                          {2, kBytes, "Function", "Function"},
                                          {3, kBytes, "Arguments", {}}};

constexpr Message kBindRequest = {"dfproto.CoreBindRequest", kBindRequestFields};
constexpr Message kBindReply = {"dfproto.CoreBindReply", kBindReplyFields};
constexpr Message kEmpty = {kEmptyMessageName, {}};
constexpr Message kInt = {kIntMessageName, kIntFields};
constexpr Message kString = {kStringMessageName, kStringFields};
constexpr Message kStringList = {kStringListMessageName, kStringListFields};
constexpr Message kRunLuaRequest = {kCoreRunLuaRequestName, kRunLuaRequestFields};

}  // namespace

// ---- Encoding.

size_t BindRequestSize(std::string_view method, std::string_view input_msg,
                       std::string_view output_msg, std::string_view plugin) {
  // Has to give the length of what MarshalBindRequest writes, so an empty plugin counts nothing
  // here too. Names of 3, 5 and 7 bytes without a plugin come to 5 + 7 + 9 = 21, each with one
  // byte of tag and one of length.
  return BytesFieldSize(method.size()) + BytesFieldSize(input_msg.size()) +
         BytesFieldSize(output_msg.size()) + (plugin.empty() ? 0 : BytesFieldSize(plugin.size()));
}

// An empty plugin leaves field 4 out altogether, whereas Marshal of a CoreBindRequest whose Plugin
// is set but empty writes the field with length 0.
Result<std::string> MarshalBindRequest(std::string_view method, std::string_view input_msg,
                                       std::string_view output_msg, std::string_view plugin) {
  return EncodeBindRequest(method, input_msg, output_msg,
                           plugin.empty() ? std::nullopt : std::optional(plugin));
}

size_t RunLuaRequestSize(std::string_view module, std::string_view function,
                         const std::vector<std::string>& arguments) {
  // Module and function count even when empty, since both are required and their tag and length
  // are written regardless.
  size_t size = BytesFieldSize(module.size()) + BytesFieldSize(function.size());
  for (const std::string& arg : arguments) size += BytesFieldSize(arg.size());
  return size;
}

Result<std::string> MarshalRunLuaRequest(std::string_view module, std::string_view function,
                                         const std::vector<std::string>& arguments) {
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, RunLuaRequestSize(module, function, arguments)))) return r;
  AppendBytesField(&r.value, '\x0a', module);
  AppendBytesField(&r.value, '\x12', function);
  // Each argument is a field of its own under the same tag, in the vector's order, which is the
  // order the reader gets them back in.
  for (const std::string& arg : arguments) AppendBytesField(&r.value, '\x1a', arg);
  return r;
}

Result<std::string> Marshal(const CoreBindRequest& m) {
  // The checks run in field order, so with several fields missing the error names the first, and
  // nothing is encoded.
  if (!m.Method) return {{}, RequiredNotSet("Method")};
  if (!m.InputMsg) return {{}, RequiredNotSet("InputMsg")};
  if (!m.OutputMsg) return {{}, RequiredNotSet("OutputMsg")};
  return EncodeBindRequest(*m.Method, *m.InputMsg, *m.OutputMsg,
                           m.Plugin ? std::optional<std::string_view>(*m.Plugin) : std::nullopt);
}

Result<std::string> Marshal(const CoreBindReply& m) {
  // Writing insists on the id, although reading a reply without one is left to the caller.
  if (!m.AssignedId) return {{}, RequiredNotSet("AssignedId")};
  return EncodeInt32(*m.AssignedId);
}

// A message without fields is a body of zero bytes, and that is a success.
Result<std::string> Marshal(const EmptyMessage&) { return {{}, {}}; }

Result<std::string> Marshal(const IntMessage& m) {
  if (!m.Value) return {{}, RequiredNotSet("Value")};
  return EncodeInt32(*m.Value);
}

Result<std::string> Marshal(const StringMessage& m) {
  if (!m.Value) return {{}, RequiredNotSet("Value")};
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, BytesFieldSize(m.Value->size())))) return r;
  AppendBytesField(&r.value, '\x0a', *m.Value);
  return r;
}

Result<std::string> Marshal(const StringListMessage& m) {
  size_t size = 0;
  // An empty string still takes two bytes, its tag and a zero length, so the number of values
  // survives the trip.
  for (const std::string& value : m.Value) size += BytesFieldSize(value.size());
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, size))) return r;
  for (const std::string& value : m.Value) AppendBytesField(&r.value, '\x0a', value);
  return r;
}

Result<std::string> Marshal(const CoreRunLuaRequest& m) {
  if (!m.Module) return {{}, RequiredNotSet("Module")};
  if (!m.Function) return {{}, RequiredNotSet("Function")};
  return MarshalRunLuaRequest(*m.Module, *m.Function, m.Arguments);
}

// ---- Decoding: each message's walk, and where its fields go.

Error Unmarshal(std::string_view data, CoreBindRequest* m) {
  *m = {};
  // Listed in field-number order, because the callback picks the member by number - 1: Plugin,
  // field 4, is members[3]. A field added to kBindRequestFields needs its entry here, or the index
  // runs past the end.
  std::optional<std::string>* const members[] = {&m->Method, &m->InputMsg, &m->OutputMsg,
                                                 &m->Plugin};
  return Walk(data, kBindRequest,
              [&](uint32_t number, const Value& v) { return Store(members[number - 1], v.bytes); });
}

Error Unmarshal(std::string_view data, CoreBindReply* m) {
  *m = {};
  // Without the field in the data, AssignedId stays empty after the reset above, which is how the
  // caller tells a missing id from an id of 0.
  return Walk(data, kBindReply,
              [m](uint32_t, const Value& v) { return Store(&m->AssignedId, v.varint); });
}

Error Unmarshal(std::string_view data, EmptyMessage*) {
  // There is nothing to store, but the bytes are still walked, so that an error found in them
  // reaches the caller.
  return Walk(data, kEmpty, [](uint32_t, const Value&) { return true; });
}

Error Unmarshal(std::string_view data, IntMessage* m) {
  *m = {};
  return Walk(data, kInt, [m](uint32_t, const Value& v) { return Store(&m->Value, v.varint); });
}

Error Unmarshal(std::string_view data, StringMessage* m) {
  *m = {};
  return Walk(data, kString, [m](uint32_t, const Value& v) { return Store(&m->Value, v.bytes); });
}

Error Unmarshal(std::string_view data, StringListMessage* m) {
  *m = {};
  // A reply may hold millions of values of a few bytes each: a vector grown
  // by doubling holds its old block beside the new one as it grows, more than
  // the strings themselves at the peak. Counted first (up to a failure, if
  // any), they take one block of exactly their number, and no more is held
  // at any time.
  size_t count = 0;
  (void)Walk(data, kStringList, [&count](uint32_t, const Value&) {
    // Only counts and copies nothing. The error of this walk can be dropped because the second one
    // goes over the same bytes and returns its own.
    ++count;
    return true;
  });
  m->Value.reserve(count);
  // Add appends, so the values keep their order on the wire; the count above must come from the
  // same table, or the block reserved would not fit them.
  return Walk(data, kStringList, [m](uint32_t, const Value& v) { return Add(&m->Value, v.bytes); });
}

Error Unmarshal(std::string_view data, CoreRunLuaRequest* m) {
  *m = {};
  return Walk(data, kRunLuaRequest, [m](uint32_t number, const Value& v) {
    // Arguments repeats and is appended to, while the other two are single values. Any number but
    // 1 and 3 goes to Function, so a new field in the table needs its own case here.
    return number == 3 ? Add(&m->Arguments, v.bytes)
                       : Store(number == 1 ? &m->Module : &m->Function, v.bytes);
  });
}

}  // namespace tolvane::dfproto
