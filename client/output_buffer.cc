#include "tolvane/output_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "base/out_of_memory.h"
#include "base/write_all.h"

namespace tolvane {
namespace {

// Small pieces are packed into chunks of this capacity, each filled to the
// last byte before the next is started; a piece at least this large becomes a
// chunk of its own.
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kFirstChunkSize = 4000;  // with malloc's header, within one page

// Past the first 2 MiB, chunks are 4 MiB and their 2 MiB-aligned middle is
// offered to the kernel for transparent huge pages: a large held output then
// costs one page fault per 2 MiB instead of one per 4 KiB, which is most of
// what holding costs. Where huge pages are off the advice changes nothing, and
// the part of a chunk not yet written is address space, not memory.
constexpr size_t kHugeFrom = 2 << 20;
constexpr size_t kHugeChunk = 4 << 20;
constexpr size_t kHugePage = 2 << 20;

void AdviseHugePages(char* p, size_t n) {
#ifdef MADV_HUGEPAGE
  const auto begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

Error OutputBuffer::AppendMore(std::string_view bytes) {
  if (bytes.empty()) return {};
  const size_t room =
      chunks_.empty() ? 0
                      : std::min(chunks_.back().capacity() - chunks_.back().size(), bytes.size());
  const std::string_view rest = bytes.substr(room);
  // Whatever may fail comes first, so that a failure leaves the buffer as it was.
  std::string chunk;
  if (!rest.empty()) {
    if (chunks_.size() == chunks_.capacity()) {
      const size_t slots = std::max<size_t>(4, 2 * chunks_.size());
      try {
        chunks_.reserve(slots);
      } catch (const std::bad_alloc&) {
        return base::OutOfMemoryFor(slots * sizeof(std::string));
      }
    }
    // The first chunk is small: most commands print little, and a short-lived
    // process pays for every page it touches.
    size_t capacity = rest.size() >= kChunkSize ? rest.size()
                      : chunks_.empty()         ? kFirstChunkSize
                                                : kChunkSize;
    if (size_ >= kHugeFrom && capacity < kHugeChunk) capacity = kHugeChunk;
    try {
      chunk.reserve(capacity);
    } catch (const std::bad_alloc&) {
      return base::OutOfMemoryFor(capacity);
    }
    if (capacity >= kHugeChunk) AdviseHugePages(chunk.data(), chunk.capacity());
    chunk.append(rest);
  }
  if (room > 0) chunks_.back().append(bytes.data(), room);
  if (!chunk.empty()) chunks_.push_back(std::move(chunk));  // the room is reserved
  size_ += bytes.size();
  return {};
}

std::string OutputBuffer::ToString() const {
  std::string all;
  all.reserve(size_);
  for (const std::string& c : chunks_) all.append(c);
  return all;
}

Error OutputBuffer::WriteTo(int fd, std::string_view name, int* errno_out) const {
  base::OutputFd out(fd);
  return base::WriteChunks(out, name, chunks_, {}, errno_out);
}

}  // namespace tolvane
