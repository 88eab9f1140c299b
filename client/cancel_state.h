// What the copies of a CancelSource share, and the connections dialled with
// it: the flag that Cancel sets and the descriptor that it makes readable, for
// the TCP layer to wait on beside its socket. Internal to the library.
#ifndef TOLVANE_CLIENT_CANCEL_STATE_H_
#define TOLVANE_CLIENT_CANCEL_STATE_H_

#include <atomic>

#include "tolvane/cancel_source.h"

namespace tolvane {

struct CancelSource::State {
  State();
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool cancelled() const { return flag.load(std::memory_order_acquire); }

  std::atomic<bool> flag{false};
  // An eventfd that Cancel writes and nothing reads, so that it stays
  // readable for every wait once cancelled; -1 when none could be had, and
  // open_errno then says why.
  int fd = -1;
  int open_errno = 0;
  static_assert(std::atomic<bool>::is_always_lock_free);
};

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_CANCEL_STATE_H_
