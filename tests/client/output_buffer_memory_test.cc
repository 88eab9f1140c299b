// OutputBuffer's memory: whatever the sizes appended, and whether pieces come
// as views or as strings to take over, the chunks' capacity stays within a
// few percent of the text (beyond the chunk being filled), so that holding a
// command's output never costs much more than the output itself.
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
      {"small views", [&](OutputBuffer& o) { o.Append(std::string_view(piece64)); }},
      {"views a little over half a chunk", [&](OutputBuffer& o) { o.Append(std::string_view(piece33k)); }},
      {"small strings by value", [&](OutputBuffer& o) { o.Append(std::string(piece64)); }},
      {"large strings taken over between small ones",
       [&](OutputBuffer& o) {
         o.Append(std::string("x"));
         o.Append(std::string(big));
       }},
      {"large strings with much spare capacity",
       [&](OutputBuffer& o) {
         std::string s;
         s.reserve(1 << 20);
         s = big;
         o.Append(std::move(s));
       }},
  };
  for (const Case& c : cases) {
    OutputBuffer out;
    while (out.size() < (16u << 20)) c.append(out);
    const size_t text = out.size();
    EXPECT_LE(Held(out), text + text / 16 + 64 * 1024) << c.name;
    EXPECT_EQ(out.ToString().size(), text) << c.name;
  }
}

}  // namespace
}  // namespace tolvane
