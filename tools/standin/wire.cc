/*
 * Encodes and decodes messages in the Protocol Buffers wire format, by hand and only for the field
 * types needed here. Encoders append keys, lengths and values to a string, with AppendVarint
 * underneath. Decoders describe their fields as a list of StringField pointing into the result,
 * and decodeStrings walks the body once with a Cursor to fill them. The first error stops the
 * walk, so a result that comes with an error may be partly filled and must not be used.
 */
#include "tools/standin/wire.h"

#include <initializer_list>
#include <utility>

namespace standin {

namespace {

// Wire types, the low three bits of a key; 3, 4, 6 and 7 are not handled, so decodeStrings fails
// on them.
constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kBytes = 2;
constexpr int kFixed32 = 5;

void appendKey(std::string* out, int field, int wire_type) {
  AppendVarint(out, static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire_type));
}

void appendBytesField(std::string* out, int field, std::string_view bytes) {
  appendKey(out, field, kBytes);
  AppendVarint(out, bytes.size());
  out->append(bytes);
}

// Reads from the front of `in`, consuming what it reads.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}

  bool done() const { return in_.empty(); }

  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last: AC
  // 02 reads as 44 + (2 << 7) = 300.
  tolvane::Error varint(uint64_t* v) {
    *v = 0;
    // Shifts run from 0 to 63, ten bytes at most; shifting a 64-bit value by 64 or more would be
    // undefined.
    for (int shift = 0; shift < 70; shift += 7) {
      if (in_.empty()) return tolvane::Error::New("truncated varint");
      const auto b = static_cast<unsigned char>(in_.front());
      in_.remove_prefix(1);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return tolvane::Error();
    }
    return tolvane::Error::New("varint longer than 10 bytes");
  }

  tolvane::Error skip(uint64_t n) {
    if (n > in_.size()) return tolvane::Error::New("field runs past the end of the body");
    in_.remove_prefix(static_cast<size_t>(n));
    return tolvane::Error();
  }

  tolvane::Error bytes(std::string* out) {
    uint64_t n = 0;
    if (tolvane::Error err = varint(&n)) return err;
    // Compared as 64 bits before the cast, so a huge announced length cannot be narrowed into a
    // small one. `out` is unchanged on failure.
    if (n > in_.size()) return tolvane::Error::New("field runs past the end of the body");
    out->assign(in_.substr(0, static_cast<size_t>(n)));
    in_.remove_prefix(static_cast<size_t>(n));
    return tolvane::Error();
  }

 private:
  // The unread rest of the caller's bytes, which must outlive the cursor.
  std::string_view in_;
};

// A field of bytes that a decoder keeps: into `one` (the last occurrence
// wins) or appended to `many`.
struct StringField {
  uint64_t number;
  std::string_view name;
  // Either this or `many` is set; `many` is used only when this is null.
  std::string* one;
  std::vector<std::string>* many;
  // Asks for presence, not content: an empty string counts.
  bool required;
};

// Decodes a message whose known fields are all strings, as the file's
// comment says; the error reads "bad WHAT: why".
tolvane::Error decodeStrings(std::string_view body, std::string_view what,
                             std::initializer_list<StringField> fields) {
  auto fail = [what](std::string_view why) {
    return tolvane::Error::New("bad " + std::string(what) + ": " + std::string(why));
  };
  std::vector<bool> seen(fields.size(), false);
  Cursor in(body);
  while (!in.done()) {
    uint64_t key = 0;
    if (tolvane::Error err = in.varint(&key)) return fail(err.text());
    // Key 0x1A is 26: the field is 26 >> 3 = 3 and the wire type 26 & 7 = 2.
    const uint64_t number = key >> 3;
    const int wire_type = static_cast<int>(key & 7);
    if (number == 0) return fail("field number 0");
    const StringField* field = nullptr;
    size_t index = 0;
    for (const StringField& f : fields) {
      if (f.number == number) {
        field = &f;
        break;
      }
      ++index;
    }
    if (field != nullptr) {
      // A known field of another type is an error, while an unknown one is skipped below by its
      // wire type.
      if (wire_type != kBytes) {
        return fail("field " + std::to_string(number) + " has wire type " +
                    std::to_string(wire_type) + ", want 2");
      }
      std::string value;
      if (tolvane::Error err = in.bytes(&value)) return fail(err.text());
      if (field->one != nullptr) {
        *field->one = std::move(value);
      } else {
        field->many->push_back(std::move(value));
      }
      seen[index] = true;
      continue;
    }
    tolvane::Error err;
    uint64_t ignored = 0;
    std::string ignored_bytes;
    switch (wire_type) {
      case kVarint:
        err = in.varint(&ignored);
        break;
      case kFixed64:
        err = in.skip(8);
        break;
      case kBytes:
        err = in.bytes(&ignored_bytes);
        break;
      case kFixed32:
        err = in.skip(4);
        break;
      default:
        return fail("cannot skip wire type " + std::to_string(wire_type));
    }
    if (err) return fail(err.text());
  }
  // Checked after the whole body, so fields may come in any order; the first missing one in list
  // order is named.
  size_t index = 0;
  for (const StringField& f : fields) {
    if (f.required && !seen[index]) return fail("no " + std::string(f.name));
    ++index;
  }
  return tolvane::Error();
}

}  // namespace

