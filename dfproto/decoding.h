// The proto2 decoder behind every Unmarshal and ForEachText, private to
// tolvane_dfproto (not installed): the readers of varints and lengths, and
// one walk over a message's fields (Walk, WalkFields) that every message's
// decoder runs. A message is a table of its fields; the walk reads each key,
// checks the wire type against the table, hands each known field's value to
// the message's sink, skips (and may keep) what the table does not know,
// groups included, and at the end names the first required field that never
// came. The notification's decoder serves both of its callers through a sink
// that decides what becomes of each fragment: stored into a
// CoreTextNotification, or kept as views into the input.
//
// Each step takes where to read and the end of the message being read (it
// reads nothing past that), and returns where it stopped, or null once it has
// failed, having stored the failure, through a Failure, into the error that
// the decode returns. A failure's text is built only on the failure path.
#ifndef TOLVANE_DFPROTO_DECODING_H_
#define TOLVANE_DFPROTO_DECODING_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dfproto/core_protocol.h"
#include "tolvane/error.h"

namespace tolvane::dfproto::decoding {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// The key of a field: its number and wire type.
constexpr uint64_t Key(uint64_t number, WireType wire_type) { return number << 3 | wire_type; }

// ---- Failures, built out of line (decoding.cc).

Error UnexpectedEOF();
Error IntegerOverflow();
Error BadByteLength(int64_t length);
Error EndGroupForNonGroup(std::string_view type);
Error IllegalTag(std::string_view type, uint32_t wire_type);
Error BadWireType(std::string_view type, std::string_view member, uint32_t got, uint32_t want);
Error RequiredNotSet(std::string_view field);

// Where the first failure of a decode goes: the error that the decode
// returns.
struct Failure {
  Error* error;

