// ReadAhead: the bytes that a buffering stream has received but not yet
// handed out, offered for reading in place. A caller that finds all it needs
// there takes it with Consume, with no call on the stream; a view from
// Buffered stays valid until the next call on the stream. Either way the
// caller sees the stream's bytes, in order, each once. One caller at a time.
#ifndef TOLVANE_BASE_READ_AHEAD_H_
#define TOLVANE_BASE_READ_AHEAD_H_

#include <cstddef>
#include <memory>
#include <string_view>

namespace base {

class ReadAhead {
 public:
  std::string_view Buffered() const {
    return std::string_view(ahead_.get() + ahead_begin_, ahead_end_ - ahead_begin_);
  }

  // Takes the first `n` bytes of Buffered(); `n` may not exceed its size.
  void Consume(size_t n) { ahead_begin_ += n; }

 protected:
  ReadAhead() = default;
  ~ReadAhead() = default;

  // Bytes [ahead_begin_, ahead_end_) of ahead_ arrived but are not yet read.
  std::unique_ptr<char[]> ahead_;
  size_t ahead_begin_ = 0;
  size_t ahead_end_ = 0;
};

}  // namespace base

#endif  // TOLVANE_BASE_READ_AHEAD_H_