void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

std::string EncodeTextNotification(const std::vector<Fragment>& fragments) {
  std::string out;
  std::string fragment;
  for (const Fragment& f : fragments) {
    // Each fragment is built apart first, because its length has to be written before its bytes.
    fragment.clear();
    appendBytesField(&fragment, 1, f.text);
    // A missing colour writes no field, but colour 0 does.
    if (f.color) {
      appendKey(&fragment, 2, kVarint);
      AppendVarint(&fragment, static_cast<uint64_t>(static_cast<int64_t>(*f.color)));
    }
    appendBytesField(&out, 1, fragment);
  }
  return out;
}

std::string EncodeBindReply(int32_t assigned_id) { return EncodeIntMessage(assigned_id); }

std::string EncodeIntMessage(int32_t value) {
  std::string out;
  appendKey(&out, 1, kVarint);
  // Sign extension to 64 bits makes a negative value take ten bytes, as the format has it for
  // int32; 2 gives just 08 02 with its key.
  AppendVarint(&out, static_cast<uint64_t>(static_cast<int64_t>(value)));
  return out;
}

std::string EncodeStringMessage(std::string_view value) {
  std::string out;
  appendBytesField(&out, 1, value);
  return out;
}

std::string EncodeStringListMessage(const std::vector<std::string>& values) {
  std::string out;
  // The field repeats once per value, in order; an empty list gives an empty body.
  for (const std::string& v : values) appendBytesField(&out, 1, v);
  return out;
}

tolvane::Result<RunCommandRequest> DecodeRunCommandRequest(std::string_view body) {
  RunCommandRequest r;
  tolvane::Error err = decodeStrings(
      body, "RunCommand request",
      {{1, "command", &r.command, nullptr, true}, {2, "arguments", nullptr, &r.arguments, false}});
  return {std::move(r), std::move(err)};
}

tolvane::Result<BindRequest> DecodeBindRequest(std::string_view body) {
  BindRequest r;
  tolvane::Error err = decodeStrings(body, "BindMethod request",
                                     {{1, "method", &r.method, nullptr, true},
                                      {2, "input_msg", &r.input_msg, nullptr, true},
                                      {3, "output_msg", &r.output_msg, nullptr, true},
                                      {4, "plugin", &r.plugin, nullptr, false}});
  return {std::move(r), std::move(err)};
}

tolvane::Result<RunLuaRequest> DecodeRunLuaRequest(std::string_view body) {
  RunLuaRequest r;
  tolvane::Error err = decodeStrings(body, "RunLua request",
                                     {{1, "module", &r.module, nullptr, true},
                                      {2, "function", &r.function, nullptr, true},
                                      {3, "arguments", nullptr, &r.arguments, false}});
  return {std::move(r), std::move(err)};
}

tolvane::Result<std::string> DecodeStringMessage(std::string_view body) {
  std::string value;
  tolvane::Error err = decodeStrings(body, "StringMessage", {{1, "value", &value, nullptr, true}});
  return {std::move(value), std::move(err)};
}

tolvane::Error DecodeEmptyMessage(std::string_view body) {
  // With no known fields, an empty body passes and so does one holding only well-formed unknown
  // fields.
  return decodeStrings(body, "EmptyMessage", {});
}

}  // namespace standin