  // Keeps `e`; returns the null position that the failing step returns.
  [[gnu::cold, gnu::noinline]] std::nullptr_t Set(Error e) const {
    *error = std::move(e);
    return nullptr;
  }
};

// ---- Reading.

struct Varint {
  const char* next;  // null: failed
  uint64_t value;
};

// The part of ReadVarint past its first byte; out of line (decoding.cc).
Varint ReadLongVarint(const char* p, const char* end, Failure f);

// At most 10 bytes; the bits of a 10th byte beyond the 64th are dropped.
// Most varints on the wire are keys and short lengths of one byte, taken here.
inline Varint ReadVarint(const char* p, const char* end, Failure f) {
  if (p != end && static_cast<uint8_t>(*p) < 0x80) [[likely]] {
    return {p + 1, static_cast<uint8_t>(*p)};
  }
  return ReadLongVarint(p, end, f);
}

struct Delimited {
  const char* next;  // null: failed
  std::string_view bytes;
};

// A varint length and that many bytes, returned as a view into the input.
inline Delimited ReadLengthDelimited(const char* p, const char* end, Failure f) {
  const Varint length = ReadVarint(p, end, f);
  if (length.next == nullptr) return {nullptr, {}};
  // One test on the way for both failures: a length that is negative as a
  // signed number is also more than what is left.
  if (length.value > static_cast<size_t>(end - length.next)) [[unlikely]] {
    return {f.Set(static_cast<int64_t>(length.value) < 0
                      ? BadByteLength(static_cast<int64_t>(length.value))
                      : UnexpectedEOF()),
            {}};
  }
  const auto size = static_cast<size_t>(length.value);
  return {length.next + size, std::string_view(length.next, size)};
}

// v in the fewest bytes, appended to *out: for the keys of unrecognised
// fields, and for the encoders in wire.cc and core_methods.cc, with the
// sizes below that let them take their buffers at the final size first.
inline void AppendVarint(std::string* out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>(v | 0x80);
  buf[n++] = static_cast<char>(v);
  out->append(buf, n);
}

constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A field of `length` bytes whose key takes one byte (field numbers 1 to 15).
constexpr size_t BytesFieldSize(size_t length) { return 1 + VarintSize(length) + length; }

// Takes the buffer of an encoding at its final `size` first, so that the
// appends after it never allocate: "out of memory for N bytes" when it
// cannot be had, rather than an exception (out of line, decoding.cc).
Error Reserve(std::string* out, size_t size);

inline void AppendBytesField(std::string* out, char key, std::string_view bytes) {
  out->push_back(key);
  AppendVarint(out, bytes.size());
  out->append(bytes);
}

// ---- The walk.

// A field that a message knows: its number and wire type (bytes or varint:
// the only ones these messages have), the member it is stored in, named when
// a key brings it with another wire type, and, for a required field, the name
// that its absence is reported by ("proto: required field \"NAME\" not set");
// empty for a field that may be absent.
struct Field {
  uint32_t number;
  WireType type;
  std::string_view member;
  std::string_view required;
};

// A message: its full name, for the failures, and its fields (at most 32).
struct Message {
  std::string_view type;
  std::span<const Field> fields;
};

inline constexpr Field kNotificationFields[] = {{1, kBytes, "Fragments", {}}};
// A fragment's text is required; its absence is reported as the
// notification's, once all of the notification has been read.
inline constexpr Field kFragmentFields[] = {{1, kBytes, "Text", "Fragments.{Unknown}"},
                                            {2, kVarint, "Color", {}}};
inline constexpr Field kRequestFields[] = {{1, kBytes, "Command", "{Unknown}"},
                                           {2, kBytes, "Arguments", {}}};
inline constexpr Message kNotification = {"dfproto.CoreTextNotification", kNotificationFields};
inline constexpr Message kFragment = {"dfproto.CoreTextFragment", kFragmentFields};
inline constexpr Message kRequest = {"dfproto.CoreRunCommandRequest", kRequestFields};

// A key, just read, that is not a known field's with its declared wire type.
// An end-group key fails, as do field number 0 and a known field with a wire
// type neither its own nor 3. Anything else is skipped by its wire type, a
// group with everything up to the end-group key that closes it, and unless
// `unrecognized` is null, the key (re-encoded minimally) and the value's
// bytes are appended to it.
//
// A known field with wire type 3 is read for what the wire type says: none
// of these fields is a group, so the group is skipped and kept with the
// unrecognised bytes exactly like an unknown group, and the field counts as
// not received (a fragment whose only text came as a group has no text).
// Reading the group's bytes as a length or a varint instead would misplace
// every later key. Out of line (decoding.cc).
const char* OtherField(const char* p, const char* end, uint64_t key, const Message& message,
                       std::string* unrecognized, Failure f);

// A known field's value as read: for a bytes field a view into the input,
// for a varint field its 64 bits.
struct Value {
  std::string_view bytes;
  uint64_t varint;
};

// One field of a body, its key just read: its value to the sink if the
// message knows it, else to OtherField. Returns where it stopped, or null
// once it has failed.
template <typename Sink>
inline const char* ReadField(Varint key, const char* end, const Message& message, Sink& sink,
                             std::string* unrecognized, Failure f, uint32_t* seen) {
  for (size_t i = 0; i < message.fields.size(); ++i) {
    const Field& field = message.fields[i];
    if (key.value != Key(field.number, field.type)) continue;
    if (seen != nullptr && !field.required.empty()) *seen |= uint32_t{1} << i;
    Value value{};
    const char* next;
    if (field.type == kBytes) {
      const Delimited bytes = ReadLengthDelimited(key.next, end, f);
      value.bytes = bytes.bytes;
      next = bytes.next;
    } else {
      const Varint varint = ReadVarint(key.next, end, f);
      value.varint = varint.value;
      next = varint.next;
    }
    if (next == nullptr || !sink(field.number, value)) return nullptr;
    return next;
  }
  return OtherField(key.next, end, key.value, message, unrecognized, f);
}

// The one loop over a message's body, [p, end): each known field's value, in
// order of arrival, to sink(number, value), which returns false to end the
// walk once it has stored its failure through `f`; every other field to
// OtherField. Each required field received (with its own wire type) sets
// bit i of *seen, i being its place in the table, unless `seen` is null.
// True once all of the body has been read, false once it has failed (not a
// position: an empty body may have none).
//
// The sink is a template parameter, not an interface, and the tables are
// constants: inlined, the walk over a fragment comes down to a compare per
// key and the sink's own few stores. Through an interface, three or four
// calls per fragment, the text walk took twice as long (1.9 times for a body
// of one small fragment, 2.4 times for 1024 of them).
template <typename Sink>
inline bool WalkFields(const char* p, const char* end, const Message& message, Sink& sink,
                       std::string* unrecognized, Failure f, uint32_t* seen) {
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return false;
    // Within a body that is not empty, no position is null.
    p = ReadField(key, end, message, sink, unrecognized, f, seen);
    if (p == nullptr) return false;
  }
  return true;
}

// The fields of `message` that are required, as bits of a WalkFields mask.
constexpr uint32_t RequiredFields(const Message& message) {
  uint32_t mask = 0;
  for (size_t i = 0; i < message.fields.size(); ++i) {
    if (!message.fields[i].required.empty()) mask |= uint32_t{1} << i;
  }
  return mask;
}

// The name of the first required field of `message` that `seen` (as
// WalkFields sets it) lacks; empty when it lacks none.
inline std::string_view FirstMissing(const Message& message, uint32_t seen) {
  for (size_t i = 0; i < message.fields.size(); ++i) {
    if (!message.fields[i].required.empty() && (seen >> i & 1) == 0) {
      return message.fields[i].required;
    }
  }
  return {};
}

