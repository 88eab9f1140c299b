// The intended differences between the notification decoder and the
// reference Protocol Buffers library, and a walker that finds, for a body,
// the first place on the path both decoders take where one of them applies.
// For the differential test (oracle_test.cc) and the decoder's fuzzer.
#ifndef TOLVANE_TESTS_DFPROTO_ORACLE_WALKER_H_
#define TOLVANE_TESTS_DFPROTO_ORACLE_WALKER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvane::dfproto::oracle {

// ---- Intended differences

enum Difference {
  kWrongWireType,
  kWideKey,
  kLongKey,
  kLongLength,
  kDeepNesting,
  kEndGroupMismatch,
  kDifferenceCount,
};

struct DifferenceInfo {
  const char* name;
  const char* reason;
  bool ours_fails;       // our decoder must then fail with "proto: bad wiretype ..."
  bool reference_fails;  // the reference must then fail
};

inline constexpr std::array<DifferenceInfo, kDifferenceCount> kDifferences = {{
    {"wrong wire type on a known field",
     "a known field whose wire type is neither its own nor 3 fails here, as the decoding rules "
     "require; the reference keeps it as an unknown field",
     true, false},
    {"five-byte key above 32 bits",
     "the reference keeps only the low 32 bits of a key and may read another field; here the "
     "field number keeps every bit",
     false, false},
    {"key varint longer than 5 bytes",
     "the reference reads keys of at most 5 bytes; here a key is a varint of up to 10 bytes", false,
     true},
    {"length varint longer than 5 bytes",
     "the reference reads lengths of at most 5 bytes; here a length is a varint of up to 10 bytes",
     false, true},
    {"nesting beyond the reference's limit",
     "the reference stops at 100 levels of messages and groups; here groups are skipped with a "
     "count and have no limit",
     false, true},
    {"end-group key of another field number",
     "the reference requires the end-group key of the group's own field; here any end-group key "
     "closes the innermost group, since no failure is defined for a mismatch",
     false, true},
}};

// ---- The walker

inline constexpr int kReferenceDepthLimit = 100;

// The messages that a body may be read as.
enum class Shape { kNotification, kRequest };

class Walker {
 public:
  // The first intended difference on the path that both decoders take, or
  // nullopt when they agree up to the end or up to a failure that both report.
  static std::optional<Difference> FirstDifference(std::string_view body,
                                                   Shape shape = Shape::kNotification) {
    Walker w(body, shape);
    w.Message(body.size(), 0);
    return w.found_;
  }

 private:
  Walker(std::string_view body, Shape shape) : p_(body.data()), shape_(shape) {}

  // false: stop walking (a shared failure, or a difference found).
  bool Stop(Difference d) {
    found_ = d;
    return false;
  }

  // A varint of up to 10 bytes into *v and its length in bytes.
  bool Varint(const char* limit, uint64_t* v, int* length) {
    uint64_t x = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == limit) return false;
      const auto b = static_cast<uint8_t>(*p_++);
      x |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        *v = x;
        *length = i + 1;
        return true;
      }
    }
    return false;
  }

  bool Key(const char* limit, uint64_t* key) {
    const char* start = p_;
    int length = 0;
    const bool ok = Varint(limit, key, &length);
    if (p_ - start > 5) return Stop(kLongKey);
    if (!ok) return false;
    if (length == 5 && static_cast<uint8_t>(start[4]) >= 0x10) return Stop(kWideKey);
    return true;
  }

  bool Length(const char* limit, uint64_t* n) {
    const char* start = p_;
    int length = 0;
    const bool ok = Varint(limit, n, &length);
    if (p_ - start > 5) return Stop(kLongLength);
    return ok && *n <= static_cast<size_t>(limit - p_);
  }

  bool Scalar(const char* limit, uint32_t wire_type) {
    uint64_t v;
    int length;
    switch (wire_type) {
      case 0:
        return Varint(limit, &v, &length);
      case 1:
      case 5: {
        const size_t width = wire_type == 1 ? 8 : 4;
        if (static_cast<size_t>(limit - p_) < width) return false;
        p_ += width;
        return true;
      }
      case 2:
        if (!Length(limit, &v)) return false;
        p_ += v;
        return true;
      default:
        return false;  // 6 and 7: both fail
    }
  }

  bool Group(const char* limit, uint64_t number, int level) {
    std::vector<uint64_t> open = {number};
    while (!open.empty()) {
      if (level + static_cast<int>(open.size()) > kReferenceDepthLimit) return Stop(kDeepNesting);
      uint64_t key;
      if (!Key(limit, &key)) return false;
      const auto wire_type = static_cast<uint32_t>(key & 7);
      if ((key >> 3) == 0) return false;
      if (wire_type == 4) {
        if ((key >> 3) != open.back()) return Stop(kEndGroupMismatch);
        open.pop_back();
      } else if (wire_type == 3) {
        open.push_back(key >> 3);
      } else if (!Scalar(limit, wire_type)) {
        return false;
      }
    }
    return true;
  }

  // level 0: the notification; level 1: a fragment.
  bool Message(size_t size, int level) {
    const char* limit = p_ + size;
    while (p_ != limit) {
      uint64_t key;
      if (!Key(limit, &key)) return false;
      const auto wire_type = static_cast<uint32_t>(key & 7);
      const uint64_t number = key >> 3;
      if (wire_type == 4 || number == 0) return false;
      // A request's fields and a notification's fragments are bytes; a
      // fragment's colour is a varint.
      const int declared = number == 1                                ? 2
                           : number == 2 && shape_ == Shape::kRequest ? 2
                           : number == 2 && level == 1                ? 0
                                                                      : -1;
      if (declared >= 0 && wire_type != 3 && static_cast<int>(wire_type) != declared) {
        return Stop(kWrongWireType);
      }
      if (shape_ == Shape::kNotification && level == 0 && number == 1 && wire_type == 2) {
        uint64_t n;
        if (!Length(limit, &n)) return false;
        if (!Message(n, 1)) return false;
      } else if (wire_type == 3) {
        if (!Group(limit, number, level)) return false;
      } else if (!Scalar(limit, wire_type)) {
        return false;
      }
    }
    return true;
  }

  const char* p_;
  Shape shape_;
  std::optional<Difference> found_;
};

}  // namespace tolvane::dfproto::oracle

#endif  // TOLVANE_TESTS_DFPROTO_ORACLE_WALKER_H_
