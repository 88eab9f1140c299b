// Calls of a server's methods with a program's own generated Protocol
// Buffers messages, of the full runtime or the lite one. Header-only, for
// programs that link libprotobuf (or libprotobuf-lite) themselves: libtolvane
// knows nothing of it, and only this header includes
// google/protobuf/message_lite.h. CMake: find_package(tolvane COMPONENTS
// protobuf) and tolvane::protobuf; pkg-config: tolvane-protobuf.
//
//   dfproto::StringMessage in;                   // from the program's .proto
//   in.set_value("ping");
//   auto [out, err] = tolvane::Call<dfproto::StringMessage>(conn, "Echo", in, "standin");
//   if (!err) std::cout << out.value() << "\n";
//
// A call is Conn::CallMethod of the Method {method, the input's full type
// name, the output's, plugin} (conn.h): bound on first use through the
// connection's bindings, then called, under the method's name, by that
// function's rules. The server checks the messages by their full names
// (GetTypeName(), such as "dfproto.StringMessage"), so the program's .proto
// must give them the server's package and names; the fields are the
// program's own business. Besides CallMethod's errors:
//   - "METHOD: cannot encode TYPE" when the input lacks a required field or
//     does not serialize: refused before anything is written, the
//     connection as it was;
//   - "METHOD: output is not a TYPE" when the output does not parse as the
//     output message or lacks a required field of it: the connection is
//     then out of step, as after any output that does not decode;
//   - "METHOD: out of memory" (IsOutOfMemory) when the input's bytes or an
//     error text could not be had.
// Beside an error, the output message is empty (Clear()).
//
// Memory: the serialized input, once, and the output message, parsed from
// where it lies in the connection's reader; besides, each message type's
// name, made once per type for the life of the program.
//
// Call it qualified, tolvane::Call<Output>(...): before C++20 a function
// template whose template arguments are given is not found by
// argument-dependent lookup.
#ifndef TOLVANE_PROTOBUF_H_
#define TOLVANE_PROTOBUF_H_

#include <google/protobuf/message_lite.h>

#include <climits>
#include <cstddef>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace tolvane::protobuf_internal {

// The full name of message type M. GetTypeName makes a new string at every
// call, so each type's is made once and kept.
template <typename M>
const std::string& TypeName() {
  static const std::string name(M::default_instance().GetTypeName());
  return name;
}

// "METHOD: out of memory", or the seam's own fixed error when not even
// that text can be had.
inline Error OutOfMemory(std::string_view method) noexcept {
  static constexpr Error::Fixed kNoMemory("CallMethod: out of memory", Error::Kind::kOutOfMemory);
  try {
    std::string text(method);
    text += ": out of memory";
    return Error::New(std::move(text), Error::Kind::kOutOfMemory);
  } catch (const std::bad_alloc&) {
    return kNoMemory.error();
  }
}

// Serializes `input` into *bytes. False for an input without a required
// field, checked first, since SerializeToString throws (or aborts) on one,
// and for any other failure to serialize. Throws std::bad_alloc only.
template <typename Input>
bool Encode(const Input& input, std::string* bytes) {
  if (!input.IsInitialized()) return false;
  try {
    return input.SerializePartialToString(bytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Parses the output message where it lies. Partial, then IsInitialized:
// ParseFromArray would also write a line of its own to standard error for a
// missing required field.
template <typename Output>
class ParseOutput final : public OutputDecoder {
 public:
  explicit ParseOutput(Output& output) : output_(output) {}

  Error Decode(std::string_view bytes) override {
    if (bytes.size() <= static_cast<size_t>(INT_MAX) &&
        output_.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
        output_.IsInitialized()) {
      return {};
    }
    return Error::New("output is not a " + TypeName<Output>());
  }

 private:
  Output& output_;
};

// Both forms of Call: the text goes to *sink, or is dropped when it is null.
template <typename Output, typename Input>
Result<Output> Call(const Conn& conn, std::string_view method, const Input& input,
                    std::string_view plugin, TextSink* sink) {
  static_assert(std::is_base_of_v<google::protobuf::MessageLite, Input> &&
                    std::is_base_of_v<google::protobuf::MessageLite, Output>,
                "tolvane::Call takes generated Protocol Buffers messages");
  Result<Output> result{};
  try {
    const std::string& input_name = TypeName<Input>();
    const std::string& output_name = TypeName<Output>();
    std::string bytes;
    if (!Encode(input, &bytes)) {
      std::string text(method);
      text += ": cannot encode ";
      text += input_name;
      result.err = Error::New(std::move(text));
      return result;
    }
    ParseOutput<Output> decoder(result.value);
    const Method m{method, input_name, output_name, plugin};
    result.err = sink != nullptr ? conn.CallMethod(m, bytes, decoder, *sink)
                                 : conn.CallMethod(m, bytes, decoder);
  } catch (const std::bad_alloc&) {
    result.err = OutOfMemory(method);
  }
  if (result.err) result.value.Clear();
  return result;
}

}  // namespace tolvane::protobuf_internal

namespace tolvane {

// Calls `method` of `plugin` (empty: the server's core) with `input` and
// returns its output message, the call's text dropped.
template <typename Output, typename Input>
Result<Output> Call(const Conn& conn, std::string_view method, const Input& input,
                    std::string_view plugin = {}) {
  return protobuf_internal::Call<Output>(conn, method, input, plugin, nullptr);
}

// The same, with the call's text handed to `sink` fragment by fragment.
template <typename Output, typename Input>
Result<Output> Call(const Conn& conn, std::string_view method, const Input& input,
                    std::string_view plugin, TextSink& sink) {
  return protobuf_internal::Call<Output>(conn, method, input, plugin, &sink);
}

}  // namespace tolvane

#endif  // TOLVANE_PROTOBUF_H_
