#include "dfproto/decoding.h"

#include <new>
#include <stdexcept>

#include "base/out_of_memory.h"
#include "base/quote.h"

namespace tolvane::dfproto::decoding {
namespace {

Error CannotSkip(uint32_t wire_type, std::string_view type) {
  std::string text = "proto: can't skip unknown wire type ";
  text.append(std::to_string(wire_type)).append(" for ").append(type);
  return Error::New(std::move(text));
}

const char* SkipFixed(const char* p, const char* end, size_t width, Failure f) {
  if (width > static_cast<size_t>(end - p)) return f.Set(UnexpectedEOF());
  return p + width;
}

// One value of a wire type other than the two group types.
const char* SkipScalar(const char* p, const char* end, uint32_t wire_type, std::string_view type,
                       Failure f) {
  switch (wire_type) {
    case kVarint:
      return ReadVarint(p, end, f).next;
    case kFixed64:
      return SkipFixed(p, end, 8, f);
    case kBytes:
      return ReadLengthDelimited(p, end, f).next;
    case kFixed32:
      return SkipFixed(p, end, 4, f);
    default:
      return f.Set(CannotSkip(wire_type, type));
  }
}

// Called after a start-group key: skips the keys and values that follow, up
// to and including the end-group key that closes the group. Nesting is kept
// as a count, not as recursion, so no input can exhaust the stack. An
// end-group key closes the innermost open group whatever its field number
// (no failure is defined for a mismatch, and the count keeps no field
// numbers); a key with field number 0 fails here as it does anywhere else.
const char* SkipGroup(const char* p, const char* end, std::string_view type, Failure f) {
  for (uint64_t depth = 1; depth > 0;) {
    const Varint key = ReadVarint(p, end, f);
    if (key.next == nullptr) return nullptr;
    p = key.next;
    const auto wire_type = static_cast<uint32_t>(key.value & 7);
    if ((key.value >> 3) == 0) return f.Set(IllegalTag(type, wire_type));
    if (wire_type == kStartGroup) {
      ++depth;
    } else if (wire_type == kEndGroup) {
      --depth;
    } else if ((p = SkipScalar(p, end, wire_type, type, f)) == nullptr) {
      return nullptr;
    }
  }
  return p;
}

}  // namespace

Error UnexpectedEOF() { return Error::New("unexpected EOF"); }

Error IntegerOverflow() { return Error::New("proto: integer overflow"); }

Error BadByteLength(int64_t length) {
  return Error::New("proto: bad byte length " + std::to_string(length));
}

Error EndGroupForNonGroup(std::string_view type) {
  std::string text = "proto: ";
  text.append(type).append(": wiretype end group for non-group");
  return Error::New(std::move(text));
}

Error IllegalTag(std::string_view type, uint32_t wire_type) {
  // Only field number 0 is illegal: every other number fits the field's type.
  std::string text = "proto: ";
  text.append(type).append(": illegal tag 0 (wire type ");
  text.append(std::to_string(wire_type)).append(")");
  return Error::New(std::move(text));
}

Error BadWireType(std::string_view type, std::string_view member, uint32_t got, uint32_t want) {
  std::string text = "proto: bad wiretype for field ";
  text.append(type).append(".").append(member);
  text.append(": got wiretype ").append(std::to_string(got));
  text.append(", want ").append(std::to_string(want));
  return Error::New(std::move(text));
}

Error RequiredNotSet(std::string_view field) {
  return Error::New("proto: required field " + base::Quote(field) + " not set");
}

Error Reserve(std::string* out, size_t size) {
  try {
    out->reserve(size);
  } catch (const std::bad_alloc&) {
    return base::OutOfMemoryFor(size);
  } catch (const std::length_error&) {
    return base::OutOfMemoryFor(size);
  }
  return {};
}

Varint ReadLongVarint(const char* p, const char* end, Failure f) {
  uint64_t x = 0;
  for (unsigned shift = 0; shift < 70; shift += 7) {
    if (p == end) return {f.Set(UnexpectedEOF()), 0};
    const auto b = static_cast<uint8_t>(*p++);
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return {p, x};
  }
  return {f.Set(IntegerOverflow()), 0};
}

const char* OtherField(const char* p, const char* end, uint64_t key, const Message& message,
                       std::string* unrecognized, Failure f) {
  const auto wire_type = static_cast<uint32_t>(key & 7);
  const uint64_t number = key >> 3;
  if (wire_type == kEndGroup) return f.Set(EndGroupForNonGroup(message.type));
  if (number == 0) return f.Set(IllegalTag(message.type, wire_type));
  if (wire_type != kStartGroup) {
    for (const Field& field : message.fields) {
      if (field.number == number) {
        return f.Set(BadWireType(message.type, field.member, wire_type, field.type));
      }
    }
  }
  const char* const value = p;
  p = wire_type == kStartGroup ? SkipGroup(p, end, message.type, f)
                               : SkipScalar(p, end, wire_type, message.type, f);
  if (p == nullptr) return nullptr;
  if (unrecognized != nullptr) {
    AppendVarint(unrecognized, key);
    unrecognized->append(value, p);
  }
  return p;
}

}  // namespace tolvane::dfproto::decoding
