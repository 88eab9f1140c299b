// Microbenchmarks of the codec: encoding a request, and decoding text
// notifications of one large fragment, of many small fragments, and of one
// small fragment as the replies of a chatty command arrive, both into a
// message (Unmarshal) and as the reply loop does (ForEachText).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tolvane/text_sink.h"

namespace {

std::string Text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

std::string Notification(size_t fragments, size_t text_size) {
  tolvane::dfproto::CoreTextNotification m;
  for (size_t i = 0; i < fragments; ++i) {
    tolvane::dfproto::CoreTextFragment& f = m.Fragments.emplace_back();
    f.Text = Text(text_size);
    if (i % 2) f.Color = tolvane::COLOR_RED;
  }
  return tolvane::dfproto::MarshalPartial(m);
}

void BM_MarshalRequest(benchmark::State& state) {
  tolvane::dfproto::CoreRunCommandRequest request;
  request.Command = "lua";
  for (int64_t i = 0; i < state.range(0); ++i)
    request.Arguments.push_back("print(" + std::to_string(i) + ")");
  for (auto _ : state) {
    auto [body, err] = tolvane::dfproto::Marshal(request);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_MarshalRequest)->Arg(1)->Arg(64);

// One notification decoded into a fresh message each time.
void BM_UnmarshalNotification(benchmark::State& state) {
  const std::string body =
      Notification(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    tolvane::dfproto::CoreTextNotification m;
    tolvane::Error err = tolvane::dfproto::Unmarshal(body, &m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UnmarshalNotification)
    ->ArgNames({"fragments", "text"})
    ->Args({1, 64 * 1024})  // one large fragment
    ->Args({1, 1 << 20})
    ->Args({1024, 64})  // many small ones
    ->Args({1, 64});

// The reply loop's way: the texts handed out as views into the body, no
// message built.
class CountBytes final : public tolvane::TextSink {
 public:
  tolvane::Error Text(std::string_view text, std::optional<tolvane::Color>) override {
    total += text.size();
    return {};
  }
  size_t total = 0;
};

void BM_ForEachText(benchmark::State& state) {
  const std::string body =
      Notification(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(1)));
  CountBytes count;
  bool stopped;
  for (auto _ : state) {
    tolvane::Error err = tolvane::dfproto::ForEachText(body, count, &stopped);
    benchmark::DoNotOptimize(err);
  }
  benchmark::DoNotOptimize(count.total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ForEachText)
    ->ArgNames({"fragments", "text"})
    ->Args({1, 64 * 1024})
    ->Args({1024, 64})
    ->Args({1, 64});

}  // namespace
