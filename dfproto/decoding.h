// The proto2 decoder behind Unmarshal and ForEachText, private to
// tolvane_dfproto (not installed). One field loop reads every message, one
// varint reader every varint, and one notification decoder serves both
// callers, parameterised by a sink that decides what becomes of each fragment:
// stored into a CoreTextNotification, or kept as views into the input.
//
// Each step takes where to read and the end of the message being read (it
// reads nothing past that), and returns where it stopped, or null once it has
// failed, having stored the failure, through a Failure, into the error that
// the decode returns. A failure's text is built only on the failure path, and
// no step takes the address of the caller's position, so the layout that
// servers send (fragments of one text field and maybe a colour, one-byte keys
// and lengths) is read with a few compares per field, in registers.
#ifndef TOLVANE_DFPROTO_DECODING_H_
#define TOLVANE_DFPROTO_DECODING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tolvane/core_protocol.h"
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

// ---- Failures, built out of line (decoding.cc).

base::Error UnexpectedEOF();
base::Error IntegerOverflow();
base::Error BadByteLength(int64_t length);
base::Error EndGroupForNonGroup(std::string_view type);
base::Error IllegalTag(std::string_view type, uint32_t wire_type);
base::Error BadWireType(std::string_view type, std::string_view member, uint32_t got,
                        uint32_t want);
base::Error RequiredNotSet(std::string_view field);

// Where the first failure of a decode goes: the error that the decode
// returns.
struct Failure {
  base::Error* error;

  // Keeps `e`; returns the null position that the failing step returns.
  [[gnu::cold, gnu::noinline]] std::nullptr_t Set(base::Error e) const {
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
// fields, and for the encoders in wire.cc.
inline void AppendVarint(std::string* out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>(v | 0x80);
  buf[n++] = static_cast<char>(v);
  out->append(buf, n);
}

// The value of a field that its message does not take (an unknown field, or
// a known one that came as a group), whose key has just been read: skipped
// by its wire type, a group with everything up to the end-group key that
// closes it. Unless `unrecognized` is null, the key (re-encoded minimally)
// and the value's bytes are appended to it. Out of line (decoding.cc).
const char* SkipField(const char* p, const char* end, uint64_t key, std::string_view type,
                      std::string* unrecognized, Failure f);

// ---- The field loop shared by every message.

// A known field: its declared wire type and the member that holds it.
struct KnownField {
  uint32_t wire_type;
  std::string_view member;
};

// A message's name and its known fields, indexed by field number - 1.
template <size_t N>
struct MessageFields {
  std::string_view type;
  std::array<KnownField, N> fields;
};

inline constexpr MessageFields<1> kNotification = {"dfproto.CoreTextNotification",
                                                   {{{kBytes, "Fragments"}}}};
inline constexpr MessageFields<2> kFragment = {"dfproto.CoreTextFragment",
                                               {{{kBytes, "Text"}, {kVarint, "Color"}}}};
inline constexpr MessageFields<2> kRequest = {"dfproto.CoreRunCommandRequest",
                                              {{{kBytes, "Command"}, {kBytes, "Arguments"}}}};

// The number of the known field whose key, with its declared wire type, is
// `key`; 0 for any other key.
template <const auto& kMessage, size_t I = 0>
constexpr uint64_t KnownNumber(uint64_t key) {
  if constexpr (I == kMessage.fields.size()) {
    return 0;
  } else {
    constexpr uint64_t number = I + 1;
    return key == (number << 3 | kMessage.fields[I].wire_type) ? number
                                                               : KnownNumber<kMessage, I + 1>(key);
  }
}

// on_field(number, p) for a known number, the number passed as a
// std::integral_constant, so that each field's code is its own.
template <const auto& kMessage, size_t I = 0, typename OnField>
inline const char* CallKnown(uint64_t number, const char* p, OnField& on_field) {
  if constexpr (I + 1 == kMessage.fields.size()) {
    return on_field(std::integral_constant<uint64_t, I + 1>(), p);
  } else {
    if (number == I + 1) return on_field(std::integral_constant<uint64_t, I + 1>(), p);
    return CallKnown<kMessage, I + 1>(number, p, on_field);
  }
}

// Reads the keys of one message, from p up to end; true when it got there.
// A known field with its declared wire type goes to on_field(number, p),
// which reads the value at p and returns where it ends (or null once it has
// failed); anything else goes to SkipField, or fails: an end-group key, field
// number 0, or a known field with a wire type neither its own nor 3.
//
// A known field with wire type 3 passes the wire-type test, but none of
// these fields is a group, so its bytes cannot be what the field declares.
// It is read for what the wire type says it is: the group is skipped and
// kept with the unrecognised bytes exactly like an unknown group, and the
// field counts as not received (a fragment whose only text came as a group
// has no text). Reading the group's bytes as a length or a varint instead
// would misplace every later key.
template <const auto& kMessage, typename OnField>
inline bool DecodeFields(const char* p, const char* end, std::string* unrecognized, Failure f,
                         OnField&& on_field) {
  constexpr size_t kKnown = kMessage.fields.size();
  while (p != end) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return false;
    // A known field's own key first: the one case that servers send.
    if (const uint64_t number = KnownNumber<kMessage>(key.value); number != 0) [[likely]] {
      p = CallKnown<kMessage>(number, key.next, on_field);
      if (p == nullptr) return false;
      continue;
    }
    const auto wire_type = static_cast<uint32_t>(key.value & 7);
    const uint64_t number = key.value >> 3;
    if (wire_type == kEndGroup) {
      f.Set(EndGroupForNonGroup(kMessage.type));
      return false;
    }
    if (number == 0) {
      f.Set(IllegalTag(kMessage.type, wire_type));
      return false;
    }
    if (number <= kKnown && wire_type != kStartGroup) {
      const KnownField& field = kMessage.fields[number - 1];
      f.Set(BadWireType(kMessage.type, field.member, wire_type, field.wire_type));
      return false;
    }
    p = SkipField(key.next, end, key.value, kMessage.type, unrecognized, f);
    if (p == nullptr) return false;
  }
  return true;
}

// ---- The notification decoder.

// A fragment as read whole: its last text and last colour, if any. Plain
// members, so that an array of them is left as it is until written, and few,
// so that the decoder keeps them in registers.
struct FragmentRead {
  static constexpr int64_t kNoColour = INT64_MIN;  // outside every int32

