// The byte-stream interface that a connection runs over: one read, one write, close.
// TcpStream is the real one; tests script their own to deliver bytes in chosen
// pieces and inject errors.
#ifndef TOLVANE_BASE_BYTE_STREAM_H_
#define TOLVANE_BASE_BYTE_STREAM_H_

#include <cstddef>

#include "base/error.h"

namespace base {

struct IoResult {
  size_t count = 0;
  Error err;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // One read request of at most `len` bytes into `buf`. Delivers at least one
  // byte, or an error: a clean end of stream (and a read into an empty buffer)
  // reports EndOfStream() itself. Bytes may come beside an error.
  virtual IoResult Read(char* buf, size_t len) = 0;

  // One write request of at most `len` bytes; the count may fall short.
  virtual IoResult Write(const char* buf, size_t len) = 0;

  // Releases the stream. Called once; nothing is called after it.
  virtual Error Close() = 0;
};

}  // namespace base

#endif  // TOLVANE_BASE_BYTE_STREAM_H_
