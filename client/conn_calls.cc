// Which call it is: the public calls but the handshake and Close (each a
// step that Run runs as one exchange, conn.cc), the core methods' names, the
// bindings that a connection remembers, and the typed calls' decoding.
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/out_of_memory.h"
#include "client/conn_impl.h"
#include "dfproto/core_methods.h"
#include "dfproto/wire.h"
#include "tolvane/conn.h"

namespace tolvane {

namespace {

// Each call's name and its want of memory, a literal.
constexpr auto kNoMemory = Error::Kind::kOutOfMemory;
constexpr Error::Fixed kRunCommandNoMemory("RunCommand: out of memory", kNoMemory);
constexpr Error::Fixed kBindMethodNoMemory("BindMethod: out of memory", kNoMemory);
constexpr Error::Fixed kCallMethodNoMemory("CallMethod: out of memory", kNoMemory);
constexpr Error::Fixed kGetVersionNoMemory("GetVersion: out of memory", kNoMemory);
constexpr Error::Fixed kGetDFVersionNoMemory("GetDFVersion: out of memory", kNoMemory);
constexpr Error::Fixed kCoreSuspendNoMemory("CoreSuspend: out of memory", kNoMemory);
constexpr Error::Fixed kCoreResumeNoMemory("CoreResume: out of memory", kNoMemory);
constexpr Error::Fixed kRunLuaNoMemory("RunLua: out of memory", kNoMemory);

// RunCommand's verdict is the fixed value, bare: what the tool prints.
constexpr Call kRunCommand{"RunCommand", kRunCommandNoMemory, false, false};
constexpr Call kBindMethod{"BindMethod", kBindMethodNoMemory};
constexpr Call kCallMethod{"CallMethod", kCallMethodNoMemory};
constexpr Call kGetVersion{"GetVersion", kGetVersionNoMemory};
constexpr Call kGetDFVersion{"GetDFVersion", kGetDFVersionNoMemory};
constexpr Call kCoreSuspend{"CoreSuspend", kCoreSuspendNoMemory};
constexpr Call kCoreResume{"CoreResume", kCoreResumeNoMemory};
constexpr Call kRunLua{"RunLua", kRunLuaNoMemory};

// The server's core methods.
constexpr Method kGetVersionMethod = {
    "GetVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
// These constants go through Bind like a caller's own Method: their four strings are both the bind
// request's content and the key under which the assigned id is remembered. The last one, left
// empty here, is the plugin.
constexpr Method kGetDFVersionMethod = {
    "GetDFVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
constexpr Method kCoreSuspendMethod = {
    "CoreSuspend", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr Method kCoreResumeMethod = {
    "CoreResume", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr Method kRunLuaMethod = {
    "RunLua", dfproto::kCoreRunLuaRequestName, dfproto::kStringListMessageName, {}};

// The decoder of a core method's output message `M` into *value: M's one
// Value (required), or, for a list, its values.
template <typename M, typename T>
class Decoded final : public OutputDecoder {
 public:
  // Keeps a bare pointer, so the value must outlive the decoder; TypedCall and RunLuaCall declare
  // their result first and point the decoder into it.
  explicit Decoded(T* value) : value_(value) {}
  // Decodes into a fresh message and moves the result across only once that has succeeded, so a
  // failed Unmarshal leaves *value_ as it was.
  Error Decode(std::string_view output) override {
    M m;
    if (Error err = dfproto::Unmarshal(output, &m)) return err;
    // A list may be empty and is moved whole. The single-value branch dereferences Value without a
    // test, so it relies on Unmarshal refusing a message that lacks the required field.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      *value_ = std::move(m.Value);
    } else {
      *value_ = std::move(*m.Value);
    }
    return {};
  }

 private:
  T* value_;
};

// The sink of the forms that gather a call's text: every text appended to
// the caller's buffer, its failure named after the call.
class AppendTo final : public TextSink {
 public:
  // Both arguments are held by reference and must outlive the sink: the buffer is a member of the
  // caller's result, and the Call is one of the constants above.
  AppendTo(OutputBuffer& output, const Call& call) : output_(output), call_(call) {}
  // The colour is dropped, as only the characters are gathered. A failed append is returned, not
  // swallowed, so that a gap in the text can't pass for complete output.
  Error Text(std::string_view text, std::optional<Color>) override {
    Error err = output_.Append(text);
    if (err) [[unlikely]]
      return Error::Wrap(call_.name, err);
    return err;
  }

 private:
  OutputBuffer& output_;
  const Call& call_;
};

}  // namespace

// ---- the public calls. Each holds the state in a local, as a sink may drop
// the last copy of the Conn that it was called on.

Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                       TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  // The time-out and the cancel source are read from this Conn at the time of the call, while the
  // connection itself is the shared Impl. The step's Outcome says, besides the error, whether the
  // exchange with the server is still in step.
  return impl->Run(kRunCommand, Impl::PerCall{timeout_, cancel_.get()}, [&]() -> Impl::Outcome {
    // The request, encoded whole, or the refusal that ends the call before
    // anything is written; its size is known before anything is allocated.
    if (Error err = impl->TooLarge(dfproto::RequestSize(cmd, args))) return Impl::InStep(err);
    Result<std::string> request = dfproto::MarshalRequest(cmd, args);
    // Still in step: encoding failed before Exchange was called, so no half-sent request lies on
    // the stream.
    if (request.err) return Impl::InStep(impl->Fail(request.err));
    std::string_view output;  // a command's output message: not looked at
    return impl->Exchange(idRunCommand, "RunCommand", request.value, sink, &output);
  });
}

// The sink writes straight into result.output, which isn't cleared on failure: whatever text came
// before the error is returned along with it.
RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output, kRunCommand);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

// Binds the method if need be, calls it by the id, then decodes the reply, all within the one step
// that the caller's Run has begun; it therefore must be called from inside such a step. The
// template lets Decoded, a final class, be called directly, while MethodCall passes the plain
// OutputDecoder interface.
template <typename Decoder>
Conn::Impl::Outcome Conn::Impl::CallBound(const Method& method, std::string_view input,
                                          Decoder& decoder, TextSink& sink) {
  static_assert(std::is_base_of_v<OutputDecoder, Decoder>);
  int16_t id = -1;
  // A failed bind is returned untouched, since Bind has already settled whether the stream is in
  // step: a refused request is, an unusable reply is not.
  if (Outcome bound = Bind(method, sink, &id); bound.err) return bound;
  std::string_view output;
  Outcome out = Exchange(id, method.name, input, sink, &output);
  if (out.err) return out;
  bool threw = false;
  // The decoder may be the caller's own code and the public calls are noexcept, so an exception
  // that got out of them would end the process. Caught turns it into an error and notes it in
  // threw; an error that the decoder returned goes through Fail instead.
  Error cause = Caught([&] { return decoder.Decode(output); }, "decoder", &threw);
  if (cause) return OutOfStep(threw ? cause : Fail(cause));
  return InStep();
}

// Each call below has a sink form and a plain one, whose sink keeps the text
// for the verdict (server_verdict.h): both are one Impl step, given the
// plain form's text or none.

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg, std::string_view plugin,
                                 TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  // No text is handed to Run here, because the text goes to the caller's sink and nothing in this
  // form keeps a copy.
  return impl->BindCall(Impl::PerCall{timeout_, cancel_.get()},
                        {method, input_msg, output_msg, plugin}, sink, nullptr);
}

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg,
                                 std::string_view plugin) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  // The same object is passed twice: as the sink that Bind fills during the exchange, and by
  // address so that Run can read the gathered text for the verdict.
  return impl->BindCall(Impl::PerCall{timeout_, cancel_.get()},
                        {method, input_msg, output_msg, plugin}, text, &text);
}

