// OutputBuffer: the text that a remote command wrote, held in chunks so that
// gathering a large output never copies it whole, and written out with writev.
#ifndef TOLVANE_TOLVANE_OUTPUT_BUFFER_H_
#define TOLVANE_TOLVANE_OUTPUT_BUFFER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(OutputBuffer&&) noexcept = default;
  OutputBuffer& operator=(OutputBuffer&&) noexcept = default;
  OutputBuffer(const OutputBuffer&) = default;
  OutputBuffer& operator=(const OutputBuffer&) = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Appends a copy of `bytes`.
  void Append(std::string_view bytes);
  // Appends `bytes`, taking the string over instead of copying when it is large.
  void Append(std::string&& bytes);
  void Append(const char* text) { Append(std::string_view(text)); }

  // The chunks in order; their concatenation is the whole text. No chunk is empty.
  const std::vector<std::string>& chunks() const { return chunks_; }

  // One contiguous copy of the whole text.
  std::string ToString() const;

  // Writes everything to `fd` with writev, continuing partial writes, retrying
  // interrupted ones and waiting with poll on a non-blocking descriptor.
  // Nothing is written for an empty buffer. On failure returns the error
  // "write NAME: REASON" and, when `errno_out` is given, the errno behind it.
  base::Error WriteTo(int fd, std::string_view name, int* errno_out = nullptr) const;

 private:
  std::vector<std::string> chunks_;
  size_t size_ = 0;
};

}  // namespace tolvane

#endif  // TOLVANE_TOLVANE_OUTPUT_BUFFER_H_
