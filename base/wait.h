// The one wait on descriptors: poll until one is ready, a cancel descriptor
// turns readable, or a deadline on the steady clock (as system_calls reads
// it) comes. Under the TCP stream's reads, writes and connects, and a cancel
// source's WaitFor. A signal does not end a wait early: after poll's EINTR
// it goes on for what the clock says is left.
#ifndef TOLVANE_BASE_WAIT_H_
#define TOLVANE_BASE_WAIT_H_

#include <chrono>

namespace tolvane::base {

enum class Wait { kReady, kTimedOut, kCancelled, kFailed };

// Polls `fd` for `events` (an error or a hang-up counts as ready) until
// `end`, time_point::max() being none, or until `cancel_fd` or
// `call_cancel_fd`, each when 0 or more, is readable (or unusable: a wait
// that could not end otherwise must not spin or block for ever); a cancel
// wins over a ready `fd`. The wait rounds what is left up to the
// millisecond, so that a wake finds the end come, not a millisecond short.
// kFailed leaves poll's errno.
Wait AwaitReady(int fd, short events, int cancel_fd, std::chrono::steady_clock::time_point end,
                int call_cancel_fd = -1);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_WAIT_H_
