#include "base/buffered_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/out_of_memory.h"
#include "base/system_calls.h"

namespace tolvane::base {
namespace {

// The buffer starts small, as a short exchange needs no more and a
// short-lived process pays for every page it touches. Found full, it doubles:
// up to kSize for anything, as a full buffer means that the peer sends more
// than it holds; past kSize only for a record that needs it. One stream read
// then serves a long run of records from memory, and a record seldom lies
// across the buffer's end, where it must be moved to the front.
constexpr size_t kFirstSize = 16 * 1024;
constexpr size_t kSize = 1 << 20;
// At most this much is kept once a large record has been read.
constexpr size_t kKeptSize = 4 << 20;

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The capacity that a full buffer of `capacity` takes next, for a record of
// `n` bytes of which `held` have arrived: twice its size, but past kSize no
// more than the record needs nor twice what of it has arrived, so that an
// announced size costs only what the peer really sends.
size_t RoomFor(size_t n, size_t held, size_t capacity) {
  const size_t doubled = std::max(kFirstSize, 2 * capacity);
  if (doubled <= kSize) return doubled;
  return std::max(capacity, std::min({doubled, n, 2 * held}));
}

}  // namespace

BufferedReader::~BufferedReader() {
  if (data_ != nullptr) system_calls.munmap(data_, capacity_);
}

void BufferedReader::Compact() {
  if (begin_ == 0) return;
  std::memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

bool BufferedReader::Resize(size_t size) {
  Compact();
  size = PageRound(size);
  void* p = data_ == nullptr ? system_calls.mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                             : system_calls.mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = size;
  // Advised as a whole: advice over a part would split the mapping, and
  // mremap cannot grow a range that spans two. The kernel backs only the
  // 2 MiB-aligned part with huge pages, where it offers them at all.
  if (size > kSize) (void)system_calls.madvise(data_, size, MADV_HUGEPAGE);
  return true;
}

Error BufferedReader::Enlarge(size_t n) {
  const size_t size = RoomFor(n, end_ - begin_, capacity_);
  if (size == capacity_) {
    Compact();
    return {};
  }
  if (Resize(size)) return {};
  out_of_memory_ = true;
  return OutOfMemoryFor(size);
}

IoResult BufferedReader::ReadStream(size_t len) {
  if (pending_) return {0, std::exchange(pending_, {})};
  IoResult r = stream_->Read(data_ + end_, len);
  r.count = std::min(r.count, len);
  if (r.count > 0) {
    if (r.err) pending_ = std::exchange(r.err, {});
  } else if (!r.err) {
    r.err = EndOfStream();  // no bytes and no reason: the stream has ended
  }
  return r;
}

Error BufferedReader::Fill() {
  out_of_memory_ = false;
  if (end_ == capacity_) {
    // Room for one more byte, as for a record one byte longer than what is held.
    if (Error err = Enlarge(end_ - begin_ + 1)) return err;
  }
  const IoResult r = ReadStream(capacity_ - end_);
  end_ += r.count;
  return r.count > 0 ? Error() : r.err;
}

Error BufferedReader::ReadOn(size_t n, std::string_view* got) {
  out_of_memory_ = false;
  // A large buffer is given back once the large record that needed it has
  // been read (it was read no further than its end).
  if (capacity_ > kKeptSize && end_ - begin_ <= kSize) (void)Resize(kSize);
  Error err;
  for (;;) {
    const size_t held = end_ - begin_;
    if (held >= n) break;
    if (end_ == capacity_) {
      if ((err = Enlarge(n))) break;
    }
    // A large record is read no further than its end, so that the buffer
    // it needed holds nothing else once it has been read, and can go.
    size_t len = capacity_ - end_;
    if (n > kSize) len = std::min(len, n - held);
    const IoResult r = ReadStream(len);
    end_ += r.count;
    if (end_ - begin_ >= n) break;  // complete; an error beside the last bytes waits
    if (!r.err) continue;
    if (r.err != EndOfStream()) {
      err = r.err;
    } else if (end_ == begin_) {
      err = EndOfStream();
    } else {
      err = Error::New("read " + std::to_string(end_ - begin_) + " bytes, expected " +
                       std::to_string(n));
    }
    break;
  }
  if (err) {
    *got = std::string_view(data_ + begin_, end_ - begin_);
    begin_ = end_;
    return err;
  }
  *got = std::string_view(data_ + begin_, n);
  begin_ += n;
  return {};
}

}  // namespace tolvane::base
