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
  const auto bits = static_cast<uint64_t>(static_cast<int64_t>(value));
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, 1 + VarintSize(bits)))) return r;
  r.value.push_back('\x08');
  AppendVarint(&r.value, bits);
  return r;
}

// The one bind request encoder; Plugin is written when present, and the
// view encoder passes an empty plugin as absent.
Result<std::string> EncodeBindRequest(std::string_view method, std::string_view input_msg,
                                      std::string_view output_msg,
                                      std::optional<std::string_view> plugin) {
  size_t size = BytesFieldSize(method.size()) + BytesFieldSize(input_msg.size()) +
                BytesFieldSize(output_msg.size());
  if (plugin) size += BytesFieldSize(plugin->size());
  Result<std::string> r;
  if ((r.err = Reserve(&r.value, size))) return r;
  AppendBytesField(&r.value, '\x0a', method);
  AppendBytesField(&r.value, '\x12', input_msg);
  AppendBytesField(&r.value, '\x1a', output_msg);
  if (plugin) AppendBytesField(&r.value, '\x22', *plugin);
  return r;
}

// ---- Reading.

constexpr KnownField kBindRequestFields[] = {
    {"Method", kBytes}, {"InputMsg", kBytes}, {"OutputMsg", kBytes}, {"Plugin", kBytes}};
constexpr KnownField kBindReplyFields[] = {{"AssignedId", kVarint}};
constexpr KnownField kIntValueFields[] = {{"Value", kVarint}};
constexpr KnownField kBytesValueFields[] = {{"Value", kBytes}};
constexpr KnownField kRunLuaRequestFields[] = {
    {"Module", kBytes}, {"Function", kBytes}, {"Arguments", kBytes}};

constexpr MessageNames kBindRequest = {"dfproto.CoreBindRequest", kBindRequestFields};
constexpr MessageNames kBindReply = {"dfproto.CoreBindReply", kBindReplyFields};
constexpr MessageNames kEmpty = {kEmptyMessageName, {}};
constexpr MessageNames kInt = {kIntMessageName, kIntValueFields};
constexpr MessageNames kString = {kStringMessageName, kBytesValueFields};
constexpr MessageNames kStringList = {kStringListMessageName, kBytesValueFields};
constexpr MessageNames kRunLuaRequest = {kCoreRunLuaRequestName, kRunLuaRequestFields};

// Each reads one value after its key into its member and returns where it
// stopped, or null once it has failed. A later value replaces an earlier
// one in the storage it already has.
const char* ReadString(const char* p, const char* end, Failure f,
                       std::optional<std::string>* member) {
  const Delimited value = ReadLengthDelimited(p, end, f);
  if (value.next != nullptr) {
    if (*member) {
      (*member)->assign(value.bytes);
    } else {
      member->emplace(value.bytes);
    }
  }
  return value.next;
}

const char* AddString(const char* p, const char* end, Failure f, std::vector<std::string>* member) {
  const Delimited value = ReadLengthDelimited(p, end, f);
  if (value.next != nullptr) member->emplace_back(value.bytes);
  return value.next;
}

const char* ReadInt32(const char* p, const char* end, Failure f, std::optional<int32_t>* member) {
  const Varint value = ReadVarint(p, end, f);
  // The low 32 bits, as signed.
  if (value.next != nullptr) *member = static_cast<int32_t>(static_cast<uint32_t>(value.value));
  return value.next;
}

}  // namespace

// ---- Encoding.

size_t BindRequestSize(std::string_view method, std::string_view input_msg,
                       std::string_view output_msg, std::string_view plugin) {
  return BytesFieldSize(method.size()) + BytesFieldSize(input_msg.size()) +
         BytesFieldSize(output_msg.size()) + (plugin.empty() ? 0 : BytesFieldSize(plugin.size()));
}

Result<std::string> MarshalBindRequest(std::string_view method, std::string_view input_msg,
                                       std::string_view output_msg, std::string_view plugin) {
  return EncodeBindRequest(method, input_msg, output_msg,
                           plugin.empty() ? std::nullopt : std::optional(plugin));
}

size_t RunLuaRequestSize(std::string_view module, std::string_view function,
                         const std::vector<std::string>& arguments) {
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
  for (const std::string& arg : arguments) AppendBytesField(&r.value, '\x1a', arg);
  return r;
}