Result<std::string> Conn::CallMethod(int16_t id, std::string_view input,
                                     TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallIdCall(Impl::PerCall{timeout_, cancel_.get()}, id, input, sink, nullptr);
}

CallResult Conn::CallMethod(int16_t id, std::string_view input) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  CallResult result;
  AppendTo gathered(result.text, kCallMethod);
  // The text takes two hops: VerdictText receives it from the exchange and passes it to gathered,
  // which appends it to result.text. So one stream of text serves both the verdict and the caller.
  VerdictText text(&gathered);
  auto [output, err] =
      impl->CallIdCall(Impl::PerCall{timeout_, cancel_.get()}, id, input, text, &text);
  // On an error the output is already empty, cleared by CallIdCall, but result.text keeps what had
  // been gathered.
  result.output = std::move(output);
  result.err = std::move(err);
  return result;
}

Error Conn::CallMethod(const Method& method, std::string_view input, OutputDecoder& decoder,
                       TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->MethodCall(Impl::PerCall{timeout_, cancel_.get()}, method, input, decoder, sink,
                          nullptr);
}

Error Conn::CallMethod(const Method& method, std::string_view input,
                       OutputDecoder& decoder) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->MethodCall(Impl::PerCall{timeout_, cancel_.get()}, method, input, decoder, text,
                          &text);
}

