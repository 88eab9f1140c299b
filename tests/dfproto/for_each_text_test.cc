// ForEachText against Unmarshal on bodies built around the layout that
// servers send and on damaged copies of them: both must agree on the error,
// and on success on every text and colour; and a sink's error must stop
// the walk.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tests/support/recording_sink.h"

namespace tolvane::dfproto {
namespace {

// A varint of v, padded with continuation bytes to at least `width` bytes
// (a longer encoding than needed is still valid).
std::string Varint(uint64_t v, size_t width = 1) {
  std::string s;
  while (v >= 0x80 || s.size() + 1 < width) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

class BodyMaker {
 public:
  explicit BodyMaker(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string Length(size_t n) { return Varint(n, Below(8) == 0 ? 1 + Below(7) : 1); }

  // Fragments of a text and perhaps a colour, with lengths and colours that
  // take varints of every width; a few fragments lack the text.
  std::string Common() {
    static const size_t kTextSizes[] = {0, 1, 3, 64, 127, 128, 300, 20000};
    static const uint64_t kColors[] = {0,        15,          200,
                                       1u << 20, 0xffffffffu, static_cast<uint64_t>(int64_t{-1})};
    std::string body;
    const size_t fragments = Below(12);
    for (size_t i = 0; i < fragments; ++i) {
      const size_t size = kTextSizes[Below(std::size(kTextSizes))];
      std::string fragment;
      if (Below(16) != 0) {  // now and then a fragment without text
        fragment.push_back('\x0a');
        fragment += Length(size);
        fragment.append(size, static_cast<char>(Below(256)));
      }
      if (Below(2)) {
        fragment.push_back('\x10');
        fragment += Varint(kColors[Below(std::size(kColors))]);
      }
      body.push_back('\x0a');
      body += Length(fragment.size());
      body += fragment;
    }
    return body;
  }

  // One damage of a few kinds, or none.
  std::string Damage(std::string body) {
    const size_t at = body.empty() ? 0 : Below(body.size());
    switch (Below(6)) {
      case 0:
        return body;
      case 1:
        if (!body.empty()) body[at] = static_cast<char>(Below(256));
        return body;
      case 2:
        return body.substr(0, at);
      case 3:
        return body.insert(at, 1, static_cast<char>(Below(256)));
      case 4:
        body.push_back(static_cast<char>(Below(256)));
        return body;
      default: {  // a field the quick path does not take, in the notification or a fragment
        const char* field = Below(2) ? "\x18\x01" : "\x12\x00";
        for (size_t k = 0; k < 2; ++k)
          body.insert(body.begin() + static_cast<ptrdiff_t>(at + k), field[k]);
        return body;
      }
    }
  }

 private:
  std::mt19937 rng_;
};

using testing_support::RecordingSink;

TEST(ForEachTextTest, AgreesWithUnmarshal) {
  BodyMaker make(20261220);
  size_t succeeded = 0, failed = 0, stopped_late = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = make.Damage(make.Common());
    CoreTextNotification m;
    const tolvane::Error want_err = Unmarshal(body, &m);
    RecordingSink sink;
    bool stopped = true;
    const tolvane::Error got_err = ForEachText(body, sink, &stopped);
    ASSERT_EQ(got_err.text(), want_err.text()) << "case " << i;
    ASSERT_FALSE(stopped) << "case " << i;
    if (want_err) {
      ASSERT_TRUE(sink.got.empty()) << "case " << i;
      ++failed;
      continue;
    }
    ++succeeded;
    decltype(sink.got) want;
    for (const CoreTextFragment& f : m.Fragments) want.emplace_back(*f.Text, f.Color);
    ASSERT_EQ(sink.got, want) << "case " << i;

    // An error from the sink ends the walk at once and comes back as it is.
    if (want.empty()) continue;
    const size_t stop_at = make.Below(want.size());
    const tolvane::Error stop = tolvane::Error::New("stop");
    RecordingSink stopping(stop_at, stop);
    const tolvane::Error stop_err = ForEachText(body, stopping, &stopped);
    ASSERT_TRUE(stop_err == stop) << "case " << i << ": " << stop_err.text();
    ASSERT_TRUE(stopped) << "case " << i;
    ASSERT_EQ(stopping.got.size(), stop_at + 1) << "case " << i;
    if (want.size() > 8) ++stopped_late;
  }
  // Both outcomes must be common, or the cases test little; some stops must
  // come in bodies of more fragments than a first pass keeps.
  EXPECT_GT(succeeded, 5000u);
  EXPECT_GT(failed, 2000u);
  EXPECT_GT(stopped_late, 100u);
}

}  // namespace
}  // namespace tolvane::dfproto