Result<std::string> Marshal(const CoreBindRequest& m) {
  if (!m.Method) return {{}, RequiredNotSet("Method")};
  if (!m.InputMsg) return {{}, RequiredNotSet("InputMsg")};
  if (!m.OutputMsg) return {{}, RequiredNotSet("OutputMsg")};
  return EncodeBindRequest(*m.Method, *m.InputMsg, *m.OutputMsg,
                           m.Plugin ? std::optional<std::string_view>(*m.Plugin) : std::nullopt);
}

Result<std::string> Marshal(const CoreBindReply& m) {
  if (!m.AssignedId) return {{}, RequiredNotSet("AssignedId")};
  return EncodeInt32(*m.AssignedId);
}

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

// ---- Decoding.

Error Unmarshal(std::string_view data, CoreBindRequest* m) {
  *m = {};
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kBytes):
        p = ReadString(key.next, end, f, &m->Method);
        break;
      case Key(2, kBytes):
        p = ReadString(key.next, end, f, &m->InputMsg);
        break;
      case Key(3, kBytes):
        p = ReadString(key.next, end, f, &m->OutputMsg);
        break;
      case Key(4, kBytes):
        p = ReadString(key.next, end, f, &m->Plugin);
        break;
      default:
        p = OtherField(key.next, end, key.value, kBindRequest, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  if (!m->Method) return RequiredNotSet("Method");
  if (!m->InputMsg) return RequiredNotSet("InputMsg");
  if (!m->OutputMsg) return RequiredNotSet("OutputMsg");
  return {};
}

Error Unmarshal(std::string_view data, CoreBindReply* m) {
  *m = {};
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kVarint):
        p = ReadInt32(key.next, end, f, &m->AssignedId);
        break;
      default:
        p = OtherField(key.next, end, key.value, kBindReply, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  // An absent AssignedId is the caller's to judge (the header says why).
  return {};
}

Error Unmarshal(std::string_view data, EmptyMessage*) {
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    p = OtherField(key.next, end, key.value, kEmpty, nullptr, f);
    if (p == nullptr) return err;
  }
  return {};
}

Error Unmarshal(std::string_view data, IntMessage* m) {
  *m = {};
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kVarint):
        p = ReadInt32(key.next, end, f, &m->Value);
        break;
      default:
        p = OtherField(key.next, end, key.value, kInt, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  if (!m->Value) return RequiredNotSet("Value");
  return {};
}

Error Unmarshal(std::string_view data, StringMessage* m) {
  *m = {};
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kBytes):
        p = ReadString(key.next, end, f, &m->Value);
        break;
      default:
        p = OtherField(key.next, end, key.value, kString, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  if (!m->Value) return RequiredNotSet("Value");
  return {};
}

namespace {

// Walks a StringListMessage: with `values`, appends each value to it; with
// null, only counts them into *count, up to the first failure.
Error WalkStringList(std::string_view data, std::vector<std::string>* values, size_t* count) {
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kBytes):
        if (values != nullptr) {
          p = AddString(key.next, end, f, values);
        } else if ((p = ReadLengthDelimited(key.next, end, f).next) != nullptr) {
          ++*count;
        }
        break;
      default:
        p = OtherField(key.next, end, key.value, kStringList, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  return {};
}

}  // namespace

Error Unmarshal(std::string_view data, StringListMessage* m) {
  *m = {};
  // A reply may hold millions of values of a few bytes each: a vector grown
  // by doubling holds its old block beside the new one as it grows, more than
  // the strings themselves at the peak. Counted first, they take one block of
  // exactly their number, and no more is held at any time.
  size_t count = 0;
  (void)WalkStringList(data, nullptr, &count);
  m->Value.reserve(count);
  return WalkStringList(data, &m->Value, nullptr);
}

Error Unmarshal(std::string_view data, CoreRunLuaRequest* m) {
  *m = {};
  Error err;
  const Failure f{&err};
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kBytes):
        p = ReadString(key.next, end, f, &m->Module);
        break;
      case Key(2, kBytes):
        p = ReadString(key.next, end, f, &m->Function);
        break;
      case Key(3, kBytes):
        p = AddString(key.next, end, f, &m->Arguments);
        break;
      default:
        p = OtherField(key.next, end, key.value, kRunLuaRequest, nullptr, f);
    }
    if (p == nullptr) return err;
  }
  if (!m->Module) return RequiredNotSet("Module");
  if (!m->Function) return RequiredNotSet("Function");
  return {};
}

}  // namespace tolvane::dfproto
