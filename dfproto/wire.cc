#include "dfproto/wire.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "base/quote.h"

namespace dfproto {
namespace {

enum WireType : uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

constexpr std::string_view kNotificationType = "dfproto.CoreTextNotification";
constexpr std::string_view kFragmentType = "dfproto.CoreTextFragment";
constexpr std::string_view kRequestType = "dfproto.CoreRunCommandRequest";

// ---- Failures. Built only on the failure path.

base::Error UnexpectedEOF() { return base::Error::New("unexpected EOF"); }

base::Error IntegerOverflow() { return base::Error::New("proto: integer overflow"); }

base::Error BadByteLength(int64_t length) {
  return base::Error::New("proto: bad byte length " + std::to_string(length));
}

base::Error EndGroupForNonGroup(std::string_view type) {
  std::string text = "proto: ";
  text.append(type).append(": wiretype end group for non-group");
  return base::Error::New(std::move(text));
}

base::Error IllegalTag(std::string_view type, uint32_t wire_type) {
  // Only field number 0 is illegal: every other number fits the field's type.
  std::string text = "proto: ";
  text.append(type).append(": illegal tag 0 (wire type ");
  text.append(std::to_string(wire_type)).append(")");
  return base::Error::New(std::move(text));
}

base::Error BadWireType(std::string_view type, std::string_view member, uint32_t got,
                        uint32_t want) {
  std::string text = "proto: bad wiretype for field ";
  text.append(type).append(".").append(member);
  text.append(": got wiretype ").append(std::to_string(got));
  text.append(", want ").append(std::to_string(want));
  return base::Error::New(std::move(text));
}

base::Error CannotSkip(uint32_t wire_type, std::string_view type) {
  std::string text = "proto: can't skip unknown wire type ";
  text.append(std::to_string(wire_type)).append(" for ").append(type);
  return base::Error::New(std::move(text));
}

base::Error RequiredNotSet(std::string_view field) {
  return base::Error::New("proto: required field " + base::Quote(field) + " not set");
}

// ---- Reading. A Cursor covers the bytes of one message; nothing is read
// past its end.

struct Cursor {
  const char* p;
  const char* end;

  size_t left() const { return static_cast<size_t>(end - p); }
};

Cursor CursorOver(std::string_view data) { return Cursor{data.data(), data.data() + data.size()}; }

// At most 10 bytes; the bits of a 10th byte beyond the 64th are dropped.
base::Error ReadVarintSlow(Cursor& c, uint64_t* out) {
  uint64_t x = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (c.p == c.end) return UnexpectedEOF();
    const auto b = static_cast<uint8_t>(*c.p++);
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      *out = x;
      return {};
    }
  }
  return IntegerOverflow();
}

inline base::Error ReadVarint(Cursor& c, uint64_t* out) {
  if (c.p != c.end && static_cast<uint8_t>(*c.p) < 0x80) [[likely]] {
    *out = static_cast<uint8_t>(*c.p++);
    return {};
  }
  return ReadVarintSlow(c, out);
}

// A varint length and that many bytes, returned as a view into the input.
inline base::Error ReadLengthDelimited(Cursor& c, std::string_view* bytes) {
  uint64_t length;
  if (base::Error err = ReadVarint(c, &length)) return err;
  if (static_cast<int64_t>(length) < 0) return BadByteLength(static_cast<int64_t>(length));
  if (length > c.left()) return UnexpectedEOF();
  *bytes = std::string_view(c.p, static_cast<size_t>(length));
  c.p += length;
  return {};
}

base::Error SkipFixed(Cursor& c, size_t width) {
  if (width > c.left()) return UnexpectedEOF();
  c.p += width;
  return {};
}

// One value of a wire type other than the two group types.
base::Error SkipScalar(Cursor& c, uint32_t wire_type, std::string_view type) {
  switch (wire_type) {
    case kVarint: {
      uint64_t ignored;
      return ReadVarint(c, &ignored);
    }
    case kFixed64:
      return SkipFixed(c, 8);
    case kBytes: {
      std::string_view ignored;
      return ReadLengthDelimited(c, &ignored);
    }
    case kFixed32:
      return SkipFixed(c, 4);
    default:
      return CannotSkip(wire_type, type);
  }
}

