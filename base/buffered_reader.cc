#include "base/buffered_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/out_of_memory.h"

namespace tolvane::base {
namespace {

// The buffer starts small, as a short exchange needs no more and a
// short-lived process pays for every page it touches, and doubles, from at
// least kSecondSize, each time it is found full, up to kSize: then one stream
// read serves a long run of records from memory, and a record seldom lies
// across the buffer's end, where it must be moved to the front.
constexpr size_t kFirstSize = 16 * 1024;
constexpr size_t kSecondSize = 128 * 1024;
constexpr size_t kSize = 1 << 20;
// Larger buffers are mapped, so that growing one moves pages instead of
// copying bytes; at most this much is kept once a large record has been read.
constexpr size_t kMapFrom = 1 << 20;
constexpr size_t kKeptSize = 4 << 20;

size_t PageRound(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The capacity that a full buffer of `capacity` takes next, for a record of
// `n` bytes of which `held` have arrived: the read-ahead's next size when the
// record fits it; else the record's size, but never more than twice what has
// arrived, so that an announced size costs only what the peer really sends.
size_t RoomFor(size_t n, size_t held, size_t capacity) {
  const size_t ahead = std::min(kSize, std::max(kSecondSize, 2 * capacity));
  if (n <= ahead) return std::max(ahead, capacity);
  return std::max(std::min(n, std::max(ahead, 2 * held)), capacity);
}

}  // namespace

BufferedReader::~BufferedReader() { Free(); }

void BufferedReader::Free() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    ::operator delete(data_);
  }
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
  mapped_ = false;
}

void BufferedReader::Compact() {
  if (begin_ == 0) return;
  std::memmove(data_, data_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

bool BufferedReader::Grow(size_t size) {
  Compact();
  if (size <= capacity_) return true;
  if (size <= kMapFrom && !mapped_) {
    // Small enough that copying what is held costs little.
    auto* p = static_cast<char*>(::operator new(size, std::nothrow));
    if (p == nullptr) return false;
    if (end_ > 0) std::memcpy(p, data_, end_);
    ::operator delete(data_);
    data_ = p;
    capacity_ = size;
    return true;
  }
  size = PageRound(size);
  void* p;
#ifdef __linux__
  if (mapped_) {
    p = ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = size;
    return true;
  }
#endif
  p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (end_ > 0) std::memcpy(p, data_, end_);
  const size_t held = end_;
  Free();
  data_ = static_cast<char*>(p);
  capacity_ = size;
  end_ = held;
  mapped_ = true;
  return true;
}

void BufferedReader::Shrink() {
  const size_t held = end_ - begin_;
  if (capacity_ <= kKeptSize || held > kSize) return;
  // From operator new, as every unmapped buffer is: Free gives it back there.
  void* p = ::operator new(kSize, std::nothrow);
  if (p == nullptr) return;  // keep the large one
  if (held > 0) std::memcpy(p, data_ + begin_, held);
  Free();
  data_ = static_cast<char*>(p);
  capacity_ = kSize;
  end_ = held;
}

Error BufferedReader::Enlarge(size_t n) {
  // The buffer doubles (a full one means that the peer sends more than it
  // holds), or grows with a large record's bytes, or, at its full size, just
  // moves what it holds to the front.
  size_t size = RoomFor(n, end_ - begin_, capacity_);
  if (capacity_ == 0 && n <= kFirstSize) size = kFirstSize;
  if (Grow(size)) return {};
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
  Compact();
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
  Shrink();
  // A record that fits the buffer but not where it starts: move it to the
  // front, so that one stream read may bring all of the rest.
  if (begin_ + n > capacity_ && n <= capacity_ && capacity_ >= kSize) Compact();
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
