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

#include "base/byte_stream.h"
#include "base/read_ahead.h"
#include "tolvane/conn.h"
#include "tools/standin/stream.h"

namespace {

// Serves `bytes` in deliveries of at most `piece` bytes; takes every write.
class MemoryStream : public base::ByteStream {
 public:
  MemoryStream(const std::string& bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  base::IoResult Read(char* buf, size_t len) override {
    if (at_ == bytes_.size() || len == 0) return {0, base::EndOfStream()};
    const size_t n = std::min({len, piece_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  base::IoResult Write(const char*, size_t len) override { return {len, {}}; }
  base::Error Close() override { return {}; }

 private:
  const std::string& bytes_;
  size_t piece_;
  size_t at_ = 0;
};

// The same, read through a read-ahead buffer refilled 128 KiB at a time, as
// TcpStream reads a socket: replies that it holds whole are taken in place.
class ReadAheadMemoryStream : public base::ByteStream, public base::ReadAhead {
 public:
  explicit ReadAheadMemoryStream(const std::string& bytes) : bytes_(bytes) {
    ahead_.reset(new char[kRefill]);
  }
  base::IoResult Read(char* buf, size_t len) override {
    if (len == 0) return {0, base::EndOfStream()};
    if (ahead_begin_ == ahead_end_) {
      if (at_ == bytes_.size()) return {0, base::EndOfStream()};
      ahead_begin_ = 0;
      ahead_end_ = std::min(kRefill, bytes_.size() - at_);
      std::memcpy(ahead_.get(), bytes_.data() + at_, ahead_end_);
      at_ += ahead_end_;
    }
    const size_t n = std::min(len, ahead_end_ - ahead_begin_);
    std::memcpy(buf, ahead_.get() + ahead_begin_, n);
    ahead_begin_ += n;
    return {n, {}};
  }
  base::IoResult Write(const char*, size_t len) override { return {len, {}}; }
  base::Error Close() override { return {}; }

 private:
  static constexpr size_t kRefill = 128 * 1024;
  const std::string& bytes_;
  size_t at_ = 0;
};

// Arguments: output bytes, bytes per text reply, and 1 to read through a
// read-ahead buffer.
void BM_RunCommandReplyLoop(benchmark::State& state) {
  const auto total = static_cast<uint64_t>(state.range(0));
  const auto chunk = static_cast<uint64_t>(state.range(1));
  const std::string replies = standin::BuildStream(total, chunk);
  for (auto _ : state) {
    std::shared_ptr<base::ByteStream> stream;
    if (state.range(2)) {
      stream = std::make_shared<ReadAheadMemoryStream>(replies);
    } else {
      stream = std::make_shared<MemoryStream>(replies, 256 * 1024);
    }
    tolvane::Conn conn(stream, false);
    tolvane::RunResult r = conn.RunCommand("stream", {});
    if (r.err || r.output.size() != total) state.SkipWithError("wrong output");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RunCommandReplyLoop)
    ->ArgNames({"bytes", "chunk", "read_ahead"})
    ->Args({4 << 20, 64 * 1024, 0})
    ->Args({64 << 10, 64, 0})
    ->Args({4 << 20, 64 * 1024, 1})
    ->Args({64 << 10, 64, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