// Walks all of `data` as `message`: the first failure, or once all of it has
// been read, the first required field that never came, or no error.
template <typename Sink>
inline Error Walk(std::string_view data, const Message& message, Sink&& sink,
                  std::string* unrecognized = nullptr) {
  Error err;
  uint32_t seen = 0;
  if (!WalkFields(data.data(), data.data() + data.size(), message, sink, unrecognized,
                  Failure{&err}, &seen)) {
    return err;
  }
  if (const std::string_view missing = FirstMissing(message, seen); !missing.empty()) {
    return RequiredNotSet(missing);
  }
  return {};
}

// The stores of the messages' sinks, each of one value into its member;
// each returns true, for the walk to go on. A later value of a field that is
// not repeated replaces the earlier one, in the storage it already has.
inline bool Store(std::optional<std::string>* member, std::string_view bytes) {
  if (*member) {
    (*member)->assign(bytes);
  } else {
    member->emplace(bytes);
  }
  return true;
}

inline bool Add(std::vector<std::string>* member, std::string_view bytes) {
  member->emplace_back(bytes);
  return true;
}

// An int32 keeps the low 32 bits of its varint, as signed; an enumeration's
// value is not checked against its table.
constexpr int32_t Int32(uint64_t varint) {
  return static_cast<int32_t>(static_cast<uint32_t>(varint));
}

inline bool Store(std::optional<int32_t>* member, uint64_t varint) {
  *member = Int32(varint);
  return true;
}

// ---- The notification and its fragments.

// A fragment as read whole: its last text and last colour, if any. Few plain
// members, so that the decoder keeps them in registers.
struct FragmentRead {
  static constexpr int64_t kNoColor = INT64_MIN;  // outside every int32

  const char* text;  // null: no text (a text read is a view into a body, never null)
  size_t text_size;
  int64_t color;  // a CoreTextFragment_Color, or kNoColor

  bool has_text() const { return text != nullptr; }
  bool has_color() const { return color != kNoColor; }
};

// What a sink for DecodeNotification provides, as plain member functions:
//
//   std::string* Unrecognized();     where the notification's unrecognised
//                                    bytes go, or null to drop them
//   std::string* BeginFragment();    a fragment's body is about to be read:
//                                    where its unrecognised bytes go, or null
//   void Text(std::string_view);     each text field of the fragment as it is
//                                    read, as a view into the input
//   void Color(CoreTextFragment_Color);  each colour field as it is read
//   Error EndFragment(const FragmentRead&);  the fragment has been read
//                                    whole; an error returned ends the decode
//                                    and is what it returns
//
// Text and Color come as the fields arrive, so that a message being filled
// holds what was read up to a failure. Like the walk's, the sink is a
// template parameter: the text walk's sinks do nothing but at a fragment's
// end, and inlined they leave the walk a few compares per field.

// Decodes `data` by the rules of Unmarshal, telling the sink what it finds as
// it goes; returns the first failure, or, once all of data has been read,
// the missing text of any fragment, or no error.
template <typename Sink>
inline Error DecodeNotification(std::string_view data, Sink& sink) {
  Error err;
  const Failure f{&err};
  uint32_t lacking = 0;  // the required fields that some fragment lacked
  auto fragment = [&](uint32_t, const Value& body) {
    FragmentRead read{nullptr, 0, FragmentRead::kNoColor};
    auto field = [&](uint32_t number, const Value& value) {
      if (number == 1) {
        sink.Text(value.bytes);
        read.text = value.bytes.data();
        read.text_size = value.bytes.size();
      } else {
        const int32_t color = Int32(value.varint);
        sink.Color(static_cast<CoreTextFragment_Color>(color));
        read.color = color;
      }
      return true;
    };
    const char* const body_end = body.bytes.data() + body.bytes.size();
    if (!WalkFields(body.bytes.data(), body_end, kFragment, field, sink.BeginFragment(), f,
                    nullptr)) {
      return false;
    }
    // The fragment's one required field is its text, which `read` holds
    // already; a mask of the fields seen beside it would cost every fragment
    // of every text reply a little more.
    static_assert(RequiredFields(kFragment) == 1 && kFragmentFields[0].number == 1);
    if (!read.has_text()) lacking |= 1;
    if (Error stop = sink.EndFragment(read)) {
      err = std::move(stop);
      return false;
    }
    return true;
  };
  static_assert(RequiredFields(kNotification) == 0);
  if (!WalkFields(data.data(), data.data() + data.size(), kNotification, fragment,
                  sink.Unrecognized(), f, nullptr)) {
    return err;
  }
  if (lacking != 0) err = RequiredNotSet(FirstMissing(kFragment, ~lacking));
  return err;
}

}  // namespace tolvane::dfproto::decoding

#endif  // TOLVANE_DFPROTO_DECODING_H_
