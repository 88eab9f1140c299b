// SIGPIPE around writes to a descriptor whose reader may have gone: while a
// SigpipeHeld lives, such a write fails with EPIPE instead of ending the
// process, and the signal it raised is discarded afterwards. EndBySigpipe
// then ends the process the way a filter in a closed pipeline ends.
#ifndef TOLVANE_BASE_SIGPIPE_H_
#define TOLVANE_BASE_SIGPIPE_H_

#include <signal.h>

namespace base {

// Blocks SIGPIPE for the calling thread while it lives. On the way out it
// discards a SIGPIPE raised meanwhile (one already pending before stays
// pending) and restores the thread's signal mask.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t old_mask_;
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Ends the process by SIGPIPE with its default action, whatever the action
// and the mask were.
[[noreturn]] void EndBySigpipe();

}  // namespace base

#endif  // TOLVANE_BASE_SIGPIPE_H_