  const char* text;  // null: no text (a text read is a view into a body, never null)
  size_t text_size;
  int64_t colour;  // a CoreTextFragment_Color, or kNoColour

  bool has_text() const { return text != nullptr; }
  bool has_colour() const { return colour != kNoColour; }
};

// What a sink for DecodeNotification provides:
//
//   std::string* NotificationUnrecognized();  where the notification's
//                                  unrecognised bytes go, or null to drop them
//   void BeginFragment();          a fragment's body is about to be read
//   std::string* FragmentUnrecognized();      the same for that fragment, asked
//                                  after BeginFragment
//   void Text(std::string_view);   each text field of the fragment as it is
//                                  read, as a view into the input
//   void Colour(CoreTextFragment_Color);      each colour field as it is read
//   base::Error EndFragment(FragmentRead);  the fragment has been read
//                                  whole; an error returned ends the decode
//                                  and is what it returns
//
// Decodes `data` by the rules of Unmarshal, telling the sink what it finds as
// it goes; returns the first failure, or, once all of data has been read,
// the missing text of any fragment, or no error.
template <typename Sink>
inline base::Error DecodeNotification(std::string_view data, Sink& sink) {
  base::Error err;
  const Failure f{&err};
  bool fragment_without_text = false;
  const char* const end = data.data() + data.size();
  const bool ok = DecodeFields<kNotification>(
      data.data(), end, sink.NotificationUnrecognized(), f,
      [&](auto, const char* p) -> const char* {
        const Delimited body = ReadLengthDelimited(p, end, f);
        if (body.next == nullptr) return nullptr;
        sink.BeginFragment();
        FragmentRead fragment{nullptr, 0, FragmentRead::kNoColour};
        const char* const body_end = body.bytes.data() + body.bytes.size();
        const bool fragment_ok = DecodeFields<kFragment>(
            body.bytes.data(), body_end, sink.FragmentUnrecognized(), f,
            [&](auto number, const char* q) -> const char* {
              if constexpr (decltype(number)::value == 1) {
                const Delimited text = ReadLengthDelimited(q, body_end, f);
                if (text.next != nullptr) {
                  sink.Text(text.bytes);
                  fragment.text = text.bytes.data();
                  fragment.text_size = text.bytes.size();
                }
                return text.next;
              } else {
                const Varint colour = ReadVarint(q, body_end, f);
                if (colour.next != nullptr) {
                  // The low 32 bits, as signed; the table is not consulted.
                  const auto value = static_cast<int32_t>(static_cast<uint32_t>(colour.value));
                  sink.Colour(static_cast<CoreTextFragment_Color>(value));
                  fragment.colour = value;
                }
                return colour.next;
              }
            });
        if (!fragment_ok) return nullptr;
        fragment_without_text |= !fragment.has_text();
        if (base::Error stop = sink.EndFragment(fragment)) return f.Set(std::move(stop));
        return body.next;
      });
  if (ok && fragment_without_text) err = RequiredNotSet("Fragments.{Unknown}");
  return err;
}

}  // namespace tolvane::dfproto::decoding

#endif  // TOLVANE_DFPROTO_DECODING_H_
