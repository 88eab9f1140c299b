// The bytes below the level of messages: the 12-byte handshake constants, the
// 8-byte frame header that stands before every later message, and the header ids.
// Constants and plain values only: nothing here fails, allocates a resource or
// keeps state.
#ifndef TOLVANE_CLIENT_FRAMING_H_
#define TOLVANE_CLIENT_FRAMING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

using headerId = int16_t;

inline constexpr headerId idBindMethod = 0;    // client: ask for a method's id
inline constexpr headerId idRunCommand = 1;    // client: run a command
inline constexpr headerId idReplyResult = -1;  // server: the call's result
inline constexpr headerId idReplyFail = -2;    // server: the call failed; size holds the code
inline constexpr headerId idReplyText = -3;    // server: text written by the command
inline constexpr headerId idRequestQuit = -4;  // client: ends the connection

inline constexpr size_t kHeaderSize = 8;

// On the wire: id as int16 little-endian, two reserved zero bytes, size as int32 little-endian.
struct header {
  headerId id = 0;
  int32_t size = 0;

  // The 8 wire bytes; offsets 2 and 3 are always zero.
  std::array<char, kHeaderSize> marshal() const;

  friend bool operator==(const header&, const header&) = default;
};

// Decodes the first 8 bytes of `data`, which must hold at least 8 (fewer is
// the caller's fault and is not checked). Every id and size comes back as
// sent, negative ones included; the reserved bytes are ignored.
inline header unmarshalHeader(std::string_view data) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  header h;
  h.id = static_cast<headerId>(static_cast<uint16_t>(byte(0) | byte(1) << 8));
  h.size = static_cast<int32_t>(byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24);
  return h;
}

// The header as "&{id:-3 size:57}".
std::string FormatHeader(const header& h);

inline constexpr std::string_view handshakeRequest{"DFHack?\n\x01\x00\x00\x00", 12};
inline constexpr std::string_view handshakeResponse{"DFHack!\n\x01\x00\x00\x00", 12};

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_FRAMING_H_
