// The bytes of frames and message fields, written out by hand for test
// fixtures, independently of the client's own encoders: a frame header, a
// varint, a length-delimited field, and the server's replies built from them
// (text, result, failure). The ids are numbers here, as on the wire, so that
// a test of the tool as a process needs nothing of the client. Header-only.
#ifndef TOLVANE_TESTS_SUPPORT_FRAMES_H_
#define TOLVANE_TESTS_SUPPORT_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- Replies

// A reply of any kind: the header for `id` and the body's size, then the body.
inline std::string Reply(int id, std::string_view body) {
  return Header(id, static_cast<int32_t>(body.size())) + std::string(body);
}

// One fragment of a text notification: the fragment field around its text
// and, when given, its colour.
inline std::string TextFragment(std::string_view text, std::optional<int> color = std::nullopt) {
  std::string fragment = Field(0x0a, text);
  if (color) fragment += "\x10" + Varint(static_cast<uint64_t>(*color));
  return Field(0x0a, fragment);
}

// A text notification's body: a fragment for each text, in order, each with
// `color` when given.
inline std::string TextBody(const std::vector<std::string>& texts,
                            std::optional<int> color = std::nullopt) {
  std::string body;
  for (const std::string& t : texts) body += TextFragment(t, color);
  return body;
}

// A text reply (id -3) of that body.
inline std::string TextReply(const std::vector<std::string>& texts,
                             std::optional<int> color = std::nullopt) {
  return Reply(-3, TextBody(texts, color));
}

// The start of a text reply of one fragment of `size` bytes, all but the
// fragment's text: for a reply too large to build whole, whose text follows.
inline std::string TextReplyHead(size_t size) {
  const std::string fragment_head = "\x0a" + Varint(size);
  const size_t fragment = fragment_head.size() + size;
  const std::string body_head = "\x0a" + Varint(fragment) + fragment_head;
  return Header(-3, static_cast<int32_t>(body_head.size() + size)) + body_head;
}

// A result reply (id -1) holding `body`, the call's output.
inline std::string ResultReply(std::string_view body) { return Reply(-1, body); }

// A failure reply (id -2): its size field carries the result code.
inline std::string FailReply(int32_t code) { return Header(-2, code); }

// The empty result reply, which ends a command that succeeded.
inline const std::string kResult = Header(-1, 0);

// The client's quit request (id -4), the last bytes of every Close.
inline const std::string kQuit = Header(-4, 0);

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_FRAMES_H_