// Called after a start-group key: skips the keys and values that follow, up
// to and including the end-group key that closes the group. Nesting is kept
// as a count, not as recursion, so no input can exhaust the stack. An
// end-group key closes the innermost open group whatever its field number
// (no failure is defined for a mismatch, and the count keeps no field
// numbers); a key with field number 0 fails here as it does anywhere else.
base::Error SkipGroup(Cursor& c, std::string_view type) {
  for (uint64_t depth = 1; depth > 0;) {
    uint64_t key;
    if (base::Error err = ReadVarint(c, &key)) return err;
    const auto wire_type = static_cast<uint32_t>(key & 7);
    if ((key >> 3) == 0) return IllegalTag(type, wire_type);
    if (wire_type == kStartGroup) {
      ++depth;
    } else if (wire_type == kEndGroup) {
      --depth;
    } else if (base::Error err = SkipScalar(c, wire_type, type)) {
      return err;
    }
  }
  return {};
}

// ---- Writing.

constexpr size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void AppendVarint(std::string* out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>(v | 0x80);
  buf[n++] = static_cast<char>(v);
  out->append(buf, n);
}

constexpr size_t BytesFieldSize(size_t length) { return 1 + VarintSize(length) + length; }

void AppendBytesField(std::string* out, char key, std::string_view bytes) {
  out->push_back(key);
  AppendVarint(out, bytes.size());
  out->append(bytes);
}

// ---- The field loop shared by every message.

// A known field: its declared wire type and the member that holds it. A
// message's table is indexed by field number - 1.
struct KnownField {
  uint32_t wire_type;
  std::string_view member;
};

// Reads the keys of one message up to the end of c. A known field with its
// declared wire type goes to on_field(number, c), which reads the value; an
// unknown field is skipped by its wire type, and its key (re-encoded
// minimally) and value bytes are appended to *unrecognized (unless that is
// null: then they are only skipped).
//
// A known field with wire type 3 passes the wire-type test, but none of
// these fields is a group, so its bytes cannot be what the field declares.
// It is read for what the wire type says it is: the group is skipped and
// kept with the unrecognised bytes exactly like an unknown group, and the
// field counts as not received (a fragment whose only text came as a group
// has no text). Reading the group's bytes as a length or a varint instead
// would misplace every later key.
template <size_t N, typename OnField>
base::Error DecodeFields(Cursor c, std::string_view type, const std::array<KnownField, N>& known,
                         std::string* unrecognized, OnField&& on_field) {
  while (c.p != c.end) {
    uint64_t key;
    if (base::Error err = ReadVarint(c, &key)) return err;
    const auto wire_type = static_cast<uint32_t>(key & 7);
    const uint64_t number = key >> 3;
    if (wire_type == kEndGroup) return EndGroupForNonGroup(type);
    if (number == 0) return IllegalTag(type, wire_type);
    if (number <= N) {
      const KnownField& field = known[number - 1];
      if (wire_type == field.wire_type) {
        if (base::Error err = on_field(number, c)) return err;
        continue;
      }
      if (wire_type != kStartGroup) return BadWireType(type, field.member, wire_type, field.wire_type);
    }
    const char* value = c.p;
    if (wire_type == kStartGroup) {
      if (base::Error err = SkipGroup(c, type)) return err;
    } else if (base::Error err = SkipScalar(c, wire_type, type)) {
      return err;
    }
    if (unrecognized != nullptr) {
      AppendVarint(unrecognized, key);
      unrecognized->append(value, c.p);
    }
  }
  return {};
}

constexpr std::array<KnownField, 2> kFragmentFields = {{
    {kBytes, "Text"},
    {kVarint, "Color"},
}};

constexpr std::array<KnownField, 1> kNotificationFields = {{
    {kBytes, "Fragments"},
}};

constexpr std::array<KnownField, 2> kRequestFields = {{
    {kBytes, "Command"},
    {kBytes, "Arguments"},
}};

