// The byte-stream interface that a connection runs over: one read, one write
// (and a write that the next one continues), close, and an interruption.
// The TCP stream that Dial opens is the real one; tests script their own to
// deliver bytes in chosen pieces and inject errors, and another program may
// wrap its own transport (tolvane::Conn takes any). Each call blocks until it
// is done, or until a deadline that SetDeadline set; one caller at a time,
// but for Interrupt, which another thread or a signal handler may call to end
// a blocked call. A stream keeps no pointer to a caller's buffer after the
// call returns. A stream reports failures as errors and should not throw;
// what it throws is caught by the connection and taken as a failure of the
// call ("NAME: stream threw: WHAT", or "NAME: out of memory" for
// std::bad_alloc), which leaves the connection out of step.
#ifndef TOLVANE_BYTE_STREAM_H_
#define TOLVANE_BYTE_STREAM_H_

#include <chrono>
#include <cstddef>

#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

struct TOLVANE_EXPORT IoResult {
  size_t count = 0;
  Error err;
};

class TOLVANE_EXPORT ByteStream {
 public:
  virtual ~ByteStream() = default;

  // One read request of at most `len` bytes into `buf`. Delivers at least one
  // byte, or an error: a clean end of stream (and a read into an empty buffer)
  // reports EndOfStream() itself, the very value, since callers compare it by
  // identity. Bytes may come beside an error; `count` says how many.
  virtual IoResult Read(char* buf, size_t len) = 0;

  // One write request of at most `len` bytes. Returns the count written and
  // no error; the count may fall short, and the caller then writes the rest.
  // A failure is an error of the stream's own.
  virtual IoResult Write(const char* buf, size_t len) = 0;

  // Releases the stream and returns the stream's error, if releasing failed.
  // Called once; nothing is called after it. A stream destroyed without Close
  // still releases what it holds.
  virtual Error Close() = 0;

  // A write whose message goes on in the very next write: the stream may hold
  // these bytes back so that they leave together with the next write's (a
  // request's header written this way, then its body with Write, goes out as
  // one TCP segment). Otherwise the same as Write: the count it returns was
  // taken, and the caller writes the rest. This default is Write.
  virtual IoResult WritePart(const char* buf, size_t len) { return Write(buf, len); }

  // A write that does not wait for room: takes what fits now, which may be
  // less than `len`, and returns its count; when nothing fits, an error of the
  // stream's own, at once. For a few last bytes after a failure, such as a
  // message that says goodbye, that must not wait another time-out. This
  // default is Write: right for a stream whose writes never wait; a stream
  // whose writes may wait overrides it.
  virtual IoResult WriteNow(const char* buf, size_t len) { return Write(buf, len); }

  // The longest that the calls from now on may take in all: every wait ends
  // by `deadline` with the stream's time-out error (IsTimeout), and once it
  // has passed a Read or Write fails with that error. time_point::max() is no
  // deadline, the state of a new stream. Called between calls, by their
  // caller. This default ignores it: right for a stream that cannot bound its
  // waits, or whose calls never wait.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) noexcept {
    (void)deadline;
  }

  // Makes a Read or Write of this stream that blocks in another thread, or in
  // the thread that a signal handler calling this interrupted, return soon,
  // and every later Read or Write too: a read then reports end of stream or an
  // error, a write an error. It may be called, more than once, from any thread
  // or signal handler at any time before Close, never at the same time as
  // Close (the caller sees to that). An implementation must be
  // async-signal-safe and leave errno as it found it. This default does
  // nothing: right for a stream whose calls never wait, such as one over
  // memory; a stream that waits overrides it.
  virtual void Interrupt() noexcept {}
};

}  // namespace tolvane

#endif  // TOLVANE_BYTE_STREAM_H_
