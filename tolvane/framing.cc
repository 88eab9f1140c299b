/*
 * Converts a header to and from its eight wire bytes, low byte first: id in bytes 0-1, size in
 * 4-7.
 */
#include "tolvane/framing.h"

namespace tolvane {

std::array<char, kHeaderSize> header::marshal() const {
  const auto uid = static_cast<uint16_t>(id);
  const auto usize = static_cast<uint32_t>(size);
  // Zeroed because nothing below writes bytes 2 and 3.
  std::array<char, kHeaderSize> b{};
  b[0] = static_cast<char>(uid & 0xff);
  b[1] = static_cast<char>(uid >> 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((usize >> (8 * i)) & 0xff);
  return b;
}

header unmarshalHeader(std::string_view data) {
  // Without the unsigned char step, 0xff could sign-extend and overwrite the higher bytes.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  header h;
  h.id = static_cast<headerId>(static_cast<uint16_t>(byte(0) | byte(1) << 8));
  h.size = static_cast<int32_t>(byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24);
  return h;
}

std::string FormatHeader(const header& h) {
  return "&{id:" + std::to_string(h.id) + " size:" + std::to_string(h.size) + "}";
}

}  // namespace tolvane
