// BoundedOutput: the tool's TextSink. It holds a command's text up to a bound
// and writes it out to a descriptor, so that a short output is written once,
// whole, after the verdict, and a long one streams through a small batch
// instead of growing without end.
//
//   tolvane::base::OutputFd stdout_fd(STDOUT_FILENO);
//   tolvane::BoundedOutput out(16 << 20, stdout_fd, "stdout");
//   Error err = conn.RunCommand(cmd, args, out);
//   Error write_err = out.Finish();      // also after a failed command
//
// The bound is in bytes of text. While the text held, together with the next
// fragment, stays within it, everything is held and nothing written before
// Finish. The first fragment that would take it past the bound has everything
// held written, then the fragment itself, and nothing is held again. From
// then on, batched (the default), text goes out whenever a batch of kBatch
// bytes is pending, on Flush (which RunCommand calls before it waits on the
// server, so that a slow command's text appears as it comes), and at Finish;
// a fragment that fills the batch, or one of at least kDirect bytes, is
// written from where it lies, beside what is pending, without a copy. With
// kEachFragment, every fragment past the bound is written as it comes, so
// that the text keeps its place among whatever else the process writes as
// the replies arrive (the debug lines). The output is exactly the text, in
// order; colors are dropped.
//
// Memory: the text held, up to the bound, then a batch of kBatch bytes (none
// with kEachFragment).
//
// `out` stays the caller's and must outlive this. One caller at a time; not
// copyable. Errors are values:
//   - a failed write: OutputBuffer::WriteTo's errors (tolvane/output_buffer.h),
//     from Text, Flush or Finish; the first one is kept, write_errno() tells
//     its errno (EPIPE for a closed pipe), and nothing more is written: every
//     later call returns that same error;
//   - no memory for the text held: Text returns OutputBuffer::Append's error
//     under the name of the call ("RunCommand: out of memory for N bytes")
//     and takes no more text (every later Text or Flush returns that same
//     error); Finish still writes out what is held.
// Writes raise SIGPIPE as OutputBuffer::WriteTo says: the tool holds that
// signal off for good (base::HoldWriteSignals) to see EPIPE instead.
#ifndef TOLVANE_CMD_TOLVANE_BOUNDED_OUTPUT_H_
#define TOLVANE_CMD_TOLVANE_BOUNDED_OUTPUT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/write_all.h"
#include "tolvane/error.h"
#include "tolvane/output_buffer.h"
#include "tolvane/text_sink.h"

namespace tolvane {

class BoundedOutput final : public TextSink {
 public:
  // Past the bound, text is written once this many bytes are pending.
  static constexpr size_t kBatch = 1 << 20;
  // Past the bound, a text of at least this many bytes is written at once,
  // from where it lies, instead of being copied into the batch.
  static constexpr size_t kDirect = 64 << 10;

  // How text goes out past the bound.
  enum Pace { kBatched, kEachFragment };

  // `bound`: the bytes of text held at most before writing starts. `out`:
  // where the text goes; `name` names it in error texts ("stdout").
  BoundedOutput(size_t bound, base::OutputFd& out, std::string name, Pace pace = kBatched);
  BoundedOutput(const BoundedOutput&) = delete;
  BoundedOutput& operator=(const BoundedOutput&) = delete;

  Error Text(std::string_view text, std::optional<Color> color) override;
  // Writes what is pending, once past the bound; below it, nothing.
  Error Flush() override;

  // The last step, once RunCommand has returned (whatever it returned):
  // writes what is held or pending. Returns no error when everything taken
  // has been written, else the write's error (the earlier one, when a write
  // had failed before; then nothing is written).
  Error Finish();

  // Whether the bound has been crossed, so that text has been written out.
  bool streaming() const { return streaming_; }
  // The errno of the write that failed; 0 while none has, or when it failed
  // without one (a write that took nothing).
  int write_errno() const { return write_errno_; }

 private:
  // Writes the pending batch and then `more`, in one step.
  Error WritePending(std::string_view more);
  Error Wrote(Error err);

  const size_t bound_;
  base::OutputFd& out_;
  const std::string name_;
  const Pace pace_;

  OutputBuffer held_;  // below the bound: all of the text so far
  bool streaming_ = false;
  std::unique_ptr<char[]> pending_;  // past the bound: the batch, kBatch bytes
  // 0 with kEachFragment, or when no batch could be had: each text goes out at once.
  size_t pending_capacity_ = 0;
  size_t pending_size_ = 0;

  // The first failed write, after which nothing is written, or the want of
  // memory for text to hold, after which no text is taken.
  Error stopped_;
  bool write_failed_ = false;
  int write_errno_ = 0;
};

}  // namespace tolvane

#endif  // TOLVANE_CMD_TOLVANE_BOUNDED_OUTPUT_H_
