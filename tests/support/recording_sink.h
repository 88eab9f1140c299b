// RecordingSink: a TextSink for tests that keeps every fragment handed to it
// and every Flush, and can stop the call with an error of its own at a chosen
// fragment or at the first Flush. Shared by the decoder's tests and fuzzer and
// the connection's. Header-only.
//
//   testing_support::RecordingSink sink;
//   sink.stop_at = 1;                       // fails the second fragment
//   EXPECT_EQ(conn.RunCommand("cmd", {}, sink), sink.stop);
//   EXPECT_EQ(sink.text(), "ab");
#ifndef TOLVANE_TESTS_SUPPORT_RECORDING_SINK_H_
#define TOLVANE_TESTS_SUPPORT_RECORDING_SINK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace testing_support {

using MaybeColor = std::optional<tolvane::Color>;

class RecordingSink final : public tolvane::TextSink {
 public:
  // Stops at no call.
  RecordingSink() = default;
  // Returns `stop` from the Text call numbered stop_at (from 0).
  RecordingSink(size_t stop_at_call, tolvane::Error err)
      : stop_at(stop_at_call), stop(std::move(err)) {}

  tolvane::Error Text(std::string_view text, MaybeColor color) override {
    got.emplace_back(std::string(text), color);
    views.push_back(text);
    return got.size() == stop_at + 1 ? stop : tolvane::Error();
  }
  tolvane::Error Flush() override {
    ++flushes;
    return stop_on_flush ? stop : tolvane::Error();
  }

  // All the text, in order.
  std::string text() const {
    std::string all;
    for (const auto& [t, color] : got) all += t;
    return all;
  }
  // Every fragment's colour, in order.
  std::vector<MaybeColor> colors() const {
    std::vector<MaybeColor> all;
    for (const auto& [t, color] : got) all.push_back(color);
    return all;
  }

  // What came: each Text call's text (a copy) and colour, in order.
  std::vector<std::pair<std::string, MaybeColor>> got;
  // The same texts as the views handed out. They point into the caller's
  // bytes, so read them only while those live: a body the test itself hands
  // to the decoder, never a connection's reader.
  std::vector<std::string_view> views;
  size_t flushes = 0;

  // How it stops: Text returns `stop` at call number stop_at, and Flush
  // returns it when stop_on_flush is set.
  size_t stop_at = SIZE_MAX;
  bool stop_on_flush = false;
  tolvane::Error stop = tolvane::Error::New("sink stopped");
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_RECORDING_SINK_H_
