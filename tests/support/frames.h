// The bytes of frames and message fields, written out by hand for test
// fixtures, independently of the client's own encoders: a frame header, a
// varint, a length-delimited field. Header-only.
#ifndef TOLVANE_TESTS_SUPPORT_FRAMES_H_
#define TOLVANE_TESTS_SUPPORT_FRAMES_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// The 8 bytes of a header: id as int16 little-endian, two zero bytes, size
// as int32 little-endian.
inline std::string Header(int id, int32_t size) {
  std::string h(8, '\0');
  h[0] = static_cast<char>(id & 0xff);
  h[1] = static_cast<char>((id >> 8) & 0xff);
  for (int i = 0; i < 4; ++i) {
    h[4 + static_cast<size_t>(i)] =
        static_cast<char>((static_cast<uint32_t>(size) >> (8 * i)) & 0xff);
  }
  return h;
}

// A varint of the fewest bytes.
inline std::string Varint(uint64_t v) {
  std::string s;
  for (; v >= 0x80; v >>= 7) s.push_back(static_cast<char>(v | 0x80));
  s.push_back(static_cast<char>(v));
  return s;
}

// A length-delimited field: the one-byte key, the length, the bytes.
inline std::string Field(int key, std::string_view bytes) {
  std::string field(1, static_cast<char>(key));
  field += Varint(bytes.size());
  field += bytes;
  return field;
}

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_FRAMES_H_
