// A TextSink for tests of ForEachText: records every fragment handed to it,
// as the views it was given, and can stop the walk with its own error.
// Shared with the decoder's fuzzer.
#ifndef TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_
#define TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "dfproto/core_protocol.h"
#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace testing_support {

using Color = std::optional<tolvane::dfproto::CoreTextFragment_Color>;

class RecordingSink final : public tolvane::TextSink {
 public:
  // Stops at no call.
  RecordingSink() = default;
  // Returns `stop` from the call numbered stop_at (from 0), and no error
  // from every other.
  RecordingSink(size_t stop_at, tolvane::Error stop) : stop_at_(stop_at), stop_(std::move(stop)) {}

  tolvane::Error Text(std::string_view text, Color color) override {
    got.emplace_back(text, color);
    return got.size() == stop_at_ + 1 ? stop_ : tolvane::Error();
  }

  // Every call's text (a view into the body walked) and colour, in order.
  std::vector<std::pair<std::string_view, Color>> got;

 private:
  size_t stop_at_ = SIZE_MAX;
  tolvane::Error stop_;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_DFPROTO_RECORDING_SINK_H_
