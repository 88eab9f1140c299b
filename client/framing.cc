/*
 * Encodes a frame header byte by byte with shifts, so the result does not depend on the host's
 * byte order, and renders one as text.
 */
#include "client/framing.h"

namespace tolvane {

std::array<char, kHeaderSize> header::marshal() const {
  // Unsigned copies make the shifts plain for negative values: id -3 becomes 0xfffd, sent as fd
  // ff.
  const auto uid = static_cast<uint16_t>(id);
  const auto usize = static_cast<uint32_t>(size);
  std::array<char, kHeaderSize> b{};
  b[0] = static_cast<char>(uid & 0xff);
  b[1] = static_cast<char>(uid >> 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((usize >> (8 * i)) & 0xff);
  return b;
}

std::string FormatHeader(const header& h) {
  return "&{id:" + std::to_string(h.id) + " size:" + std::to_string(h.size) + "}";
}

}  // namespace tolvane
