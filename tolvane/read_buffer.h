// ReadBuffer: storage for reply bodies that the reply loop keeps from one body
// to the next, so that a stream of replies allocates only when a body is
// larger than every one before it. Nothing in it is zero-filled: only the
// bytes that a read delivered are ever looked at. Growing copies just the
// bytes already read, and reports running out of memory instead of throwing.
#ifndef TOLVANE_TOLVANE_READ_BUFFER_H_
#define TOLVANE_TOLVANE_READ_BUFFER_H_

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace tolvane {

class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  size_t capacity() const { return capacity_; }

  // The first `n` bytes, which the caller has filled.
  std::string_view view(size_t n) const { return std::string_view(data_.get(), n); }

  // Makes the capacity at least `n`, keeping the first `keep` bytes. Returns
  // false, and changes nothing, when the memory cannot be had.
  bool Grow(size_t n, size_t keep) {
    if (n <= capacity_) return true;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[n]);
    if (bigger == nullptr) return false;
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = n;
    return true;
  }

  // Gives the storage back when it holds more than `limit` bytes, so that one
  // large body does not pin its memory for the rest of the call.
  void Trim(size_t limit) {
    if (capacity_ <= limit) return;
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

}  // namespace tolvane

#endif  // TOLVANE_TOLVANE_READ_BUFFER_H_