Result<std::string> Conn::GetVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  // The two template arguments are the reply's message type and the type that its Value is
  // returned as; Decoded joins them.
  return impl->TypedCall<dfproto::StringMessage, std::string>(
      Impl::PerCall{timeout_, cancel_.get()}, kGetVersion, kGetVersionMethod, sink, nullptr);
}

Result<std::string> Conn::GetVersion() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->TypedCall<dfproto::StringMessage, std::string>(
      Impl::PerCall{timeout_, cancel_.get()}, kGetVersion, kGetVersionMethod, text, &text);
}

Result<std::string> Conn::GetDFVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->TypedCall<dfproto::StringMessage, std::string>(
      Impl::PerCall{timeout_, cancel_.get()}, kGetDFVersion, kGetDFVersionMethod, sink, nullptr);
}

Result<std::string> Conn::GetDFVersion() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->TypedCall<dfproto::StringMessage, std::string>(
      Impl::PerCall{timeout_, cancel_.get()}, kGetDFVersion, kGetDFVersionMethod, text, &text);
}

Result<int32_t> Conn::CoreSuspend(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->TypedCall<dfproto::IntMessage, int32_t>(
      Impl::PerCall{timeout_, cancel_.get()}, kCoreSuspend, kCoreSuspendMethod, sink, nullptr);
}

Result<int32_t> Conn::CoreSuspend() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->TypedCall<dfproto::IntMessage, int32_t>(
      Impl::PerCall{timeout_, cancel_.get()}, kCoreSuspend, kCoreSuspendMethod, text, &text);
}

Result<int32_t> Conn::CoreResume(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->TypedCall<dfproto::IntMessage, int32_t>(
      Impl::PerCall{timeout_, cancel_.get()}, kCoreResume, kCoreResumeMethod, sink, nullptr);
}

Result<int32_t> Conn::CoreResume() const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->TypedCall<dfproto::IntMessage, int32_t>(Impl::PerCall{timeout_, cancel_.get()},
                                                       kCoreResume, kCoreResumeMethod, text, &text);
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args,
                                              TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->RunLuaCall(Impl::PerCall{timeout_, cancel_.get()}, module, function, args, sink,
                          nullptr);
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  VerdictText text;
  return impl->RunLuaCall(Impl::PerCall{timeout_, cancel_.get()}, module, function, args, text,
                          &text);
}

// ---- the steps of the calls

Result<int16_t> Conn::Impl::BindCall(const PerCall& per, const Method& method, TextSink& sink,
                                     const VerdictText* text) noexcept {
  Result<int16_t> result{-1, {}};
  result.err = Run(
      kBindMethod, per, [&] { return Bind(method, sink, &result.value); }, text);
  // Bind may have stored an id before Run settles the final error, so the value is reset: a result
  // with an error carries -1, which CallIdCall refuses.
  if (result.err) result.value = -1;
  return result;
}

Result<std::string> Conn::Impl::CallIdCall(const PerCall& per, int16_t id, std::string_view input,
                                           TextSink& sink, const VerdictText* text) noexcept {
  Result<std::string> result;
  result.err = Run(
      kCallMethod, per,
      [&]() -> Outcome {
        // Refused before anything is sent. The id of a failed BindMethod, passed on unchecked,
        // ends here as "CallMethod: invalid method id -1". No upper test is needed, as int16_t
        // stops at 32767, the highest id that Bind accepts.
        if (id < 0) {
          return InStep(Error::New("CallMethod: invalid method id " + std::to_string(id)));
        }
        std::string_view output;
        Outcome out = Exchange(id, "CallMethod", input, sink, &output);
        if (out.err) return out;
        // The output is only a view, so it is copied within the step. The copy has its own handler
        // because here the size that couldn't be had is known and can be named in the error.
        try {
          result.value.assign(output);
        } catch (const std::bad_alloc&) {
          return OutOfStep(Fail(base::OutOfMemoryFor(output.size())));
        }
        return out;
      },
      text);
  // The copy may already have been made when Run reports an error, so it is emptied: no output
  // comes with a failure.
  if (result.err) result.value.clear();
  return result;
}