base::Error DecodeFragment(std::string_view data, CoreTextFragment* f, bool* has_text) {
  return DecodeFields(CursorOver(data), kFragmentType, kFragmentFields, &f->XXX_unrecognized,
                      [&](uint64_t number, Cursor& c) -> base::Error {
                        if (number == 1) {
                          std::string_view text;
                          if (base::Error err = ReadLengthDelimited(c, &text)) return err;
                          if (f->Text) {
                            f->Text->assign(text);
                          } else {
                            f->Text.emplace(text);
                          }
                          *has_text = true;
                          return {};
                        }
                        uint64_t color;
                        if (base::Error err = ReadVarint(c, &color)) return err;
                        // The low 32 bits, as signed; the table is not consulted.
                        f->Color = static_cast<CoreTextFragment_Color>(
                            static_cast<int32_t>(static_cast<uint32_t>(color)));
                        return {};
                      });
}

// The notification's fragments as views into `data`, for ForEachText: the
// fields, checks and failures of Unmarshal, but nothing stored. on_text gets
// each fragment's text (its last text field) as the fragment is read.
template <typename OnText>
base::Error ScanNotification(std::string_view data, OnText&& on_text) {
  bool fragment_without_text = false;
  base::Error err = DecodeFields(
      CursorOver(data), kNotificationType, kNotificationFields, nullptr,
      [&](uint64_t, Cursor& c) -> base::Error {
        std::string_view body;
        if (base::Error err = ReadLengthDelimited(c, &body)) return err;
        std::optional<std::string_view> text;
        base::Error fragment_err = DecodeFields(
            CursorOver(body), kFragmentType, kFragmentFields, nullptr,
            [&](uint64_t number, Cursor& f) -> base::Error {
              if (number == 1) {
                std::string_view t;
                if (base::Error err = ReadLengthDelimited(f, &t)) return err;
                text = t;
                return {};
              }
              uint64_t color;
              return ReadVarint(f, &color);
            });
        if (fragment_err) return fragment_err;
        if (text) {
          on_text(*text);
        } else {
          fragment_without_text = true;
        }
        return {};
      });
  if (err) return err;
  if (fragment_without_text) return RequiredNotSet("Fragments.{Unknown}");
  return {};
}

// The layout that servers send: fragments that hold one text field and
// perhaps a colour, nothing else, each length short enough for a varint of at
// most 5 bytes. Walks it with plain loads, calling on_text(start, length) for
// each fragment's text, and returns true when the whole of data has it; on
// anything else returns false part way. Everything this accepts the general
// decoder accepts too, with the same texts, so a false answer only means
// "take the general path".
inline bool ShortVarint(const char*& p, const char* end, uint64_t* v) {
  uint64_t x = 0;
  for (unsigned shift = 0; shift < 35 && p != end; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      *v = x;
      return true;
    }
  }
  return false;
}

template <typename OnText>
inline bool WalkCommonLayout(std::string_view data, OnText&& on_text) {
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p != end) {
    uint64_t length;
    if (*p++ != '\x0a' || !ShortVarint(p, end, &length) || length > static_cast<size_t>(end - p)) {
      return false;
    }
    const char* const fragment_end = p + length;
    if (p == fragment_end || *p++ != '\x0a' || !ShortVarint(p, fragment_end, &length) ||
        length > static_cast<size_t>(fragment_end - p)) {
      return false;
    }
    on_text(p, static_cast<size_t>(length));
    p += length;
    if (p != fragment_end) {
      uint64_t color;
      if (*p++ != '\x10' || !ShortVarint(p, fragment_end, &color) || p != fragment_end) return false;
    }
  }
  return true;
}

// Texts kept aside while a notification in the common layout is walked.
constexpr size_t kKeptTexts = 8;

struct TextSpan {
  const char* data;
  size_t size;
};

// Any other notification: a first pass decides, a second hands the texts out.
[[gnu::noinline]] base::Error ForEachTextInGeneral(
    std::string_view data, const std::function<void(std::string_view text)>& on_text) {
  if (base::Error err = ScanNotification(data, [](std::string_view) {})) return err;
  return ScanNotification(data, on_text);
}

}  // namespace

