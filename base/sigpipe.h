// SIGPIPE around writes to a descriptor whose reader may have gone: while a
// SigpipeHeld lives, such a write fails with EPIPE instead of ending the
// process, and the signal it raised is discarded afterwards. A program that
// owns its process may instead hold the signals of failed writes off once,
// for good (HoldWriteSignals); SigpipeHeld then costs nothing. EndBySigpipe
// ends the process the way a filter in a closed pipeline ends.
#ifndef TOLVANE_BASE_SIGPIPE_H_
#define TOLVANE_BASE_SIGPIPE_H_

#include <signal.h>

namespace tolvane::base {

// For a program that owns its process, at the start of main: blocks SIGPIPE
// and SIGXFSZ for good, so that a write to a pipe without a reader fails with
// EPIPE and one past the file-size limit with EFBIG, instead of ending the
// process, and every SigpipeHeld after it does nothing. A library must not
// call it: it changes the signal handling of the whole program.
void HoldWriteSignals();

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
  bool idle_ = false;  // the process holds the signal off for good
  bool was_blocked_ = false;
  bool was_pending_ = false;
};

// Ends the process by SIGPIPE with its default action, whatever the action
// and the mask were.
[[noreturn]] void EndBySigpipe();

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_SIGPIPE_H_
