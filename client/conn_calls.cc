// Which call it is: the public calls but the handshake and Close (each a
// step that Run runs as one exchange, conn.cc), the core methods' names, the
// bindings that a connection remembers, and the typed calls' decoding.
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/out_of_memory.h"
#include "client/conn_impl.h"
#include "dfproto/core_methods.h"
#include "dfproto/wire.h"
#include "tolvane/conn.h"

namespace tolvane {

namespace {

constexpr Call kRunCommand("RunCommand", "RunCommand: out of memory");
constexpr Call kBindMethod("BindMethod", "BindMethod: out of memory");
constexpr Call kCallMethod("CallMethod", "CallMethod: out of memory");
constexpr Call kGetVersion("GetVersion", "GetVersion: out of memory");
constexpr Call kGetDFVersion("GetDFVersion", "GetDFVersion: out of memory");
constexpr Call kCoreSuspend("CoreSuspend", "CoreSuspend: out of memory");
constexpr Call kCoreResume("CoreResume", "CoreResume: out of memory");
constexpr Call kRunLua("RunLua", "RunLua: out of memory");

constexpr MethodNames kGetVersionMethod = {
    "GetVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
constexpr MethodNames kGetDFVersionMethod = {
    "GetDFVersion", dfproto::kEmptyMessageName, dfproto::kStringMessageName, {}};
constexpr MethodNames kCoreSuspendMethod = {
    "CoreSuspend", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr MethodNames kCoreResumeMethod = {
    "CoreResume", dfproto::kEmptyMessageName, dfproto::kIntMessageName, {}};
constexpr MethodNames kRunLuaMethod = {
    "RunLua", dfproto::kCoreRunLuaRequestName, dfproto::kStringListMessageName, {}};

// The sink of the forms that gather a call's text: every text appended to
// the caller's buffer, its failure named after the call.
class AppendTo final : public TextSink {
 public:
  AppendTo(OutputBuffer& output, const Call& call) : output_(output), call_(call) {}
  Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color>) override {
    Error err = output_.Append(text);
    if (err) [[unlikely]]
      return Error::Wrap(call_.name, err);
    return err;
  }

 private:
  OutputBuffer& output_;
  const Call& call_;
};

// The sink of the typed calls' plain forms: the call's text is dropped.
class DropText final : public TextSink {
 public:
  Error Text(std::string_view, std::optional<dfproto::CoreTextFragment_Color>) override {
    return {};
  }
};

}  // namespace

// ---- the public calls. Each holds the state in a local, as a sink may drop
// the last copy of the Conn that it was called on.

Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                       TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->Run(kRunCommand, [&]() -> Impl::Outcome {
    // The request, encoded whole, or the refusal that ends the call before
    // anything is written; its size is known before anything is allocated.
    if (Error err = impl->TooLarge(dfproto::RequestSize(cmd, args))) return Impl::InStep(err);
    Result<std::string> request = dfproto::MarshalRequest(cmd, args);
    if (request.err) return Impl::InStep(impl->Fail(request.err));
    std::string_view output;  // a command's output message: not looked at
    return impl->Exchange(idRunCommand, request.value, sink, &output);
  });
}

RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output, kRunCommand);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg, std::string_view plugin,
                                 TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<int16_t> result{-1, {}};
  result.err = impl->Run(kBindMethod, [&] {
    return impl->Bind({method, input_msg, output_msg, plugin}, sink, &result.value);
  });
  if (result.err) result.value = -1;
  return result;
}

Result<int16_t> Conn::BindMethod(std::string_view method, std::string_view input_msg,
                                 std::string_view output_msg,
                                 std::string_view plugin) const noexcept {
  DropText sink;
  return BindMethod(method, input_msg, output_msg, plugin, sink);
}

Result<std::string> Conn::CallMethod(int16_t id, std::string_view input,
                                     TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<std::string> result;
  result.err = impl->Run(kCallMethod, [&]() -> Impl::Outcome {
    if (id < 0) {
      return Impl::InStep(Error::New("CallMethod: invalid method id " + std::to_string(id)));
    }
    std::string_view output;
    Impl::Outcome out = impl->Exchange(id, input, sink, &output);
    if (out.err) return out;
    try {
      result.value.assign(output);
    } catch (const std::bad_alloc&) {
      return Impl::OutOfStep(impl->Fail(base::OutOfMemoryFor(output.size())));
    }
    return out;
  });
  if (result.err) result.value.clear();
  return result;
}

CallResult Conn::CallMethod(int16_t id, std::string_view input) const noexcept {
  CallResult result;
  AppendTo sink(result.text, kCallMethod);
  auto [output, err] = CallMethod(id, input, sink);
  result.output = std::move(output);
  result.err = std::move(err);
  return result;
}

Result<std::string> Conn::GetVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::StringMessage>(kGetVersion, kGetVersionMethod, sink);
}