Error Conn::Impl::MethodCall(const PerCall& per, const Method& method, std::string_view input,
                             OutputDecoder& decoder, TextSink& sink,
                             const VerdictText* text) noexcept {
  // Built for each call so that it carries the method's own name; the want-of-memory text is a
  // literal and stays CallMethod's. Run uses it by way of this local, which lives until Run
  // returns.
  const Call c{method.name, kCallMethodNoMemory, true};
  return Run(
      c, per, [&] { return CallBound(method, input, decoder, sink); }, text);
}

// Serves the core methods that take no input. The first such call on a connection costs two
// exchanges, the bind and the call; a later one finds the binding and costs one.
template <typename M, typename T>
Result<T> Conn::Impl::TypedCall(const PerCall& per, const Call& c, const Method& method,
                                TextSink& sink, const VerdictText* text) noexcept {
  Result<T> result{};
  Decoded<M, T> decoder(&result.value);
  result.err = Run(
      c, per, [&] { return CallBound(method, {}, decoder, sink); }, text);
  // T() gives an empty string or 0, so a 0 from CoreSuspend or CoreResume means something only
  // when err is empty.
  if (result.err) result.value = T();
  return result;
}

Result<std::vector<std::string>> Conn::Impl::RunLuaCall(const PerCall& per, std::string_view module,
                                                        std::string_view function,
                                                        const std::vector<std::string>& args,
                                                        TextSink& sink,
                                                        const VerdictText* text) noexcept {
  Result<std::vector<std::string>> result;
  Decoded<dfproto::StringListMessage, std::vector<std::string>> decoder(&result.value);
  result.err = Run(
      kRunLua, per,
      [&]() -> Outcome {
        // Size, encoding, then CallBound: a request that is too large or can't be encoded is
        // turned away before even the bind of RunLua goes out.
        if (Error err = TooLarge(dfproto::RunLuaRequestSize(module, function, args))) {
          return InStep(err);
        }
        Result<std::string> request = dfproto::MarshalRunLuaRequest(module, function, args);
        if (request.err) return InStep(Fail(request.err));
        return CallBound(kRunLuaMethod, request.value, decoder, sink);
      },
      text);
  if (result.err) result.value.clear();
  return result;
}

// ---- bindings and calls of a Method

Conn::Impl::Outcome Conn::Impl::Bind(const Method& method, TextSink& sink, int16_t* id) {
  // A binding is reused only if all four strings match, so the same method name under another
  // plugin is bound separately. A hit sends nothing.
  for (const Binding& b : bindings) {
    if (b.method == method.name && b.input_msg == method.input_msg &&
        b.output_msg == method.output_msg && b.plugin == method.plugin) {
      *id = b.id;
      return InStep();
    }
  }
  if (Error err = TooLarge(dfproto::BindRequestSize(method.name, method.input_msg,
                                                    method.output_msg, method.plugin))) {
    return InStep(err);
  }
  Result<std::string> request =
      dfproto::MarshalBindRequest(method.name, method.input_msg, method.output_msg, method.plugin);
  if (request.err) return InStep(Fail(request.err));
  std::string_view output;
  // The exchange goes under the name BindMethod whichever call needed the binding, whereas the
  // errors below start with call->name, such as "GetVersion: bind reply without an assigned id".
  Outcome out = Exchange(idBindMethod, "BindMethod", request.value, sink, &output);
  if (out.err) return out;
  dfproto::CoreBindReply reply;
  if (Error err = dfproto::Unmarshal(output, &reply)) return OutOfStep(Fail(err));
  if (!reply.AssignedId) {
    return OutOfStep(Error::New(std::string(call->name) + ": bind reply without an assigned id"));
  }
  const int32_t assigned = *reply.AssignedId;
  // The reply holds 32 bits but a method id has 16, so the range is tested before the cast: 40000
  // would otherwise turn into -25536. Zero is a valid id.
  if (assigned < 0 || assigned > std::numeric_limits<int16_t>::max()) {
    return OutOfStep(Error::New(std::string(call->name) + ": bind reply assigned id " +
                                std::to_string(assigned) + ", not a method id"));
  }
  // The strings are copied because the Method holds views of the caller's text, which may be gone
  // by the next lookup. Only a checked id gets this far, so a bad reply is never remembered.
  bindings.push_back({std::string(method.name), std::string(method.input_msg),
                      std::string(method.output_msg), std::string(method.plugin),
                      static_cast<int16_t>(assigned)});
  *id = static_cast<int16_t>(assigned);
  // Tested first so that the message is put together only when it will be used.
  if (tracing()) {
    Debug(call->name,
          "bind reply: " + std::string(method.name) + " is method id " + std::to_string(assigned),
          true);
  }
  return InStep();
}

}  // namespace tolvane