base::Result<std::string> Marshal(const CoreRunCommandRequest& m) {
  if (!m.Command) return {{}, RequiredNotSet("Command")};
  size_t size = BytesFieldSize(m.Command->size()) + m.XXX_unrecognized.size();
  for (const std::string& arg : m.Arguments) size += BytesFieldSize(arg.size());
  std::string out;
  out.reserve(size);
  AppendBytesField(&out, '\x0a', *m.Command);
  for (const std::string& arg : m.Arguments) AppendBytesField(&out, '\x12', arg);
  out.append(m.XXX_unrecognized);
  return {std::move(out), {}};
}

base::Error Unmarshal(std::string_view data, CoreTextNotification* m) {
  m->Reset();
  bool fragment_without_text = false;
  base::Error err = DecodeFields(
      CursorOver(data), kNotificationType, kNotificationFields, &m->XXX_unrecognized,
      [&](uint64_t, Cursor& c) -> base::Error {
        std::string_view body;
        if (base::Error err = ReadLengthDelimited(c, &body)) return err;
        bool has_text = false;
        if (base::Error err = DecodeFragment(body, &m->Fragments.emplace_back(), &has_text)) {
          return err;
        }
        if (!has_text) fragment_without_text = true;
        return {};
      });
  if (err) return err;
  if (fragment_without_text) return RequiredNotSet("Fragments.{Unknown}");
  return {};
}

namespace {
base::Error ForEachTextOnly(std::string_view data,
                        const std::function<void(std::string_view text)>& on_text) {
  // Only a notification that decodes whole is handed out. One in the common
  // layout is decided in one pass that keeps the texts of the first few
  // fragments aside; with more, a second pass hands them out.
  TextSpan kept[kKeptTexts];
  size_t count = 0;
  const bool common = WalkCommonLayout(data, [&](const char* text, size_t size) {
    if (count < kKeptTexts) kept[count] = TextSpan{text, size};
    ++count;
  });
  if (!common) return ForEachTextInGeneral(data, on_text);
  if (count <= kKeptTexts) {
    for (size_t i = 0; i < count; ++i) on_text(std::string_view(kept[i].data, kept[i].size));
  } else {
    WalkCommonLayout(data, [&](const char* text, size_t size) {
      on_text(std::string_view(text, size));
    });
  }
  return {};
}

}  // namespace

base::Error ForEachText(std::string_view data, const FragmentVisitor& on_fragment) {
  base::Error stop;
  base::Error err = ForEachTextOnly(data, [&](std::string_view text) {
    if (!stop) stop = on_fragment(text, std::nullopt);
  });
  return err ? err : stop;
}

base::Error Unmarshal(std::string_view data, CoreRunCommandRequest* m) {
  m->Reset();
  base::Error err = DecodeFields(CursorOver(data), kRequestType, kRequestFields,
                                 &m->XXX_unrecognized, [&](uint64_t number, Cursor& c) {
                                   std::string_view bytes;
                                   base::Error err = ReadLengthDelimited(c, &bytes);
                                   if (err) return err;
                                   if (number == 1) {
                                     m->Command = std::string(bytes);
                                   } else {
                                     m->Arguments.emplace_back(bytes);
                                   }
                                   return err;
                                 });
  if (err) return err;
  if (!m->Command) return RequiredNotSet("{Unknown}");
  return {};
}

std::string MarshalPartial(const CoreTextNotification& m) {
  std::string out;
  std::string body;
  for (const CoreTextFragment& f : m.Fragments) {
    body.clear();
    if (f.Text) AppendBytesField(&body, '\x0a', *f.Text);
    if (f.Color) {
      body.push_back('\x10');
      // An int32 is written sign-extended to 64 bits, as proto2 does.
      AppendVarint(&body, static_cast<uint64_t>(static_cast<int64_t>(*f.Color)));
    }
    body.append(f.XXX_unrecognized);
    AppendBytesField(&out, '\x0a', body);
  }
  out.append(m.XXX_unrecognized);
  return out;
}

}  // namespace dfproto
