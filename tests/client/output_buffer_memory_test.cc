// OutputBuffer's memory: whatever the sizes appended, the chunks' capacity
// stays within a few percent of the text (beyond the chunk being filled), so
// that holding a command's output never costs much more than the output itself.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tolvane/output_buffer.h"

namespace tolvane {
namespace {

size_t Held(const OutputBuffer& out) {
  size_t held = 0;
  for (const std::string& c : out.chunks()) held += c.capacity();
  return held;
}

TEST(OutputBufferMemoryTest, CapacityStaysCloseToTheText) {
  const std::string piece64(64, 'a');
  const std::string piece33k(33 * 1024, 'b');
  const std::string big(64 * 1024 + 1, 'c');
  struct Case {
    const char* name;
    std::function<void(OutputBuffer&)> append;  // called until 16 MiB are held
  } cases[] = {
      {"small views", [&](OutputBuffer& o) { EXPECT_FALSE(o.Append(std::string_view(piece64))); }},
      {"views a little over half a chunk",
       [&](OutputBuffer& o) { EXPECT_FALSE(o.Append(std::string_view(piece33k))); }},
      {"large views between small ones",
       [&](OutputBuffer& o) {
         EXPECT_FALSE(o.Append("x"));
         EXPECT_FALSE(o.Append(std::string_view(big)));
       }},
  };
  for (const Case& c : cases) {
    OutputBuffer out;
    while (out.size() < (16u << 20)) c.append(out);
    const size_t text = out.size();
    // Beyond the text: a few percent, and the chunk being filled (4 MiB past
    // the first 2 MiB, whose unwritten part is address space, not memory).
    EXPECT_LE(Held(out), text + text / 16 + (4 << 20)) << c.name;
    EXPECT_EQ(out.ToString().size(), text) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