Result<std::string> Conn::GetVersion() const noexcept {
  DropText sink;
  return GetVersion(sink);
}

Result<std::string> Conn::GetDFVersion(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::StringMessage>(kGetDFVersion, kGetDFVersionMethod, sink);
}

Result<std::string> Conn::GetDFVersion() const noexcept {
  DropText sink;
  return GetDFVersion(sink);
}

Result<int32_t> Conn::CoreSuspend(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::IntMessage>(kCoreSuspend, kCoreSuspendMethod, sink);
}

Result<int32_t> Conn::CoreSuspend() const noexcept {
  DropText sink;
  return CoreSuspend(sink);
}

Result<int32_t> Conn::CoreResume(TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->CallForValue<dfproto::IntMessage>(kCoreResume, kCoreResumeMethod, sink);
}

Result<int32_t> Conn::CoreResume() const noexcept {
  DropText sink;
  return CoreResume(sink);
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args,
                                              TextSink& sink) const noexcept {
  const std::shared_ptr<Impl> impl = impl_;
  Result<std::vector<std::string>> result;
  result.err = impl->Run(kRunLua, [&]() -> Impl::Outcome {
    if (Error err = impl->TooLarge(dfproto::RunLuaRequestSize(module, function, args))) {
      return Impl::InStep(err);
    }
    Result<std::string> request = dfproto::MarshalRunLuaRequest(module, function, args);
    if (request.err) return Impl::InStep(impl->Fail(request.err));
    std::string_view output;
    Impl::Outcome out = impl->CallBound(kRunLuaMethod, request.value, sink, &output);
    if (out.err) return out;
    dfproto::StringListMessage m;
    if (Error err = dfproto::Unmarshal(output, &m)) return Impl::OutOfStep(impl->Fail(err));
    result.value = std::move(m.Value);
    return Impl::InStep();
  });
  return result;
}

Result<std::vector<std::string>> Conn::RunLua(std::string_view module, std::string_view function,
                                              const std::vector<std::string>& args) const noexcept {
  DropText sink;
  return RunLua(module, function, args, sink);
}

// ---- bindings and typed calls

Conn::Impl::Outcome Conn::Impl::Bind(const MethodNames& names, TextSink& sink, int16_t* id) {
  for (const Binding& b : bindings) {
    if (b.method == names.method && b.input_msg == names.input_msg &&
        b.output_msg == names.output_msg && b.plugin == names.plugin) {
      *id = b.id;
      return InStep();
    }
  }
  if (Error err = TooLarge(dfproto::BindRequestSize(names.method, names.input_msg, names.output_msg,
                                                    names.plugin))) {
    return InStep(err);
  }
  Result<std::string> request =
      dfproto::MarshalBindRequest(names.method, names.input_msg, names.output_msg, names.plugin);
  if (request.err) return InStep(Fail(request.err));
  std::string_view output;
  Outcome out = Exchange(idBindMethod, request.value, sink, &output);
  if (out.err) return out;
  dfproto::CoreBindReply reply;
  if (Error err = dfproto::Unmarshal(output, &reply)) return OutOfStep(Fail(err));
  if (!reply.AssignedId) {
    return OutOfStep(Error::New(std::string(call->name) + ": bind reply without an assigned id"));
  }
  const int32_t assigned = *reply.AssignedId;
  if (assigned < 0 || assigned > std::numeric_limits<int16_t>::max()) {
    return OutOfStep(Error::New(std::string(call->name) + ": bind reply assigned id " +
                                std::to_string(assigned) + ", not a method id"));
  }
  bindings.push_back({std::string(names.method), std::string(names.input_msg),
                      std::string(names.output_msg), std::string(names.plugin),
                      static_cast<int16_t>(assigned)});
  *id = static_cast<int16_t>(assigned);
  return InStep();
}

Conn::Impl::Outcome Conn::Impl::CallBound(const MethodNames& names, std::string_view input,
                                          TextSink& sink, std::string_view* output) {
  int16_t id = -1;
  if (Outcome bound = Bind(names, sink, &id); bound.err) return bound;
  return Exchange(id, input, sink, output);
}

template <typename M>
Result<typename decltype(M::Value)::value_type> Conn::Impl::CallForValue(const Call& c,
                                                                         const MethodNames& names,
                                                                         TextSink& sink) noexcept {
  Result<typename decltype(M::Value)::value_type> result{};
  result.err = Run(c, [&]() -> Outcome {
    std::string_view output;
    Outcome out = CallBound(names, {}, sink, &output);
    if (out.err) return out;
    M m;
    if (Error err = dfproto::Unmarshal(output, &m)) return OutOfStep(Fail(err));
    result.value = std::move(*m.Value);
    return InStep();
  });
  return result;
}

}  // namespace tolvane
