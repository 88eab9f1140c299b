// BufferedReader: reads a ByteStream through a buffer of its own and hands
// out exactly the counts asked for, as views into that buffer. What one
// stream read brings beyond the count stays for the next calls, so a run of
// small records costs one stream read, and a record that the buffer already
// holds whole is handed out in place, with no call on the stream and no copy.
// The buffer is a mapping of its own, which doubles each time it is found
// full: up to 1 MiB for any run of records, past that only for a record
// larger than it holds, and then never to more than twice what of that record
// has arrived, so an announced size costs only what the peer really sends.
// Growing moves pages rather than bytes (mremap), so it never holds an old and
// a new copy at once; past 1 MiB the mapping is offered to the kernel for
// huge pages. A large record is read no further than its end, and the large
// buffer it needed is given back once it has been read. Running out of memory
// for the buffer is an error like any other; only making that error's text
// may throw std::bad_alloc, which the connection catches. The mapping's calls
// go through base::system_calls. One caller at a time.
#ifndef TOLVANE_BASE_BUFFERED_READER_H_
#define TOLVANE_BASE_BUFFERED_READER_H_

#include <cstddef>
#include <string_view>

#include "tolvane/byte_stream.h"
#include "tolvane/error.h"

namespace tolvane::base {

class BufferedReader {
 public:
  // Reads `stream`, which must outlive the reader.
  explicit BufferedReader(ByteStream* stream) : stream_(stream) {}
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Exactly `n` bytes, as *got: a view valid until the next call on the
  // reader. Asks the stream only for what the buffer lacks. On failure *got
  // views the bytes that did arrive (they are used up all the same) and the
  // error is:
  //   EndOfStream() itself   the stream ended cleanly before the first byte;
  //   "read K bytes, expected N"   it ended cleanly after K of them;
  //   the stream's own error, unchanged;
  //   "out of memory for M bytes"   the buffer could not grow to M bytes
  //       (out_of_memory() then says so).
  // An error that the stream reports beside bytes is kept for the next read
  // of the stream, so the bytes still count and the error still reaches
  // whoever reads on. Read(0) is empty and succeeds without touching the
  // stream.
  Error Read(size_t n, std::string_view* got) {
    if (end_ - begin_ >= n) [[likely]] {
      *got = std::string_view(data_ + begin_, n);
      begin_ += n;
      return {};
    }
    return ReadOn(n, got);
  }

  // One more read of the stream, whatever it brings added to Buffered().
  // Returns no error when bytes came (an error beside them is kept, as for
  // Read), else the stream's error or EndOfStream().
  Error Fill();

  // The bytes held and not yet read; valid until the next call.
  std::string_view Buffered() const { return std::string_view(data_ + begin_, end_ - begin_); }

  // Uses up the first `n` bytes of Buffered(); `n` may not exceed its size.
  void Consume(size_t n) { begin_ += n; }

  // Whether the last failed Read was for lack of memory.
  bool out_of_memory() const { return out_of_memory_; }

  // The bytes the buffer has reserved, held or free (its mapping): what the
  // reader costs, whether or not the pages were touched.
  size_t capacity() const { return capacity_; }

 private:
  Error ReadOn(size_t n, std::string_view* got);
  // One stream read into the free space at the buffer's end, at most `len`
  // bytes: the one place where an error beside bytes is held back.
  IoResult ReadStream(size_t len);
  // Moves what is held to the front of the buffer.
  void Compact();
  // Makes the capacity `size` (to the page), what is held moved to the
  // front; false, with nothing lost, when the memory cannot be had.
  bool Resize(size_t size);
  // Called with no free space left: makes room for a record of `n` bytes
  // from begin_ on, as far as what has arrived allows; "out of memory for M
  // bytes" (and out_of_memory()) when the memory cannot be had.
  Error Enlarge(size_t n);

  ByteStream* stream_;
  char* data_ = nullptr;
  size_t capacity_ = 0;
  // Bytes [begin_, end_) of data_ arrived but are not yet read.
  size_t begin_ = 0;
  size_t end_ = 0;
  Error pending_;  // reported by the stream beside bytes; the next read's
  bool out_of_memory_ = false;
};

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_BUFFERED_READER_H_
