#include "tools/standin/stream.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "client/framing.h"
#include "tools/standin/wire.h"

namespace standin {
namespace {

bool parseCount(const std::string& s, uint64_t* out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  return !s.empty() && ec == std::errc() && ptr == end;
}

void appendHeader(std::string* out, tolvane::headerId id, int32_t size) {
  const auto h = tolvane::header{id, size}.marshal();
  out->append(h.data(), h.size());
}

// The stream is held in memory whole.
constexpr uint64_t kMaxStream = uint64_t{1} << 30;

}  // namespace

std::string BuildStream(uint64_t bytes, uint64_t chunk) {
  // Each reply costs at most 8 header bytes and 12 bytes of keys and lengths.
  const uint64_t replies = (bytes + chunk - 1) / chunk;
  std::string stream;
  stream.reserve(static_cast<size_t>(bytes + replies * 20 + tolvane::kHeaderSize));
  std::string body;
  for (uint64_t at = 0; at < bytes; at += chunk) {
    const auto n = static_cast<size_t>(std::min(chunk, bytes - at));
    body = EncodeTextNotification({Fragment{BigText(at, n), std::nullopt}});
    appendHeader(&stream, tolvane::idReplyText, static_cast<int32_t>(body.size()));
    stream.append(body);
  }
  appendHeader(&stream, tolvane::idReplyResult, 0);
  return stream;
}

tolvane::Error RunStream(const Args& args, ReplyWriter& out) {
  uint64_t bytes = 0;
  uint64_t chunk = 65536;
  if (args.empty() || args.size() > 2 || !parseCount(args[0], &bytes) || bytes > kMaxStream ||
      (args.size() == 2 && (!parseCount(args[1], &chunk) || chunk == 0 || chunk > kMaxChunk))) {
    if (tolvane::Error err = out.Text("usage: stream BYTES [CHUNK]\n")) return err;
    return out.Fail(kWrongUsage);
  }
  // Connections are served beside each other: the lock covers only finding or
  // building the stream, never the sending, so that a slow reader holds up no
  // one. A stream being sent stays alive while the cache moves on.
  static std::mutex mu;
  static uint64_t cached_bytes = 0, cached_chunk = 0;
  static std::shared_ptr<const std::string> cached;
  std::shared_ptr<const std::string> stream;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!cached || cached_bytes != bytes || cached_chunk != chunk) {
      cached.reset();  // the cache never holds two streams at once
      cached = std::make_shared<const std::string>(BuildStream(bytes, chunk));
      cached_bytes = bytes;
      cached_chunk = chunk;
    }
    stream = cached;
  }
  return out.Raw(*stream);
}

}  // namespace standin
