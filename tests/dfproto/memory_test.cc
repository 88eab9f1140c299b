// What decoding holds at its peak, counted byte for byte: this program
// replaces operator new and delete with versions that keep the live total
// and its highest point (which is why it is a program of its own). A
// StringListMessage, RunLua's results, must cost no more than a std::string
// per value and the text of each value too long to be held in place.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "dfproto/core_methods.h"
#include "tests/support/frames.h"

namespace {

// Each block carries its size in front of it, so that every form of delete
// can count it back. The header keeps the block aligned as malloc's is.
constexpr size_t kHeader = alignof(std::max_align_t);

size_t live = 0;
size_t peak = 0;

void* Take(size_t size) {
  void* raw = std::malloc(kHeader + size);
  if (raw == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(raw) = size;
  live += size;
  if (live > peak) peak = live;
  return static_cast<char*>(raw) + kHeader;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  void* raw = static_cast<char*>(p) - kHeader;
  live -= *static_cast<size_t*>(raw);
  std::free(raw);
}

// The highest number of bytes held at once, above what was held when it was
// made, while it lives.
class PeakWindow {
 public:
  PeakWindow() : base_(live) { peak = live; }
  size_t above() const { return peak - base_; }

 private:
  size_t base_;
};

}  // namespace

void* operator new(size_t size) { return Take(size); }
void* operator new[](size_t size) { return Take(size); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }

namespace tolvane::dfproto {
namespace {

using testing_support::Field;

// Values this short are held in every std::string's own buffer; the long
// ones cost their text besides, which an allocator may round up to 16 bytes.
const std::string kShort[] = {"", "a", "1234567"};
const std::string kLong(1000, 'x');
constexpr size_t kLongCost = 1000 + 16;

struct Case {
  const char* name;
  size_t values;        // how many
  size_t long_every;    // every n-th value is kLong; 0: none
  std::string between;  // after each value: unknown fields
  std::string tail;     // after the last: a field cut short
  const char* error;    // the decode's error, or ""
};

TEST(DecodeMemoryTest, StringListTakesAStringPerValueAndNoMore) {
  const Case cases[] = {
      {"a million empty values", 1'000'000, 0, "", "", ""},
      {"short values, unknown fields between", 300'000, 0, "\x10\x01", "", ""},
      {"some values on the heap", 100'000, 10, "", "", ""},
      {"one value", 1, 0, "", "", ""},
      {"no value", 0, 0, "", "", ""},
      {"cut short after the values", 100'000, 0, "",
       "\x0a\x05"
       "ab",
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    std::string body;
    size_t limit = c.values * sizeof(std::string);
    for (size_t i = 0; i < c.values; ++i) {
      const bool heap = c.long_every != 0 && i % c.long_every == 0;
      body += Field(0x0a, heap ? kLong : kShort[i % std::size(kShort)]) + c.between;
      if (heap) limit += kLongCost;
    }
    body += c.tail;
    // A failure's own text, made while the values are held.
    if (*c.error != '\0') limit += 256;

    StringListMessage m;
    size_t peak_above;
    Error err;
    {
      const PeakWindow window;
      err = Unmarshal(body, &m);
      peak_above = window.above();
    }
    EXPECT_EQ(err.text(), c.error) << c.name;
    EXPECT_EQ(m.Value.size(), c.values) << c.name;
    EXPECT_EQ(m.Value.capacity(), c.values) << c.name;
    EXPECT_LE(peak_above, limit) << c.name << ": " << peak_above << " bytes held for " << c.values
                                 << " values";
  }
}

// Decoding into a message that holds values lets the old ones go first: they
// are not held beside the new.
TEST(DecodeMemoryTest, StringListLetsItsOldValuesGoFirst) {
  std::string body;
  for (int i = 0; i < 10'000; ++i) body += Field(0x0a, "");
  StringListMessage m;
  ASSERT_FALSE(Unmarshal(body, &m));
  const PeakWindow window;
  ASSERT_FALSE(Unmarshal(body, &m));
  EXPECT_EQ(window.above(), 0u);
}

}  // namespace
}  // namespace tolvane::dfproto
