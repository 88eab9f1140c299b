// Microbenchmark of the client's reply loop without the kernel: RunCommand
// over a stream that serves a prebuilt reply stream from memory, so what is
// measured is the connection's reads, the decoding and the output buffer.
// The small replies make only 64 KiB of output per iteration, whose memory
// malloc hands back the next time, so that they measure the loop alone; the
// large ones also pay for fresh memory, as a real run does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "tolvane/byte_stream.h"
#include "tolvane/conn.h"
#include "tools/standin/stream.h"

namespace {

// Serves `bytes` in deliveries of at most `piece` bytes; takes every write.
class MemoryStream : public tolvane::ByteStream {
 public:
  MemoryStream(const std::string& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  tolvane::IoResult Read(char* buf, size_t len) override {
    if (at_ == bytes_.size() || len == 0) return {0, tolvane::EndOfStream()};
    const size_t n = std::min({len, piece_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  tolvane::IoResult Write(const char*, size_t len) override { return {len, {}}; }
  tolvane::Error Close() override { return {}; }

 private:
  const std::string& bytes_;
  size_t piece_;
  size_t at_ = 0;
};

// Arguments: output bytes, bytes per text reply, and the most bytes that one
// read of the stream delivers (a socket on loopback brings up to about 128 KiB).
void BM_RunCommandReplyLoop(benchmark::State& state) {
  const auto total = static_cast<uint64_t>(state.range(0));
  const auto chunk = static_cast<uint64_t>(state.range(1));
  const std::string replies = standin::BuildStream(total, chunk);
  for (auto _ : state) {
    auto stream = std::make_shared<MemoryStream>(replies, static_cast<size_t>(state.range(2)));
    tolvane::Conn conn(stream, false);
    tolvane::RunResult r = conn.RunCommand("stream", {});
    if (r.err || r.output.size() != total) state.SkipWithError("wrong output");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RunCommandReplyLoop)
    ->ArgNames({"bytes", "chunk", "delivery"})
    ->Args({4 << 20, 64 * 1024, 256 << 10})
    ->Args({64 << 10, 64, 256 << 10})
    ->Args({4 << 20, 64 * 1024, 128 << 10})
    ->Args({64 << 10, 64, 128 << 10})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
