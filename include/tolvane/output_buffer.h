// OutputBuffer: the text that a remote command wrote, held in chunks so that
// gathering a large output never copies it whole, and written out with writev.
// A plain value owned by whoever holds it (RunCommand hands it to its caller);
// copying copies the text. Like a std::string, it is not locked: one writer
// at a time, and no reads while it is changed. The bytes are kept as received,
// never checked for a character set.
#ifndef TOLVANE_OUTPUT_BUFFER_H_
#define TOLVANE_OUTPUT_BUFFER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

class TOLVANE_EXPORT OutputBuffer {
 public:
  OutputBuffer() = default;
  // A moved-from buffer is empty.
  OutputBuffer(OutputBuffer&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  OutputBuffer& operator=(OutputBuffer&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  OutputBuffer(const OutputBuffer&) = default;
  OutputBuffer& operator=(const OutputBuffer&) = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends a copy of `bytes`. Returns no error, or "out of memory for N
  // bytes" when the storage could not be had (N: the size of the allocation
  // that failed; IsOutOfMemory); then the buffer is as it was before. Making
  // that error's text may throw std::bad_alloc.
  Error Append(std::string_view bytes) {
    // Most pieces are small and fit the chunk being filled.
    if (!chunks_.empty() && bytes.size() <= chunks_.back().capacity() - chunks_.back().size()) {
      chunks_.back().append(bytes);
      size_ += bytes.size();
      return {};
    }
    return AppendMore(bytes);
  }
  Error Append(const char* text) { return Append(std::string_view(text)); }

  // The chunks in order; their concatenation is the whole text. No chunk is
  // empty. The reference is the buffer's own, valid while the buffer lives
  // unchanged.
  const std::vector<std::string>& chunks() const { return chunks_; }

  // One contiguous copy of the whole text, the caller's.
  std::string ToString() const;

  // Writes everything to `fd` with writev, in order; `fd` stays the caller's
  // and open. This is the contract of every write of text in tolvane:
  // a partial write is continued, an interrupted one (EINTR) retried, and on
  // a full non-blocking descriptor (EAGAIN) the write waits with poll, without
  // a time-out, until it takes more. Nothing is written for an empty buffer.
  // Returns no error once every byte is written; otherwise what went out
  // before the failure stays written, and the error is
  //   "write NAME: REASON"   the system refused, as in "write stdout: no space
  //                          left on device": Error::Kind::kSystem, code()
  //                          the errno behind it (ENOSPC), which *errno_out,
  //                          when given, is set to as well;
  //   "write NAME: wrote K bytes, expected N"   a write took nothing without
  //                          a reason (asking again would only spin), after
  //                          K of the N bytes offered in that step.
  // A pipe without a reader raises SIGPIPE as any write does: block or ignore
  // that signal first to see the failure as EPIPE instead.
  Error WriteTo(int fd, std::string_view name, int* errno_out = nullptr) const;

 private:
  // Append for a piece that needs a chunk of its own or another chunk.
  Error AppendMore(std::string_view bytes);

  std::vector<std::string> chunks_;
  size_t size_ = 0;
};

}  // namespace tolvane

#endif  // TOLVANE_OUTPUT_BUFFER_H_
