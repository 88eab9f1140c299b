/*
 * Checks the 8-byte header codec against literal bytes in both directions, then by round trip: a
 * little-endian 16-bit id, two reserved bytes, a little-endian 32-bit size. The literal cases pin
 * the byte order, which a round trip could not, since the same mistake made in both directions
 * would cancel out.
 */
#include "client/framing.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bytes.h"

namespace tolvane {
namespace {

using testing_support::Bytes;

TEST(FramingTest, EncodesKnownHeaders) {
  struct Case {
    header h;
    std::string want;
  } cases[] = {
      {{idRequestQuit, 0}, Bytes({0xfc, 0xff, 0, 0, 0, 0, 0, 0})},
      {{idRunCommand, 57}, Bytes({0x01, 0, 0, 0, 0x39, 0, 0, 0})},
      {{idReplyFail, -3}, Bytes({0xfe, 0xff, 0, 0, 0xfd, 0xff, 0xff, 0xff})},
      {{0, 2147483647}, Bytes({0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f})},
      {{-32768, -2147483647 - 1}, Bytes({0, 0x80, 0, 0, 0, 0, 0, 0x80})},
  };
  for (const Case& c : cases) {
    auto b = c.h.marshal();
    EXPECT_EQ(std::string(b.data(), b.size()), c.want) << FormatHeader(c.h);
  }
}

// The fourth case has 0x12 0x34 in the reserved bytes and still expects size 57; the last has a
// ninth byte, which must not matter.
TEST(FramingTest, DecodesAndIgnoresReservedBytes) {
  struct Case {
    std::string in;
    header want;
  } cases[] = {
      {Bytes({0xfd, 0xff, 0, 0, 0x39, 0, 0, 0}), {idReplyText, 57}},
      {Bytes({0xfe, 0xff, 0, 0, 3, 0, 0, 0}), {idReplyFail, 3}},
      {Bytes({0xff, 0xff, 0, 0, 0, 0, 0, 0}), {idReplyResult, 0}},
      {Bytes({0xfd, 0xff, 0x12, 0x34, 0x39, 0, 0, 0}), {idReplyText, 57}},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), {-1, -1}},
      {Bytes({0xfd, 0xff, 0, 0, 0x39, 0, 0, 0, 0xaa}), {idReplyText, 57}},
  };
  for (const Case& c : cases) EXPECT_EQ(unmarshalHeader(c.in), c.want) << FormatHeader(c.want);
}

TEST(FramingTest, RoundTripsAndKeepsReservedZero) {
  const int16_t ids[] = {-32768, -4, -3, -2, -1, 0, 1, 5, 255, 256, 32767};
  // The pairs 127/128 and 65535/65536 lie on either side of a byte's sign bit and of the 16-bit
  // limit.
  const int32_t sizes[] = {-2147483647 - 1, -1, 0, 1, 127, 128, 65535, 65536, 2147483647};
  for (int16_t id : ids) {
    for (int32_t size : sizes) {
      header h{id, size};
      auto b = h.marshal();
      EXPECT_EQ(b[2], 0);
      EXPECT_EQ(b[3], 0);
      EXPECT_EQ(unmarshalHeader(std::string_view(b.data(), b.size())), h);
    }
  }
}

TEST(FramingTest, FormatsHeaderAndHandshakeConstants) {
  EXPECT_EQ(FormatHeader({-3, 57}), "&{id:-3 size:57}");
  EXPECT_EQ(handshakeRequest.size(), 12u);
  EXPECT_EQ(handshakeResponse.size(), 12u);
  // The explicit length keeps the three zero bytes at the end, where a plain literal would stop
  // after \x01.
  EXPECT_EQ(handshakeRequest, std::string_view("DFHack?\n\x01\0\0\0", 12));
  EXPECT_EQ(handshakeResponse, std::string_view("DFHack!\n\x01\0\0\0", 12));
}

}  // namespace
}  // namespace tolvane
