// WriteVector: the platform's write-everything loop (base::WriteEvery) over
// an array of pieces, with what went wrong named as the client reports it,
// for OutputBuffer::WriteTo and BoundedOutput alike.
#ifndef TOLVANE_CLIENT_WRITE_VECTOR_H_
#define TOLVANE_CLIENT_WRITE_VECTOR_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <functional>
#include <string_view>

#include "tolvane/error.h"
#include "tolvane/output_buffer.h"

namespace tolvane {

// The call that hands bytes to the system, with writev's contract: the number
// of bytes taken (possibly fewer than offered), or -1 with errno set. The
// default is ::writev; a test puts its own in place to see what is offered or
// to make writes fail, stall or come up short.
using WritevFn = std::function<ssize_t(int fd, const iovec* iov, int count)>;

// ::writev itself.
const WritevFn& SystemWritev();

// Writes every byte of iov[0, count) to `fd` through `writev`, in order;
// `count` is at most IOV_MAX, and the array is the caller's, changed as
// bytes go out. A write interrupted by a signal (EINTR) is retried; on
// EAGAIN the loop waits with poll, without a time-out, until the descriptor
// takes more. Returns no error once every byte is written; otherwise the
// bytes before the failure stay written and the error is
//   "write NAME: REASON"  the system refused, as in "write stdout: no space
//                         left on device"; *errno_out (when given) is set to
//                         the errno behind it;
//   "write NAME: wrote K bytes, expected N"  a write took no byte without an
//                         error; K of this call's N bytes had gone out.
// A pipe without a reader raises SIGPIPE as any write does: block or ignore
// that signal first to see the failure as EPIPE instead.
base::Error WriteVector(int fd, std::string_view name, iovec* iov, int count,
                        const WritevFn& writev = SystemWritev(), int* errno_out = nullptr);

// OutputBuffer::WriteTo with `tail` written after the buffer's text, from
// where it lies (in the same writev as the last chunks), and every write made
// through `writev`: BoundedOutput's way of writing what it holds and a
// fragment at once.
base::Error WriteOutput(const OutputBuffer& out, int fd, std::string_view name,
                        std::string_view tail, const WritevFn& writev, int* errno_out);

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_WRITE_VECTOR_H_
