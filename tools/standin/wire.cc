/*
 * Encodes text notifications and decodes run-command requests in the Protocol Buffers wire format.
 * Encoding builds each fragment in a buffer of its own, since its length must stand before it, and
 * then appends it to the output. Decoding moves a Cursor over the body, reading a key and then its
 * value until nothing is left, and stops at the first error. The cursor only views the body, which
 * must outlive it.
 */
#include "tools/standin/wire.h"

#include <utility>

namespace standin {

namespace {

constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kBytes = 2;
constexpr int kFixed32 = 5;

// Field number above, wire type in the low three bits: field 1 as bytes is 1 << 3 | 2, or 0x0a.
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

  // Adds seven bits per byte, lowest first: 0xac 0x02 gives 44 + (2 << 7) = 300. The bound of 70
  // allows ten bytes, enough for 64 bits; of the tenth, only the lowest bit fits.
  tolvane::Error varint(uint64_t* v) {
    *v = 0;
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
    // Compared as 64-bit values before the cast, since remove_prefix must not be given more than
    // the view holds.
    if (n > in_.size()) return tolvane::Error::New("field runs past the end of the body");
    in_.remove_prefix(static_cast<size_t>(n));
    return tolvane::Error();
  }

  tolvane::Error bytes(std::string* out) {
    uint64_t n = 0;
    if (tolvane::Error err = varint(&n)) return err;
    // Checked before the copy, so a false length costs no allocation.
    if (n > in_.size()) return tolvane::Error::New("field runs past the end of the body");
    out->assign(in_.substr(0, static_cast<size_t>(n)));
    in_.remove_prefix(static_cast<size_t>(n));
    return tolvane::Error();
  }

 private:
  std::string_view in_;
};

}  // namespace

// Sets the high bit on each byte but the last: 300 becomes 0xac 0x02, and 0 is a single zero byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// {"red", 4} becomes 0a 03 72 65 64 10 04, seven bytes, and goes out behind 0a 07. A fragment
// without a colour has no field 2 at all, which differs from colour 0.
std::string EncodeTextNotification(const std::vector<Fragment>& fragments) {
  std::string out;
  std::string fragment;
  for (const Fragment& f : fragments) {
    fragment.clear();
    appendBytesField(&fragment, 1, f.text);
    if (f.color) {
      appendKey(&fragment, 2, kVarint);
      AppendVarint(&fragment, static_cast<uint64_t>(static_cast<int64_t>(*f.color)));
    }
    appendBytesField(&out, 1, fragment);
  }
  return out;
}

tolvane::Result<RunCommandRequest> DecodeRunCommandRequest(std::string_view body) {
  RunCommandRequest request;
  // Kept apart from the string because a command that is present but empty is accepted, while an
  // absent one fails.
  bool have_command = false;
  Cursor in(body);
  auto fail = [](const std::string& why) {
    return tolvane::Result<RunCommandRequest>{
        {}, tolvane::Error::New("bad RunCommand request: " + why)};
  };
  while (!in.done()) {
    uint64_t key = 0;
    if (tolvane::Error err = in.varint(&key)) return fail(err.text());
    const uint64_t field = key >> 3;
    const int wire_type = static_cast<int>(key & 7);
    if (field == 0) return fail("field number 0");
    if (field == 1 || field == 2) {
      if (wire_type != kBytes) {
        return fail("field " + std::to_string(field) + " has wire type " +
                    std::to_string(wire_type) + ", want 2");
      }
      std::string value;
      if (tolvane::Error err = in.bytes(&value)) return fail(err.text());
      // If the command occurs more than once the last one wins; arguments pile up in the order
      // they arrive.
      if (field == 1) {
        request.command = std::move(value);
        have_command = true;
      } else {
        request.arguments.push_back(std::move(value));
      }
      continue;
    }
    tolvane::Error err;
    uint64_t ignored = 0;
    std::string ignored_bytes;
    // An unknown field still has to be consumed by its wire type, or the next key would be read
    // from the middle of its value.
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
  if (!have_command) return fail("no command");
  return {std::move(request), tolvane::Error()};
}

}  // namespace standin
