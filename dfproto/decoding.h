// The proto2 decoder behind Unmarshal and ForEachText, private to
// tolvane_dfproto (not installed): the readers of varints and lengths, the
// skipping of fields that a message does not take, and one function per
// message, each a loop over its keys with a switch. The notification's
// function serves both callers through a sink that decides what becomes of
// each fragment: stored into a CoreTextNotification, or kept as views into the
// input.
//
// Each step takes where to read and the end of the message being read (it
// reads nothing past that), and returns where it stopped, or null once it has
// failed, having stored the failure, through a Failure, into the error that
// the decode returns. A failure's text is built only on the failure path.
#ifndef TOLVANE_DFPROTO_DECODING_H_
#define TOLVANE_DFPROTO_DECODING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// ---- Keys that are not a known field's own.

// What the failures say of a message: its name, and the member and declared
// wire type of each known field, by field number - 1.
struct KnownField {
  std::string_view member;
  WireType wire_type;
};
struct MessageNames {
  std::string_view type;
  std::span<const KnownField> fields;
};

inline constexpr KnownField kNotificationFields[] = {{"Fragments", kBytes}};
inline constexpr KnownField kFragmentFields[] = {{"Text", kBytes}, {"Color", kVarint}};
inline constexpr KnownField kRequestFields[] = {{"Command", kBytes}, {"Arguments", kBytes}};
inline constexpr MessageNames kNotification = {"dfproto.CoreTextNotification", kNotificationFields};
inline constexpr MessageNames kFragment = {"dfproto.CoreTextFragment", kFragmentFields};
inline constexpr MessageNames kRequest = {"dfproto.CoreRunCommandRequest", kRequestFields};

// The `default:` of every message's switch: a key, just read, that is not a
// known field's with its declared wire type. An end-group key fails, as do
// field number 0 and a known field with a wire type neither its own nor 3.
// Anything else is skipped by its wire type, a group with everything up to
// the end-group key that closes it, and unless `unrecognized` is null, the
// key (re-encoded minimally) and the value's bytes are appended to it.
//
// A known field with wire type 3 is read for what the wire type says: none
// of these fields is a group, so the group is skipped and kept with the
// unrecognised bytes exactly like an unknown group, and the field counts as
// not received (a fragment whose only text came as a group has no text).
// Reading the group's bytes as a length or a varint instead would misplace
// every later key. Out of line (decoding.cc).
const char* OtherField(const char* p, const char* end, uint64_t key, const MessageNames& message,
                       std::string* unrecognized, Failure f);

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
// holds what was read up to a failure. The sink is a template parameter, not
// an interface: the text walk's sinks do nothing but at a fragment's end, and
// inlined they leave the walk a few compares per field. Through an interface,
// three or four calls per fragment, the walk took twice as long (1.9 times
// for a body of one small fragment, 2.4 times for 1024 of them).

// A fragment's body, [p, end): its texts and colours to the sink and into
// *fragment, its other fields to `unrecognized`. False once it has failed.
template <typename Sink>
inline bool DecodeFragment(const char* p, const char* end, Sink& sink, std::string* unrecognized,
                           Failure f, FragmentRead* fragment) {
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return false;
    switch (key.value) {
      case Key(1, kBytes): {
        const Delimited text = ReadLengthDelimited(key.next, end, f);
        if (text.next != nullptr) {
          sink.Text(text.bytes);
          fragment->text = text.bytes.data();
          fragment->text_size = text.bytes.size();
        }
        p = text.next;
        break;
      }
      case Key(2, kVarint): {
        const Varint color = ReadVarint(key.next, end, f);
        if (color.next != nullptr) {
          // The low 32 bits, as signed; the table is not consulted.
          const auto value = static_cast<int32_t>(static_cast<uint32_t>(color.value));
          sink.Color(static_cast<CoreTextFragment_Color>(value));
          fragment->color = value;
        }
        p = color.next;
        break;
      }
      default:
        p = OtherField(key.next, end, key.value, kFragment, unrecognized, f);
    }
    if (p == nullptr) return false;
  }
  return true;
}

// Decodes `data` by the rules of Unmarshal, telling the sink what it finds as
// it goes; returns the first failure, or, once all of data has been read,
// the missing text of any fragment, or no error.
template <typename Sink>
inline Error DecodeNotification(std::string_view data, Sink& sink) {
  Error err;
  const Failure f{&err};
  std::string* const unrecognized = sink.Unrecognized();
  bool fragment_without_text = false;
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return err;
    switch (key.value) {
      case Key(1, kBytes): {
        const Delimited body = ReadLengthDelimited(key.next, end, f);
        if (body.next == nullptr) return err;
        const char* const body_end = body.bytes.data() + body.bytes.size();
        FragmentRead fragment{nullptr, 0, FragmentRead::kNoColor};
        if (!DecodeFragment(body.bytes.data(), body_end, sink, sink.BeginFragment(), f,
                            &fragment)) {
          return err;
        }
        fragment_without_text |= !fragment.has_text();
        if (Error stop = sink.EndFragment(fragment)) {
          err = std::move(stop);
          return err;
        }
        p = body.next;
        break;
      }
      default:
        p = OtherField(key.next, end, key.value, kNotification, unrecognized, f);
        if (p == nullptr) return err;
    }
  }
  if (fragment_without_text) err = RequiredNotSet("Fragments.{Unknown}");
  return err;
}

}  // namespace tolvane::dfproto::decoding

#endif  // TOLVANE_DFPROTO_DECODING_H_
